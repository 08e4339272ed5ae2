// Both programs over real pipes: a stdio line is exactly one JSON value (a
// NUL byte does not end it), and every reply line is valid UTF-8 even when
// the text it reports comes from a path that is not.
#include <gtest/gtest.h>

#include <string>

#include "common/json/json.h"
#include "common/text/text.h"
#include "tests/support/child_process.h"

namespace {

using namespace std::string_literals;
using test_support::run_program;
using test_support::RunResult;
using test_support::TempDir;

constexpr const char* kInvalidJson =
    R"({"error":{"code":-32700,"message":"Invalid JSON"},"id":null,"jsonrpc":"2.0"})";
constexpr const char* kPong4 = R"({"id":4,"jsonrpc":"2.0","result":{}})";

TEST(ExactJsonLines, TextAfterANulIsInvalidJsonInBothPrograms) {
  TempDir dir;
  const struct {
    const char* name;
    std::string program;
    test_support::EnvChanges env;
  } programs[] = {
      {"rollbook",
       test_support::rollbook_bin(),
       {{"ROLLBOOK_DATA_HOME", dir.sub("rollbook")}, {"CODEX_HOME", dir.sub("codex")}}},
      {"keepsake", test_support::keepsake_bin(), {{"KEEPSAKE_DATA_HOME", dir.sub("keepsake")}}},
  };
  const std::string ping4 = "{\"id\":4,\"method\":\"ping\"}\n";
  const struct {
    const char* name;
    std::string line;
  } lines[] = {
      {"ping, NUL, junk", "{\"id\":3,\"method\":\"ping\"}\0junk\n"s},
      {"ping, NUL", "{\"id\":3,\"method\":\"ping\"}\0\n"s},
      {"ping, NUL, CRLF", "{\"id\":3,\"method\":\"ping\"}\0\r\n"s},
      {"NUL inside the method", "{\"id\":3,\"method\":\"ping\0\"}\n"s},
      {"NUL before the value", "\0{\"id\":3,\"method\":\"ping\"}\n"s},
  };
  for (const auto& program : programs) {
    for (const auto& line : lines) {
      RunResult run = run_program(program.program, line.line + ping4, program.env);
      EXPECT_EQ(run.status, 0) << program.name << ": " << line.name;
      // The bad line is answered as such and the loop goes on to the next.
      EXPECT_EQ(run.out, std::string(kInvalidJson) + "\n" + kPong4 + "\n")
          << program.name << ": " << line.name;
    }
  }
}

TEST(ExactJsonLines, InvalidPathTextIsRepairedInTheReply) {
  TempDir dir;
  // \xFF is never UTF-8; \xE2\x82 is a cut-off sequence (one replacement).
  const std::string data_home = dir.sub(
      "bad\xFF"
      "data\xE2\x82"
      "home");
  const std::string request =
      R"({"id":1,"method":"tools/call","params":{"name":"status","arguments":{}}})"
      "\n";
  RunResult run = run_program(test_support::rollbook_bin(), request,
                              {{"ROLLBOOK_DATA_HOME", data_home}, {"CODEX_HOME", dir.sub("c")}});
  EXPECT_EQ(run.status, 0) << run.err;
  ASSERT_FALSE(run.out.empty());
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "one reply line";
  EXPECT_TRUE(common::is_valid_utf8(run.out)) << run.out;

  common::Result<common::JsonValue> reply = common::parse_json(run.out);
  ASSERT_TRUE(reply.ok()) << run.out;
  const common::JsonValue& result = (*reply)["result"];
  EXPECT_EQ(result["isError"], true);
  const std::string text = result["content"][0]["text"];
  const std::string repaired = dir.path() +
                               "/bad\xEF\xBF\xBD"
                               "data\xEF\xBF\xBD"
                               "home/";
  EXPECT_EQ(text.substr(0, 14 + repaired.size()), "Invalid path: " + repaired) << text;
}

}  // namespace
