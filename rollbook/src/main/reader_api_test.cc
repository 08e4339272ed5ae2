// The reader API's commands and messages, without an index.
#include "rollbook/src/main/reader_api.h"

#include <gtest/gtest.h>

#include <string>

namespace rollbook {
namespace {

using common::JsonValue;
using common::write_json;
using namespace std::string_literals;

// Every unreadable input expects the fallback 30; 18446744073709551615 is UINT64_MAX, the largest
// value kept, and one more falls back.
TEST(ParseCountTest, ReadsPlainUnsignedDecimals) {
  // A missing parameter is nullopt here and becomes the nullptr that parse_count expects.
  struct Case {
    std::optional<std::string> value;
    uint64_t expected;
  } cases[] = {
      {std::nullopt, 30},
      {"0", 0},
      {"1000", 1000},
      {"007", 7},
      {"+7", 7},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", 30},
      {"99999999999999999999", 30},
      {"", 30},
      {"+", 30},
      {"-", 30},
      {"-5", 30},
      {"++7", 30},
      {" 7", 30},
      {"7 ", 30},
      {"1e3", 30},
      {"5.0", 30},
      {"abc", 30},
      {"\xD9\xA7", 30},  // an Arabic-Indic digit is no ASCII digit
  };
  for (const Case& c : cases) {
    // The pointer refers to the case's own string, which lives through the call.
    EXPECT_EQ(parse_count(c.value ? &*c.value : nullptr, 30), c.expected)
        << c.value.value_or("(missing)");
  }
}

// name only labels a failing case; path and query make up the request.
struct ApiCase {
  std::string name;
  std::string path;
  QueryMap query;
  std::string expected;  // the command's compact JSON, or the error text
};

// Comparing one string against either the command's compact JSON or the error text lets a case
// expect success or failure alike.
void expect_api_commands(const std::vector<ApiCase>& cases) {
  for (const ApiCase& c : cases) {
    // A GET with an empty body and no read error; only the path and query vary.
    HttpRequest request{"GET", c.path, "", {}};
    common::Result<JsonValue> command = api_command(c.path, c.query, request);
    EXPECT_EQ(command.ok() ? write_json(*command) : command.error(), c.expected) << c.name;
  }
}

// Only exact paths match: a trailing slash, other case, the bare prefix or /api/pin by GET are
// unknown, and /api/pins ignores its query.
TEST(ApiCommandTest, FixedEndpointsAndUnknownOnes) {
  expect_api_commands({
      {"pins", "/api/pins", {{"query", "x"}}, R"({"pins":true})"},
      {"status", "/api/status", {}, R"({"status":true})"},
      {"pin by GET", "/api/pin", {{"id", "a:1"}}, "Unknown endpoint"},
      {"trailing slash", "/api/status/", {}, "Unknown endpoint"},
      {"bare prefix", "/api/", {}, "Unknown endpoint"},
      {"case differs", "/api/Pins", {}, "Unknown endpoint"},
  });
}

// Expected JSON has its keys sorted, as write_json gives them, not in the order api_search_command
// builds them.
TEST(ApiCommandTest, SearchPassesNumbersAndKindThrough) {
  // Exactly at the 10000-byte query limit, so it passes; one more byte is refused.
  const std::string q10000(10000, 'q');
  std::string three_byte;
  // 3334 three-byte characters are 10002 bytes: over the byte limit though far fewer characters.
  for (int i = 0; i < 3334; ++i) three_byte += "\xE2\x82\xAC";
  // The thread limit is counted alone: 201 bytes fail even with no query.
  expect_api_commands({
      {"no parameters",
       "/api/search",
       {},
       R"({"any":false,"kind":"","limit":30,"offset":0,"search":"","thread":"","tools":false})"},
      {"texts untrimmed, kind unchecked",
       "/api/search",
       {{"query", " a b "}, {"thread", " t "}, {"kind", "Tool"}, {"any", "true"}},
       R"({"any":true,"kind":"Tool","limit":30,"offset":0,"search":" a b ","thread":" t ","tools":false})"},
      {"kind tool forces tools",
       "/api/search",
       {{"kind", "tool"}, {"includeTools", "false"}},
       R"({"any":false,"kind":"tool","limit":30,"offset":0,"search":"","thread":"","tools":true})"},
      {"true is exact",
       "/api/search",
       {{"any", "True"}, {"includeTools", "1"}},
       R"({"any":false,"kind":"","limit":30,"offset":0,"search":"","thread":"","tools":false})"},
      {"includeTools true",
       "/api/search",
       {{"includeTools", "true"}},
       R"({"any":false,"kind":"","limit":30,"offset":0,"search":"","thread":"","tools":true})"},
      {"numbers unclamped",
       "/api/search",
       {{"limit", "0"}, {"offset", "5000000"}},
       R"({"any":false,"kind":"","limit":0,"offset":5000000,"search":"","thread":"","tools":false})"},
      {"limit 1000",
       "/api/search",
       {{"limit", "1000"}},
       R"({"any":false,"kind":"","limit":1000,"offset":0,"search":"","thread":"","tools":false})"},
      {"numbers unreadable",
       "/api/search",
       {{"limit", " 7"}, {"offset", "18446744073709551616"}},
       R"({"any":false,"kind":"","limit":30,"offset":0,"search":"","thread":"","tools":false})"},
      {"query 10000 bytes",
       "/api/search",
       {{"query", q10000}},
       R"({"any":false,"kind":"","limit":30,"offset":0,"search":")" + q10000 +
           R"(","thread":"","tools":false})"},
      {"query 10001 bytes", "/api/search", {{"query", q10000 + "q"}}, "Search input is too long"},
      {"3334 three-byte characters",
       "/api/search",
       {{"query", three_byte}},
       "Search input is too long"},
      {"thread 200 bytes",
       "/api/search",
       {{"thread", std::string(200, 't')}},
       R"({"any":false,"kind":"","limit":30,"offset":0,"search":"","thread":")" +
           std::string(200, 't') + R"(","tools":false})"},
      {"thread 201 bytes without query",
       "/api/search",
       {{"thread", std::string(201, 't')}},
       "Search input is too long"},
  });
}

