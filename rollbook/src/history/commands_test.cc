// The commands behind dispatch_command on an index refreshed from real
// rollout files: a forked thread's lineage, copies of one thread in two
// files, status with a threadless file, and a pin that outlives its file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/sqlite/sqlite.h"
#include "rollbook/src/history/command_choice.h"
#include "rollbook/src/history/index_db.h"
#include "tests/support/codex_home.h"
#include "tests/support/test_index.h"

namespace rollbook::history {
namespace {

using common::JsonValue;
using test_support::CodexHome;
using testing::json;
namespace rollout = test_support::rollout;

// Members are built in declaration order, so home_ exists before db_ is opened; each test gets its
// own Codex home and its own empty in-memory index, and nothing carries over between tests.
class CommandsOnRolloutsTest : public ::testing::Test {
 protected:
  CommandsOnRolloutsTest() : db_(open_index()) {}

  common::Result<JsonValue> run(std::string_view command) {
    // The Codex home is home_'s root, so status, read and search refresh the index from exactly
    // the files the test wrote.
    return dispatch_command(db_, home_.root(), json(command));
  }
  JsonValue run_ok(std::string_view command) {
    auto result = run(command);
    EXPECT_TRUE(result.ok()) << command << ": " << result.error();
    // A failed command is reported with its text and gives a default JsonValue, so later
    // expectations fail instead of the test crashing.
    return result.ok() ? *result : JsonValue();
  }

  // The refs of every stored passage whose body is `body`, in row order.
  std::vector<std::string> refs_with_body(std::string_view body) {
    // Reads the passages table directly, so it sees every stored copy, including those that search
    // folds together.
    auto query = db_.prepare("SELECT ref FROM passages WHERE body=? ORDER BY id");
    EXPECT_TRUE(query.ok());
    EXPECT_TRUE(query->bind_text(1, body).ok());
    std::vector<std::string> refs;
    while (true) {
      auto stepped = query->step();
      EXPECT_TRUE(stepped.ok());
      if (!stepped.ok() || !*stepped) break;
      refs.push_back(*query->column_text(0));
    }
    return refs;
  }

  static std::vector<std::string> texts(const JsonValue& passages) {
    std::vector<std::string> out;
    for (const JsonValue& passage : passages) out.push_back(passage["text"].get<std::string>());
    return out;
  }

  CodexHome home_;
  common::Database db_;

