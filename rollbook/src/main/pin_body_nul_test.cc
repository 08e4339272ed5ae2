// A POST /api/pin body is exactly one JSON value: a NUL byte and whatever
// follows it make the body fail with the JSON reader's own message, so no
// pin changes.
#include <gtest/gtest.h>

#include <string>

#include "rollbook/src/main/reader_api.h"

namespace rollbook {
namespace {

using namespace std::string_literals;

TEST(PinBodyNul, TextAfterANulIsRefused) {
  const struct {
    std::string body;
    const char* error;
  } cases[] = {
      {"{\"id\":\"REF\",\"remove\":true}\0junk"s, "trailing characters at line 1 column 27"},
      {"{\"id\":\"REF\"}\0"s, "trailing characters at line 1 column 13"},
      {"{\"id\":\"REF\0\",\"remove\":true}"s,
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
  };
  for (const auto& c : cases) {
    common::Result<common::JsonValue> command = parse_pin_body(c.body, std::nullopt);
    ASSERT_FALSE(command.ok()) << c.error;
    EXPECT_EQ(command.error(), c.error);
  }
}

}  // namespace
}  // namespace rollbook