// Any non-empty id up to 200 bytes passes, reference or not; a bad before is never reached without
// one, and the defaults are before 3 and after 5.
TEST(ApiCommandTest, FetchNeedsAnIdFirst) {
  expect_api_commands({
      {"missing id", "/api/fetch", {{"before", "x"}}, "Invalid passage ID"},
      {"empty id", "/api/fetch", {{"id", ""}}, "Invalid passage ID"},
      {"id 201 bytes", "/api/fetch", {{"id", std::string(201, 'a')}}, "Invalid passage ID"},
      {"defaults",
       "/api/fetch",
       {{"id", "not even a ref"}},
       R"({"after":5,"before":3,"read":"not even a ref","tools":false})"},
      {"unclamped",
       "/api/fetch",
       {{"id", std::string(200, 'a')},
        {"before", "99"},
        {"after", "+99"},
        {"includeTools", "true"}},
       R"({"after":99,"before":99,"read":")" + std::string(200, 'a') + R"(","tools":true})"},
  });
}

// Cases follow the check order: a read error beats bad UTF-8, UTF-8 is checked before JSON, JSON
// before the id, and remove is read last.
TEST(ParsePinBodyTest, ChecksInOrder) {
  // An empty expected marks a case whose text comes from the JSON reader.
  struct Case {
    std::string body;
    std::optional<std::string> read_error;
    // expected holds the command's compact JSON or the exact error text.
    std::string expected;
  } cases[] = {
      {"", std::nullopt, "EOF while parsing a value at line 1 column 0"},
      {"\xFF{", body_too_large_message(), body_too_large_message()},
      {R"({"id":"a:1"})", body_too_large_message(), body_too_large_message()},
      {"{\"id\":\"\xFF\"}", std::nullopt, "stream did not contain valid UTF-8"},
      {R"({"id":"a:1"} x)", std::nullopt, ""},  // the JSON reader's own message
      {"[]", std::nullopt, "Invalid passage reference"},
      {"\"a:1\"", std::nullopt, "Invalid passage reference"},
      {R"({"id":5})", std::nullopt, "Invalid passage reference"},
      {R"({"id":""})", std::nullopt, "Invalid passage reference"},
      {R"({"id":")" + std::string(201, 'a') + "\"}", std::nullopt, "Invalid passage reference"},
      {R"({"id":"a:1"})", std::nullopt, R"({"pin":"a:1","remove":false})"},
      {R"( {"id":"a:1","remove":"true"} )", std::nullopt, R"({"pin":"a:1","remove":false})"},
      {R"({"id":"a:1","remove":1})", std::nullopt, R"({"pin":"a:1","remove":false})"},
      {R"({"remove":true,"id":")" + std::string(200, 'a') + "\"}", std::nullopt,
       R"({"pin":")" + std::string(200, 'a') + R"(","remove":true})"},
      // A NUL byte ends no body: what follows it still counts.
      {"{\"id\":\"REF\",\"remove\":true}\0junk"s, std::nullopt,
       "trailing characters at line 1 column 27"},
      {"{\"id\":\"REF\"}\0"s, std::nullopt, "trailing characters at line 1 column 13"},
      {"{\"id\":\"REF\0\",\"remove\":true}"s, std::nullopt,
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
  };
  for (const Case& c : cases) {
    // The s suffix on the NUL cases keeps the bytes after each NUL in the string, so the parser
    // really sees them.
    common::Result<JsonValue> command = parse_pin_body(c.body, c.read_error);
    const std::string got = command.ok() ? write_json(*command) : command.error();
    // Such messages are matched only by their position suffix, as their wording belongs to the
    // JSON reader.
    if (c.expected.empty()) {
      EXPECT_FALSE(command.ok()) << c.body;
      EXPECT_NE(got.find(" at line 1 column "), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.body;
    }
  }
}

// A fake history counts its calls and echoes the command, so the test sees exactly what handle_api
// passes on.
TEST(HandleApiTest, OwnMessagesNeverReachTheHistory) {
  int calls = 0;
  ReaderContext context{"t", "/d", [&](const std::string&, const JsonValue& command) {
                          ++calls;
                          return common::Result<JsonValue>(command);
                        }};
  HttpRequest post{"POST", "/api/pin", R"({"id":"a:1","remove":true})", {}};
  common::Result<JsonValue> pinned = handle_api("/api/pin", {}, post, context);
  ASSERT_TRUE(pinned.ok());
  EXPECT_EQ(write_json(*pinned), R"({"pin":"a:1","remove":true})");
  // The valid pin reached the history once and came back unchanged.
  EXPECT_EQ(calls, 1);

  // A fetch with no id fails inside the API.
  HttpRequest get{"GET", "/api/fetch", "", {}};
  common::Result<JsonValue> refused = handle_api("/api/fetch", {}, get, context);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Invalid passage ID");
  // Still 1: the refused fetch never called the history.
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace rollbook
