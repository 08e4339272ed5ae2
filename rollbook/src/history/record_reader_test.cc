// Tests of the rollout record reader: one table of lines and the passage
// each gives, then the state it keeps, ordinals, identities and tool cuts.
#include "rollbook/src/history/record_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "rollbook/src/history/discovery.h"
#include "rollbook/src/history/record_reader_internal.h"
#include "tests/support/codex_home.h"

namespace rollbook::history {
namespace {

namespace rollout = test_support::rollout;
using common::JsonValue;
using namespace std::string_literals;

constexpr RecordOutcome kMalformed = RecordOutcome::kMalformed;
constexpr RecordOutcome kNone = RecordOutcome::kNoPassage;
constexpr RecordOutcome kPassage = RecordOutcome::kPassage;

// An empty map, so every RolloutSource built from it has a null thread_entry and a session_meta's
// own payload id decides the thread.
const ThreadMap kNoThreads;

// Builds the state of a file that has already seen a session_meta naming `thread`, since
// read_rollout_record gives no passage while state.thread is empty; offset, line, parent and
// cutoff stay zero.
FileReadState in_thread(std::string thread, std::string turn = "") {
  FileReadState state;
  state.thread = std::move(thread);
  state.turn = std::move(turn);
  return state;
}

// Reads `line` (a line feed is added) in a file whose thread is already "t".
struct Reading {
  // The outcome of the one read; `row` is meaningful only when this is kPassage.
  RecordOutcome outcome;
  PassageRow row;
  // The state after the read: read_line takes its state by value, so the caller's copy is never
  // changed and tests chain reads by passing this field on.
  FileReadState state;
};
// The line feed is appended because read_rollout_record expects a complete line; the defaults 7
// and 1234 are what RowValues and Ordinals check as row.line, the fallback ordinal and the ref's
// offset.
Reading read_line(const std::string& line, FileReadState state = in_thread("t"),
                  const ThreadMap& threads = kNoThreads, int64_t number = 7, int64_t byte = 1234) {
  const RolloutSource source("/h/.codex/sessions/a.jsonl", threads);
  Reading reading{kNone, {}, std::move(state)};
  reading.outcome =
      read_rollout_record(line + "\n", number, byte, source, reading.state, reading.row);
  return reading;
}

std::string response_item(const JsonValue& payload) {
  return rollout::record("response_item", payload);
}

// Every message built here carries id "m1", which is why the message cases expect item "m1";
// `extra` is merged over the payload with update, so it can add a phase or replace any key, and a
// non-object `extra` (the default) is ignored.
std::string message(const char* role, const JsonValue& content, const JsonValue& extra = {}) {
  JsonValue payload = {{"type", "message"}, {"role", role}, {"content", content}, {"id", "m1"}};
  if (extra.is_object()) payload.update(extra);
  return response_item(payload);
}

// A null `text` leaves the "text" key out entirely, the case joined_content_texts skips only after
// counting the part's separator.
JsonValue part(const char* type, const JsonValue& text) {
  JsonValue p = {{"type", type}};
  if (!text.is_null()) p["text"] = text;
  return p;
}

// One table covers every record shape: lines that fail to parse, including a byte order mark,
// trailing text and invalid UTF-8, are kMalformed, while any parsed value of an unexpected shape
// is only kNone.
TEST(ReadRolloutRecord, KindsAndBodies) {
  // Worked example, the joined parts case: "" starts an empty body, "a" adds no separator because
  // the body is still empty, the image part is skipped outright, the textless input_text adds "\n"
  // and nothing else, and "b" adds "\n" then "b", giving "a\n\nb".
  const struct {
    const char* name;
    std::string line;
    RecordOutcome outcome;
    // Empty defaults let non-passage cases stop after the outcome; an item of "" is expected
    // whenever the payload's id is missing or not a string, as with the id 3 output case.
    std::string kind = "";
    std::string body = "";
    std::string item = "";
  } cases[] = {
      {"blank", "", kMalformed},
      {"spaces", "    ", kMalformed},
      {"open brace", "{", kMalformed},
      {"text after value", "{} x", kMalformed},
      {"byte order mark", "\xEF\xBB\xBF{}", kMalformed},
      {"invalid UTF-8 in a string",
       "{\"type\":\"response_item\",\"payload\":{\"type\":\"agent_message\",\"message\":\"\xFF\"}}",
       kMalformed},
      {"array", "[1,2]", kNone},
      {"empty object", "{}", kNone},
      {"unknown type", rollout::record("compacted", {{"message", "hi"}}), kNone},
      {"user message", rollout::user_message("hello there"), kPassage, "user", "hello there"},
      {"user text cleaned",
       message("user", JsonValue::array({part("input_text", "## My request: hello")})), kPassage,
       "user", "hello", "m1"},
      {"user only context",
       message("user", JsonValue::array(
                           {part("input_text", "<environment_context>cwd</environment_context>")})),
       kNone},
      {"parts joined, separator per counting part",
       message("user", JsonValue::array({part("input_text", ""), part("input_text", "a"),
                                         part("input_image", "x"), part("input_text", nullptr),
                                         part("output_text", "b")})),
       kPassage, "user", "a\n\nb", "m1"},
      {"content not an array", message("user", "plain text"), kNone},
      {"assistant", rollout::assistant_message("done"), kPassage, "assistant", "done"},
      {"assistant commentary",
       message("assistant", JsonValue::array({part("output_text", "thinking")}),
               {{"phase", "commentary"}}),
       kPassage, "commentary", "thinking", "m1"},
      {"assistant other phase",
       message("assistant", JsonValue::array({part("output_text", "final")}),
               {{"phase", "final_answer"}}),
       kPassage, "assistant", "final", "m1"},
      {"user with commentary phase",
       message("user", JsonValue::array({part("input_text", "q")}), {{"phase", "commentary"}}),
       kPassage, "user", "q", "m1"},
      {"assistant not cleaned",
       message("assistant", JsonValue::array({part("output_text", "## My request: x")})), kPassage,
       "assistant", "## My request: x", "m1"},
      {"developer role", message("developer", JsonValue::array({part("input_text", "rules")})),
       kNone},
      {"no role",
       response_item(
           {{"type", "message"}, {"content", JsonValue::array({part("input_text", "x")})}}),
       kNone},
      {"whitespace body", rollout::assistant_message(" \n\u3000 "), kNone},
      {"function call, arguments string kept",
       response_item({{"type", "function_call"},
                      {"name", "shell"},
                      {"id", "fc"},
                      {"arguments", "{\"cmd\": [\"ls\"]}"}}),
       kPassage, "tool", "shell\n{\"cmd\": [\"ls\"]}", "fc"},
      {"function call, arguments null",
       response_item({{"type", "function_call"}, {"name", "shell"}, {"arguments", nullptr}}),
       kPassage, "tool", "shell\nnull"},
      {"function call, neither", response_item({{"type", "function_call"}, {"name", "shell"}}),
       kPassage, "tool", "shell\n"},
      {"custom tool call, input object",
       response_item({{"type", "custom_tool_call"}, {"name", 5}, {"input", {{"b", 1}, {"a", 2}}}}),
       kPassage, "tool", "\n{\"a\":2,\"b\":1}"},
      {"function call output string",
       response_item({{"type", "function_call_output"}, {"output", "total 0"}, {"id", 3}}),
       kPassage, "tool", "total 0"},
      {"function call output object",
       response_item({{"type", "custom_tool_call_output"}, {"output", {{"b", 1.5}, {"a", true}}}}),
       kPassage, "tool", "{\"a\":true,\"b\":1.5}"},
      {"function call output missing", response_item({{"type", "function_call_output"}}), kPassage,
       "tool", "null"},
      {"agent message", response_item({{"type", "agent_message"}, {"message", "hi"}}), kPassage,
       "agent", "hi"},
      {"agent content", response_item({{"type", "agent_message"}, {"content", {1, "x"}}}), kPassage,
       "agent", "[1,\"x\"]"},
      {"agent message null wins over content",
       response_item({{"type", "agent_message"}, {"message", nullptr}, {"content", "x"}}), kPassage,
       "agent", "null"},
      {"reasoning", response_item({{"type", "reasoning"}, {"summary", "x"}}), kNone},
      {"command execution",
       rollout::item_completed({{"type", "CommandExecution"}, {"id", "item9"}, {"command", "ls"}}),
       kPassage, "tool", "{\"command\":\"ls\",\"id\":\"item9\",\"type\":\"CommandExecution\"}",
       "item9"},
      {"file change", rollout::item_completed({{"type", "FileChange"}, {"id", 4}, {"path", "a.c"}}),
       kPassage, "tool", "{\"id\":4,\"path\":\"a.c\",\"type\":\"FileChange\"}"},
      {"other completed item", rollout::item_completed({{"type", "AgentMessage"}, {"id", "x"}}),
       kNone},
      {"event agent message",
       rollout::record("event_msg", {{"type", "agent_message"}, {"message", "hi"}}), kNone},
      {"payload not an object", rollout::record("response_item", "message"), kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reading reading = read_line(c.line);
    // ASSERT stops the loop at the first wrong outcome, since the row checks below would only
    // repeat the failure.
    ASSERT_EQ(reading.outcome, c.outcome);
    if (c.outcome != kPassage) continue;
    EXPECT_EQ(reading.row.kind, c.kind);
    EXPECT_EQ(reading.row.body, c.body);
    EXPECT_EQ(reading.row.item, c.item);
  }
}

TEST(ReadRolloutRecord, RowValues) {
  Reading reading =
      read_line(rollout::user_message(" hi ", "2025-03-04T05:06:07Z"), in_thread("t", "turn-1"));
  ASSERT_EQ(reading.outcome, kPassage);
  const PassageRow& row = reading.row;
  EXPECT_EQ(row.ref, fnv_hex("/h/.codex/sessions/a.jsonl") + ":1234");
  EXPECT_EQ(row.path, "/h/.codex/sessions/a.jsonl");
  EXPECT_EQ(row.line, 7);
  EXPECT_EQ(row.byte, 1234);
  EXPECT_EQ(row.ordinal, 7);
  EXPECT_EQ(row.thread, "t");
  EXPECT_EQ(row.turn, "turn-1");
  EXPECT_EQ(row.stamp, "2025-03-04T05:06:07Z");
  EXPECT_EQ(row.fingerprint, fnv_hex("user\nhi"));

  // A timestamp that is a number, not a string, leaves the stamp empty.
  Reading no_stamp = read_line(R"({"type":"response_item","timestamp":5,)"
                               R"("payload":{"type":"agent_message","message":"x"}})");
  EXPECT_EQ(no_stamp.row.stamp, "");
}

// Only JSON integers that fit in int64 are taken: 5.0, the string "5", 2^64-1 and null all fall
// back to the line number 7, while int64's maximum is kept as is.
TEST(ReadRolloutRecord, Ordinals) {
  const struct {
    const char* ordinal;
    int64_t expected;
  } cases[] = {
      {"-5", -5},
      {"12", 12},
      {"5.0", 7},
      {"\"5\"", 7},
      {"18446744073709551615", 7},
      {"9223372036854775807", 9223372036854775807},
      {"null", 7},
  };
  for (const auto& c : cases) {
    Reading reading = read_line(std::string(R"({"type":"response_item","ordinal":)") + c.ordinal +
                                R"(,"payload":{"type":"agent_message","message":"x"}})");
    ASSERT_EQ(reading.outcome, kPassage) << c.ordinal;
    EXPECT_EQ(reading.row.ordinal, c.expected) << c.ordinal;
  }
}

TEST(ReadRolloutRecord, SessionMetaSetsTheThreadOnce) {
  FileReadState state;
  // No thread is known yet, so even a user message gives no passage.
  EXPECT_EQ(read_line(rollout::user_message("before"), state).outcome, kNone);

  // `state` is still the empty state here, because read_line copied it; the forked meta sets the
  // parent and a cutoff of 42.
  Reading meta = read_line(rollout::forked_session_meta("child", "parent", 42), state);
  EXPECT_EQ(meta.outcome, kNone);
  EXPECT_EQ(meta.state.thread, "child");
  EXPECT_EQ(meta.state.parent, "parent");
  EXPECT_EQ(meta.state.cutoff, 42);

  // The thread is already set, so this session_meta returns before touching thread, parent or
  // cutoff.
  Reading second = read_line(rollout::session_meta("other"), meta.state);
  EXPECT_EQ(second.state.thread, "child");
  EXPECT_EQ(second.state.parent, "parent");

  // A session_meta without a usable id leaves the thread empty, so the next
  // one is honoured.
  Reading no_id = read_line(rollout::record("session_meta", {{"id", 7}}), {});
  EXPECT_EQ(no_id.state.thread, "");
  // A thread_id of 1 is not text and a cutoff of 2.0 is not an integer, so the parent stays empty
  // and the cutoff falls back to 0.
  Reading odd_base = read_line(
      rollout::record(
          "session_meta",
          {{"id", "x"}, {"history_base", {{"thread_id", 1}, {"end_ordinal_exclusive", 2.0}}}}),
      no_id.state);
  EXPECT_EQ(odd_base.state.thread, "x");
  EXPECT_EQ(odd_base.state.parent, "");
  EXPECT_EQ(odd_base.state.cutoff, 0);
}

// A ThreadMap entry for the file's key overrides the id in the file; an entry whose id is empty
// still wins, leaving the thread unknown.
TEST(ReadRolloutRecord, ThreadMapIdWins) {
  ThreadMap threads = {{"/h/.codex/sessions/a.jsonl", {"from-db", "Title", false}}};
  Reading reading = read_line(rollout::session_meta("from-file"), {}, threads);
  EXPECT_EQ(reading.state.thread, "from-db");
  ThreadMap empty_id = {{"/h/.codex/sessions/a.jsonl", {"", "Title", false}}};
  EXPECT_EQ(read_line(rollout::session_meta("from-file"), {}, empty_id).state.thread, "");
}

// turn_context and task_started set the turn from turn_id even when it is missing, giving ""; any
// other event_msg type keeps the earlier "t1".
TEST(ReadRolloutRecord, Turns) {
  const struct {
    std::string line;
    std::string turn;
  } cases[] = {
      {rollout::turn_context("t2"), "t2"},
      {rollout::record("turn_context", {{"cwd", "/"}}), ""},
      {rollout::task_started("t3"), "t3"},
      {rollout::record("event_msg", {{"type", "task_started"}}), ""},
      {rollout::record("event_msg", {{"type", "task_complete"}, {"turn_id", "t4"}}), "t1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_line(c.line, in_thread("t", "t1")).state.turn, c.turn) << c.line;
  }
}

TEST(ReadRolloutRecord, MalformedChangesNothing) {
  // The line is one closing brace short, so parsing fails before apply_state_changes could set the
  // turn to "x".
  Reading reading =
      read_line(R"({"type":"turn_context","payload":{"turn_id":"x"})", in_thread("t", "t1"));
  EXPECT_EQ(reading.outcome, kMalformed);
  EXPECT_EQ(reading.state.turn, "t1");
}

TEST(ReadRolloutRecord, TextAfterANulIsMalformed) {
  const ThreadMap threads;
  const RolloutSource source("/h/.codex/sessions/a.jsonl", threads);
  const std::string message = rollout::user_message("hello there");
  // The s literals keep the NUL inside each tail; a plain string literal would end at it and the
  // tail would be lost.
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

// Two files give the same fingerprint for one text because it hashes the trimmed body, while refs
// differ through the hash of each path, since both byte offsets are 0.
TEST(ReadRolloutRecord, FingerprintsMatchCopiesRefsDoNot) {
  const ThreadMap threads;
  const RolloutSource a("/h/a.jsonl", threads), b("/h/b.jsonl", threads);
  FileReadState state = in_thread("t");
  PassageRow first, second;
  ASSERT_EQ(read_rollout_record(rollout::assistant_message("same") + "\n", 1, 0, a, state, first),
            kPassage);
  ASSERT_EQ(
      read_rollout_record(rollout::assistant_message("  same\n") + "\n", 1, 0, b, state, second),
      kPassage);
  EXPECT_EQ(first.fingerprint, second.fingerprint);
  EXPECT_NE(first.ref, second.ref);
  // The kind is part of the hash, so the same text under another kind does not match.
  EXPECT_NE(first.fingerprint, fnv_hex("user\nsame"));
}

// The expectations pin kToolBodyLimit at 200000 bytes and the notice at 74 bytes.
TEST(ReadRolloutRecord, ToolBodiesCutAtACharacterBoundary) {
  auto output_of = [](const std::string& text) {
    return read_line(response_item({{"type", "function_call_output"}, {"output", text}})).row.body;
  };
  const std::string notice(kToolTruncationNotice);
  ASSERT_EQ(notice.size(), 74u);

  std::string ascii(250000, 'a');
  EXPECT_EQ(output_of(ascii), std::string(200000, 'a') + notice);
  // A cut body keeps no room of the whole output.
  EXPECT_LT(output_of(std::string(5 << 20, 'a')).capacity(), 1u << 20);
  std::string exact(200000, 'a');
  // A body of exactly the limit is left whole, as only longer bodies are cut.
  EXPECT_EQ(output_of(exact), exact);
  // Bytes 199999 and 200000 form one two-byte character: the cut falls
  // before it.
  std::string straddling = std::string(199999, 'a') + "\xC3\xA9" + std::string(50000, 'b');
  EXPECT_EQ(output_of(straddling), std::string(199999, 'a') + notice);
  // Only tool bodies are cut.
  EXPECT_EQ(read_line(rollout::assistant_message(ascii)).row.body, ascii);
}

TEST(ReadRolloutRecord, PastedLogsReadWholeOrNotAtAll) {
  // Long enough that the parse decodes it outside the JSON parser, with
  // escapes, quotes and multi-byte characters throughout.
  std::string log;
  // Three times the long-string threshold puts both parts well past it, and each repeat holds a
  // quote, a backslash, a tab and two- and four-byte characters.
  while (log.size() < 3 * common::kLongJsonStringBytes) {
    log += "12:00:01 INFO [w\xC3\xA9] \"ok\" \\path\t\xF0\x9F\x98\x80\n";
  }
  const std::string pasted = "<environment_context>cwd</environment_context>\n" + log;
  const std::string line = message("user", {part("input_text", pasted), part("input_text", log)});
  Reading whole = read_line(line);
  ASSERT_EQ(whole.outcome, kPassage);
  // Worked trace: the joined body is pasted, "\n", log; removing the context block leaves a
  // leading "\n", which the trim drops along with the second log's final line feed, giving log,
  // "\n" and the log less its last byte.
  EXPECT_EQ(whole.row.body, log + "\n" + log.substr(0, log.size() - 1));

  // Cut inside the log, the line is no JSON.
  Reading cut = read_line(line.substr(0, line.size() / 2), in_thread("t", "t1"));
  EXPECT_EQ(cut.outcome, kMalformed);
  EXPECT_EQ(cut.state.turn, "t1");
}

// The cases show that an opening tag matches as a prefix, so environment_context_long is removed
// through the first closing tag, that an unclosed block is kept, that the heading is stripped only
// at the start, and that text around a removed block, spaces and line feeds included, is kept.
TEST(CleanUserText, ContextBlocks) {
  const struct {
    const char* text;
    const char* cleaned;
  } cases[] = {
      {"## My request: hello", "hello"},
      {"  ## My request:\nhello  ", "hello"},
      {"x <in-app-browser-context url=\"a\">page</in-app-browser-context> z", "x  z"},
      {"<environment_context>a</environment_context>q<environment_context>b"
       "</environment_context>",
       "q"},
      {"<environment_context_long>a</environment_context> k", "k"},
      {"<environment_context>no closing tag", "<environment_context>no closing tag"},
      {"<environment_context>x</environment_context>\n## My request: do it", "do it"},
      {"keep ## My request: inside", "keep ## My request: inside"},
      {"a\n<environment_context>x</environment_context>\nb", "a\n\nb"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_user_text(c.text), c.cleaned) << c.text;
}

}  // namespace
}  // namespace rollbook::history
