// Both programs started by a host that left standard input or output closed:
// no socket or database may take the missing stream's place, so missing input
// is the end of input and missing output drops the replies.
#include <gtest/gtest.h>

#include <string>

#include "common/json/json.h"
#include "tests/support/child_process.h"
#include "tests/support/codex_home.h"

namespace {

using test_support::ChildOptions;
using test_support::ChildProcess;
using test_support::EnvChanges;
using test_support::TempDir;

// The save request ends with a line feed because both programs read one message per line; the
// keepsake test later searches for "nick" to find this field.
constexpr const char* kSaveNick =
    R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"save_profile_field",)"
    R"("arguments":{"category":"name","label":"Nick","value":"Al"}}})"
    "\n";

// Each test gets its own temporary folder and Codex home; the two programs keep their data in
// separate subfolders of that one folder, so nothing carries over between tests.
class StandardStreamsTest : public ::testing::Test {
 protected:
  EnvChanges rollbook_env() const {
    return {{"ROLLBOOK_DATA_HOME", dir_.sub("rollbook")}, {"CODEX_HOME", codex_.root()}};
  }
  EnvChanges keepsake_env() const { return {{"KEEPSAKE_DATA_HOME", dir_.sub("keepsake")}}; }

  TempDir dir_;
  test_support::CodexHome codex_;
};

// With descriptor 0 closed, each program must read end of input at once, exit with status 0 and
// write nothing to standard output or error.
TEST_F(StandardStreamsTest, NoInputEndsAtOnceWithSuccess) {
  struct Case {
    const char* name;
    std::string program;
    EnvChanges env;
  } cases[] = {
      {"rollbook", test_support::rollbook_bin(), rollbook_env()},
      {"keepsake", test_support::keepsake_bin(), keepsake_env()},
  };
  for (const Case& c : cases) {
    // close_stdin makes the child start with no descriptor 0 at all, rather than an open pipe that
    // is merely empty.
    ChildProcess child(c.program, c.env, ChildOptions{.close_stdin = true});
    EXPECT_EQ(child.wait(), 0) << c.name;
    EXPECT_EQ(child.rest_of_stdout(), "") << c.name;
    EXPECT_EQ(child.stderr_text(), "") << c.name;
  }
}

// Standard output is closed, so the four replies have nowhere to go; the program must still handle
// every message and exit with status 0 once input ends.
TEST_F(StandardStreamsTest, RollbookWithoutOutputDropsRepliesAndEndsWithInput) {
  codex_.write_rollout(test_support::CodexHome::rollout_path("thread-a"),
                       {test_support::rollout::session_meta("thread-a"),
                        test_support::rollout::user_message("closed output")});
  ChildProcess child(test_support::rollbook_bin(), rollbook_env(),
                     ChildOptions{.close_stdout = true});
  // Every message is still handled: the status call builds the index.
  ASSERT_TRUE(child.write(
      R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"open","arguments":{}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"status","arguments":{}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":4,"method":"ping"})"
      "\n"));
  child.close_stdin();
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(child.stderr_text(), "");
  // read_file gives an empty string for a file it cannot open, so a non-empty index file shows
  // that the status call really built the index.
  EXPECT_FALSE(test_support::read_file(dir_.sub("rollbook/data/history/index.sqlite")).empty());
}

// The first child saves the field with its reply lost; a second, separate run then checks that the
// save reached disk.
TEST_F(StandardStreamsTest, KeepsakeWithoutOutputStillSavesAndEndsWithInput) {
  {
    ChildProcess child(test_support::keepsake_bin(), keepsake_env(),
                       ChildOptions{.close_stdout = true});
    ASSERT_TRUE(child.write(kSaveNick));
    child.close_stdin();
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(child.stderr_text(), "");
  }
  // The card is whole and holds the field the lost reply was about.
  test_support::RunResult run = test_support::run_program(
      test_support::keepsake_bin(),
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search_profile_fields",)"
      R"("arguments":{"query":"nick"}}})"
      "\n",
      keepsake_env());
  EXPECT_EQ(run.status, 0);
  auto reply = common::parse_json(run.out);
  ASSERT_TRUE(reply.ok()) << run.out;
  // A count of 1 means the field saved by the earlier child is stored whole and can be found.
  EXPECT_EQ((*reply)["result"]["structuredContent"]["count"], 1) << run.out;
}

}  // namespace