 private:
  // Reset, schema, then companions, in that order, on a fresh in-memory database, so the commands
  // find the open index they expect without run_history_command.
  static common::Database open_index() {
    auto db = common::Database::open(":memory:");
    EXPECT_TRUE(db.ok()) << db.error();
    EXPECT_TRUE(db->execute_batch(kIndexResetSql).ok());
    EXPECT_TRUE(db->execute_batch(kIndexSchemaSql).ok());
    EXPECT_TRUE(ensure_index_companions(*db).ok());
    return std::move(*db);
  }
};

TEST_F(CommandsOnRolloutsTest, ForkedThreadReadsAcrossItsParent) {
  home_.write_rollout(CodexHome::rollout_path("P"),
                      {rollout::session_meta("P"), rollout::user_message("parent question"),
                       rollout::assistant_message("parent answer"),
                       rollout::user_message("parent after the fork")});
  home_.write_rollout(CodexHome::rollout_path("C"), {rollout::forked_session_meta("C", "P", 4),
                                                     rollout::user_message("child question"),
                                                     rollout::assistant_message("child answer")});

  JsonValue page = run_ok(R"({"search":"child question"})");
  ASSERT_EQ(page["results"].size(), 1u);
  const std::string ref = page["results"][0]["ref"];

  // Thirty passages on each side is more than the whole inherited history holds; of the parent
  // only the first two passages appear, not "parent after the fork".
  JsonValue window = run_ok(R"({"read":")" + ref + R"(","before":30,"after":30})");
  EXPECT_EQ(texts(window["passages"]),
            (std::vector<std::string>{"parent question", "parent answer", "child question",
                                      "child answer"}));
  // The lineage runs from parent to child, and no parent is missing because P's file is present.
  EXPECT_EQ(window["lineage"], json(R"(["P","C"])"));
  EXPECT_EQ(window["missingParents"], json("[]"));
  EXPECT_EQ(window["stats"]["files"], 2);
}

TEST_F(CommandsOnRolloutsTest, CopiesOfOneThreadInTwoFilesShowOnce) {
  const std::vector<std::string> lines = {rollout::session_meta("T"),
                                          rollout::user_message("shared question"),
                                          rollout::assistant_message("shared answer")};
  home_.write_rollout(CodexHome::rollout_path("T"), lines);
  home_.write_rollout(CodexHome::rollout_path("T", "archived_sessions"), lines);

  // Both messages match "shared"; the archived copy adds no rows to the page, which instead
  // reports 2 under groupedCopies.
  JsonValue page = run_ok(R"({"search":"shared"})");
  EXPECT_EQ(page["results"].size(), 2u);
  EXPECT_EQ(page["groupedCopies"], 2);

  // Both copies are stored under distinct refs, and reading either shows only the two passages of
  // its own file, not four.
  const std::vector<std::string> copies = refs_with_body("shared question");
  ASSERT_EQ(copies.size(), 2u);
  for (const std::string& ref : copies) {
    JsonValue window = run_ok(R"({"read":")" + ref + R"(","before":30,"after":30})");
    EXPECT_EQ(texts(window["passages"]),
              (std::vector<std::string>{"shared question", "shared answer"}))
        << ref;
  }

  JsonValue status = run_ok(R"({"status":true})");
  // threads counts distinct thread ids, so both files of T give 1, while kinds counts stored
  // passages, copies included.
  EXPECT_EQ(status["threads"], 1);
  EXPECT_EQ(status["kinds"], json(R"({"assistant":2,"user":2})"));
}

TEST_F(CommandsOnRolloutsTest, StatusCountsAThreadlessFileAsOneThread) {
  home_.write_rollout(CodexHome::rollout_path("T"),
                      {rollout::session_meta("T"), rollout::user_message("hello")});
  // These files have no session_meta line: their messages are not indexed, yet they are among the
  // 3 files counted, and together they add one to threads.
  home_.write_rollout("sessions/2025/01/02/rollout-no-meta.jsonl",
                      {rollout::user_message("never indexed")});
  home_.write_rollout("sessions/2025/01/03/rollout-no-meta.jsonl",
                      {rollout::assistant_message("nor this")});
  JsonValue status = run_ok(R"({"status":true})");
  EXPECT_EQ(status["threads"], 2);
  EXPECT_EQ(status["kinds"], json(R"({"user":1})"));
  EXPECT_EQ(status["sourceHome"], home_.root());
  EXPECT_EQ(status["stats"]["files"], 3);
}

TEST_F(CommandsOnRolloutsTest, PinOutlivesItsPurgedFile) {
  const std::string file = CodexHome::rollout_path("T");
  home_.write_rollout(file, {rollout::session_meta("T"), rollout::user_message("keep me")});
  // The session index supplies the thread title, which the pin copies when it is made.
  home_.write_session_index({{"T", "Keeper thread"}});
  JsonValue page = run_ok(R"({"search":"keep"})");
  ASSERT_EQ(page["results"].size(), 1u);
  const std::string ref = page["results"][0]["ref"];
  EXPECT_EQ(run_ok(R"({"pin":")" + ref + R"("})"), json(R"({"pinned":")" + ref + R"("})"));

  // The next search refreshes the index and drops the removed file's passages, so it finds
  // nothing.
  home_.remove(file);
  EXPECT_TRUE(run_ok(R"({"search":"keep"})")["results"].empty());
  // pins does no refresh; the pin is still listed with the stamp and title it copied, though its
  // passage is gone.
  EXPECT_EQ(run_ok(R"({"pins":true})"),
            json(R"({"pins":[{"ref":")" + ref + R"(","timestamp":")" +
                 std::string(rollout::kDefaultStamp) + R"(","title":"Keeper thread"}]})"));
  // Pinning again looks the passage up as it is now, so it fails.
  auto again = run(R"({"pin":")" + ref + R"("})");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "Passage no longer indexed; search again");
}

}  // namespace
}  // namespace rollbook::history
