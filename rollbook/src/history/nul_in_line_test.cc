// A NUL byte inside a line of Codex's files is no end of that line's JSON: a
// rollout line or a session_index.jsonl line with anything after its value
// is not read as that value.
#include <gtest/gtest.h>

#include <string>

#include "rollbook/src/history/record_reader.h"
#include "rollbook/src/history/titles.h"
#include "tests/support/codex_home.h"

namespace rollbook::history {
namespace {

using namespace std::string_literals;

TEST(NulInLine, RolloutLineWithTextAfterANulIsMalformed) {
  const ThreadMap threads;
  const RolloutSource source("/h/.codex/sessions/a.jsonl", threads);
  const std::string message = test_support::rollout::user_message("hello there");
  for (const std::string& tail : {"\0junk"s, "\0"s, " \0 "s}) {
    FileReadState state;
    state.thread = "thread-1";
    state.turn = "turn-1";
    state.line = 2;
    PassageRow row;
    EXPECT_EQ(read_rollout_record(message + tail + "\n", 3, 100, source, state, row),
              RecordOutcome::kMalformed);
    EXPECT_EQ(state.thread + "/" + state.turn + "/" + std::to_string(state.line),
              "thread-1/turn-1/2");
    EXPECT_TRUE(row.body.empty());
  }
  // The same line without the tail is a passage: the fixture is sound.
  FileReadState state;
  state.thread = "thread-1";
  PassageRow row;
  EXPECT_EQ(read_rollout_record(message + "\n", 3, 100, source, state, row),
            RecordOutcome::kPassage);
}

TEST(NulInLine, SessionIndexLineWithTextAfterANulSetsNoTitle) {
  test_support::CodexHome home;
  home.write_bytes("session_index.jsonl",
                   "{\"id\":\"a\",\"thread_name\":\"A\"}\n"
                   "{\"id\":\"a\",\"thread_name\":\"Replaced\"}\0junk\n"
                   "{\"id\":\"b\",\"thread_name\":\"B\"}\0\n"
                   "{\"id\":\"c\",\"thread_name\":\"C\"}\n"s);
  TitleMap titles;
  read_session_index(home.root(), titles);
  EXPECT_EQ(titles, (TitleMap{{"a", "A"}, {"c", "C"}}));
}

}  // namespace
}  // namespace rollbook::history
