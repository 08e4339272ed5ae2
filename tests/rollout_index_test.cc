// The rollout index as the real program keeps it: over real pipes, a Codex
// home that changes between calls, and a data home shared by two processes
// one after the other.
#include <gtest/gtest.h>

#include <string>

#include "common/json/json.h"
#include "tests/support/child_process.h"
#include "tests/support/codex_home.h"

namespace {

using common::JsonValue;
using test_support::ChildProcess;
using test_support::CodexHome;
using test_support::TempDir;
namespace rollout = test_support::rollout;

// A running rollbook on `data_home` and `codex`.
class Rollbook {
 public:
  Rollbook(const std::string& data_home, const CodexHome& codex)
      : child_(test_support::rollbook_bin(),
               {{"ROLLBOOK_DATA_HOME", data_home}, {"CODEX_HOME", codex.root()}}) {}

  // The structured result of a successful tools/call.
  JsonValue call(std::string_view tool, std::string_view arguments) {
    const std::string line =
        child_.request(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id_) +
                       R"(,"method":"tools/call","params":{"name":")" + std::string(tool) +
                       R"(","arguments":)" + std::string(arguments) + "}}");
    auto reply = common::parse_json(line);
    EXPECT_TRUE(reply.ok()) << line;
    if (!reply.ok()) return JsonValue();
    const JsonValue& result = (*reply)["result"];
    EXPECT_EQ(result["isError"], false) << line;
    return result["structuredContent"];
  }

  JsonValue stats() { return call("status", "{}")["stats"]; }

 private:
  ChildProcess child_;
  int id_ = 0;
};

JsonValue stats(int files, int malformed, int passages, int updated) {
  return {{"files", files},
          {"malformedLines", malformed},
          {"passages", passages},
          {"updatedFiles", updated}};
}

TEST(RolloutIndex, FollowsCodexIncrementallyAcrossCallsAndRestarts) {
  TempDir data;
  CodexHome codex;
  const std::string file = CodexHome::rollout_path("thread-1");
  codex.write_rollout(
      file, {rollout::session_meta("thread-1"), rollout::user_message("where do the logs go"),
             rollout::assistant_message("into the state folder")});
  const std::string unfinished = rollout::assistant_message("rotated weekly");
  {
    Rollbook rollbook(data.sub("data"), codex);
    EXPECT_EQ(rollbook.stats(), stats(1, 0, 2, 1));
    EXPECT_EQ(rollbook.stats(), stats(1, 0, 2, 0));

    // Codex appends while rollbook runs; its last line is not finished yet.
    codex.append_lines(file, {"{broken", rollout::user_message("and how often")});
    codex.append_bytes(file, unfinished.substr(0, 25));
    EXPECT_EQ(rollbook.stats(), stats(1, 1, 3, 1));
    JsonValue found = rollbook.call("search", R"({"query":"often"})");
    ASSERT_EQ(found["results"].size(), 1u);
    EXPECT_EQ(found["results"][0]["text"], "and how often");
  }
  {
    // The index outlives the process: nothing is read again.
    Rollbook rollbook(data.sub("data"), codex);
    EXPECT_EQ(rollbook.stats(), stats(1, 0, 3, 0));
    codex.append_bytes(file, unfinished.substr(25) + "\n");
    EXPECT_EQ(rollbook.stats(), stats(1, 0, 4, 1)) << "the malformed line is not counted again";
    JsonValue found = rollbook.call("search", R"({"query":"weekly"})");
    ASSERT_EQ(found["results"].size(), 1u);
    EXPECT_EQ(found["results"][0]["text"], "rotated weekly");

    codex.remove(file);
    EXPECT_EQ(rollbook.stats(), stats(0, 0, 0, 0));
  }
}

}  // namespace
