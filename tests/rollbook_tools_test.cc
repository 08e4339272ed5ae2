// rollbook's four MCP tools, driven over real pipes against a Codex home of
// real rollout files: the catalogue, argument checks, clamps as the index
// sees them, reader links and the agent text budget.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "common/json/json.h"
#include "tests/support/child_process.h"
#include "tests/support/codex_home.h"

namespace {

using common::JsonValue;
using test_support::ChildProcess;
using test_support::CodexHome;
using test_support::TempDir;
namespace rollout = test_support::rollout;

// Treats i as seconds after midnight, so stamp(3661) gives "01:01:01". Every i used below maps to
// a distinct time that rises with i.
std::string stamp(int i) {
  char text[32];
  std::snprintf(text, sizeof(text), "2025-03-04T%02d:%02d:%02d.000Z", i / 3600, i / 60 % 60,
                i % 60);
  return text;
}

// One rollbook process on a data home and Codex home of its own.
class Rollbook {
 public:
  // data_ is declared before child_, so it is constructed first and data_.sub can be called in
  // child_'s initializer. Swapping the two members would break that.
  explicit Rollbook(const CodexHome& codex)
      : child_(test_support::rollbook_bin(),
               {{"ROLLBOOK_DATA_HOME", data_.sub("data")}, {"CODEX_HOME", codex.root()}}) {}

  // The raw reply line of a tools/call.
  std::string call_line(std::string_view name, std::string_view arguments) {
    // ++id_ gives each call a new id, starting at 1, so ids are never reused within one process.
    std::string request = R"({"jsonrpc":"2.0","id":)" + std::to_string(++id_) +
                          R"(,"method":"tools/call","params":{"name":")" + std::string(name) + "\"";
    // With empty arguments the member is left out entirely, which triggers the "Expected an
    // argument object" check.
    if (!arguments.empty()) request += R"(,"arguments":)" + std::string(arguments);
    return child_.request(request + "}}");
  }

  // The tool result of a call (`content`, `isError`, `structuredContent`).
  JsonValue call(std::string_view name, std::string_view arguments) {
    auto reply = common::parse_json(call_line(name, arguments));
    EXPECT_TRUE(reply.ok());
    return reply.ok() ? (*reply)["result"] : JsonValue();
  }

  // The value of a successful call; fails the test on a tool error.
  JsonValue value(std::string_view name, std::string_view arguments) {
    JsonValue result = call(name, arguments);
    EXPECT_EQ(result["isError"], false) << name << " " << arguments << ": " << result.dump();
    return result["structuredContent"];
  }

  // The message of a failed call, or "" when it succeeded.
  std::string error(std::string_view name, std::string_view arguments) {
    JsonValue result = call(name, arguments);
    // A tool error must come without structuredContent and with its message as the text of the
    // first content item.
    if (result["isError"] != true) return "";
    EXPECT_FALSE(result.contains("structuredContent"));
    return result["content"][0]["text"].get<std::string>();
  }

  ChildProcess& child() { return child_; }

 private:
  TempDir data_;
  ChildProcess child_;
  int id_ = 0;
};

class RollbookToolsTest : public ::testing::Test {
 protected:
  // Three rollout files go into the shared Codex home, and each test's Rollbook indexes all of
  // them. Together they hold 107 user passages: 105 notes, the 25000-byte message and the short
  // question. The budget thread's nine assistant messages are "o", a digit and 8998 more 'o', 9000
  // bytes each. In the third thread the three-byte character sits at bytes 9999..10001.
  RollbookToolsTest() {
    // A thread of 105 short notes plus one tool output, for paging clamps.
    std::vector<std::string> many = {rollout::session_meta("thread-many", stamp(0))};
    for (int i = 0; i < 105; ++i) {
      many.push_back(rollout::user_message("note number " + std::to_string(i), stamp(100 + i)));
    }
    many.push_back(rollout::function_call_output("tool output of the build", stamp(300)));
    codex_.write_rollout(CodexHome::rollout_path("thread-many"), many);

    // The budget thread: a 25000-byte passage followed by nine of 9000.
    std::vector<std::string> budget = {rollout::session_meta("thread-budget", stamp(1000))};
    budget.push_back(rollout::user_message(std::string(25000, 'r'), stamp(1001)));
    for (int i = 0; i < 9; ++i) {
      budget.push_back(rollout::assistant_message("o" + std::to_string(i) + std::string(8998, 'o'),
                                                  stamp(1002 + i)));
    }
    codex_.write_rollout(CodexHome::rollout_path("thread-budget"), budget);

    // A passage of 10000-odd bytes whose byte 10000 is inside a character.
    codex_.write_rollout(
        CodexHome::rollout_path("thread-utf8"),
        {rollout::session_meta("thread-utf8", stamp(2000)),
         rollout::user_message("short question", stamp(2001)),
         rollout::assistant_message(std::string(9999, 'a') + "\xE2\x82\xAC" + std::string(10, 'b'),
                                    stamp(2002))});
  }

  // The refs of a thread's passages in file order.
  std::vector<std::string> refs_of(Rollbook& rollbook, std::string_view thread) {
    // Searches with an empty query, limited to the thread, with the maximum limit of 100. Results
    // come newest first, so inserting each ref at the front puts them in file order. Tool passages
    // are excluded by default.
    JsonValue page = rollbook.value(
        "search", R"({"query":"","thread":")" + std::string(thread) + R"(","limit":100})");
    std::vector<std::string> refs;
    for (const JsonValue& hit : page["results"])
      refs.insert(refs.begin(), hit["ref"].get<std::string>());
    return refs;
  }

  CodexHome codex_;
};

// The cursor is ignored: the reply equals the one sent without params. The first tool is compared
// byte for byte with sorted keys.
TEST_F(RollbookToolsTest, ListsTheCatalogue) {
  Rollbook rollbook(codex_);
  const std::string line = rollbook.child().request(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"x"}})");
  const std::string first =
      R"({"annotations":{"destructiveHint":false,"openWorldHint":false,"readOnlyHint":true},"description":"Open the local Rollbook reader on this computer.","inputSchema":{"additionalProperties":false,"properties":{},"required":[],"type":"object"},"name":"open"})";
  const std::string start = R"({"id":1,"jsonrpc":"2.0","result":{"tools":[)" + first + ",";
  EXPECT_EQ(line.substr(0, start.size()), start);
  auto reply = common::parse_json(line);
  ASSERT_TRUE(reply.ok());
  std::vector<std::string> names;
  for (const JsonValue& tool : (*reply)["result"]["tools"]) names.push_back(tool["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"open", "status", "search", "fetch"}));
  EXPECT_NE(line.find(R"("limit":{"maximum":100,"minimum":1,"type":"integer"})"),
            std::string::npos);
  EXPECT_EQ(rollbook.child().request(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"), line);
}

// The cases show the check order: argument object, then unknown arguments, then query as a string
// of at most 10000 bytes. kind is checked before thread length, so a bad kind with a long thread
// reports the kind. Kinds are case-sensitive. fetch needs a non-empty string id of at most 200
// bytes; 200 bytes passes and reaches the index.
TEST_F(RollbookToolsTest, ArgumentChecksAnswerInTheirOrder) {
  Rollbook rollbook(codex_);
  const std::string t201(201, 't');
  struct Case {
    const char* tool;
    std::string arguments;  // "" leaves `arguments` out
    const char* message;
  } cases[] = {
      {"status", "", "Expected an argument object"},
      {"open", "[]", "Expected an argument object"},
      {"open", R"({"x":1})", "Unexpected argument"},
      {"status", R"({"verbose":true})", "Unexpected argument"},
      {"search", R"({"x":1})", "Unexpected argument"},
      {"search", R"({"query":"x","id":"a"})", "Unexpected argument"},
      {"search", R"({"kind":"user"})", "Supply query as a string up to 10000 bytes"},
      {"search", R"({"query":")" + std::string(10001, 'q') + "\"}",
       "Supply query as a string up to 10000 bytes"},
      {"search", R"({"query":"x","kind":"nope","thread":")" + t201 + "\"}", "Unknown passage kind"},
      {"search", R"({"query":"x","kind":"User"})", "Unknown passage kind"},
      {"search", R"({"query":"x","thread":")" + t201 + "\"}", "Thread ID is too long"},
      {"fetch", R"({"id":"a:1","kind":"tool"})", "Unexpected argument"},
      {"fetch", R"({"id":""})", "Supply a passage ID"},
      {"fetch", R"({"id":7})", "Supply a passage ID"},
      {"fetch", R"({"id":")" + std::string(201, 'a') + "\"}", "Supply a passage ID"},
      {"fetch", R"({"id":")" + std::string(200, 'a') + "\"}",
       "Passage no longer indexed; search again"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rollbook.error(c.tool, c.arguments), c.message)
        << c.tool << " " << c.arguments.substr(0, 60);
  }
}

TEST_F(RollbookToolsTest, OpenAndStatus) {
  Rollbook rollbook(codex_);
  JsonValue open = rollbook.value("open", "{}");
  const std::string url = open["url"];
  ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
  const std::size_t token_at = url.find("/?token=");
  ASSERT_NE(token_at, std::string::npos);
  EXPECT_EQ(url.find_first_not_of("0123456789", 17), token_at) << url;
  const std::string token = url.substr(token_at + 8);
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(open["localOnly"], true);
  EXPECT_EQ(open["instructions"],
            "Open this link in the desktop browser. It reads this computer's Rollbook.");

  JsonValue status = rollbook.value("status", "{}");
  EXPECT_EQ(status["threads"], 3);
  EXPECT_EQ(status["sourceHome"], codex_.root());
  EXPECT_EQ(status["kinds"]["user"], 107);
  EXPECT_FALSE(status.contains("url"));
}

// thread-many has 105 non-tool passages. A limit that is not an integer in range (float, string,
// negative, beyond 64 bits) leaves the default of 30. 0 is raised to 1, and 1000 is lowered to
// 100. nextOffset is offset plus hits while passages remain (30, 1, 100) and null at the end:
// offset 100 leaves 5.
TEST_F(RollbookToolsTest, SearchClampsAsTheIndexSeesThem) {
  Rollbook rollbook(codex_);
  const std::string thread = R"("query":"","thread":"thread-many")";
  struct Case {
    std::string extra;
    std::size_t hits;
    JsonValue next_offset;
  } cases[] = {
      {"", 30, 30},
      {R"(,"limit":0)", 1, 1},
      {R"(,"limit":1000)", 100, 100},
      {R"(,"limit":-5,"offset":-1)", 30, 30},
      {R"(,"limit":5.0)", 30, 30},
      {R"(,"limit":"5")", 30, 30},
      {R"(,"limit":18446744073709551616)", 30, 30},
      {R"(,"offset":100,"limit":10)", 5, nullptr},
      {R"(,"offset":200000)", 0, nullptr},
  };
  for (const Case& c : cases) {
    JsonValue page = rollbook.value("search", "{" + thread + c.extra + "}");
    EXPECT_EQ(page["results"].size(), c.hits) << c.extra;
    EXPECT_EQ(page["nextOffset"], c.next_offset) << c.extra;
  }
  // kind "tool" brings tool passages in without includeTools.
  JsonValue tools =
      rollbook.value("search", R"({"query":"build","kind":"tool","includeTools":false})");
  ASSERT_EQ(tools["results"].size(), 1u);
  EXPECT_EQ(tools["results"][0]["kind"], "tool");
  // Without a kind or includeTools, tool passages are left out, so "build", which appears only in
  // the tool output, finds nothing.
  EXPECT_EQ(rollbook.value("search", R"({"query":"build"})")["results"].size(), 0u);
}

// Each hit's url is the open URL plus "#" and its ref. The page itself has no url, even when
// results are empty.
TEST_F(RollbookToolsTest, EveryHitAndReadCarriesItsLink) {
  Rollbook rollbook(codex_);
  const std::string base = rollbook.value("open", "{}")["url"];
  JsonValue page = rollbook.value("search", R"({"query":"note","limit":3})");
  ASSERT_EQ(page["results"].size(), 3u);
  for (const JsonValue& hit : page["results"]) {
    EXPECT_EQ(hit["url"], base + "#" + hit["ref"].get<std::string>());
  }
  EXPECT_FALSE(page.contains("url"));
  JsonValue empty = rollbook.value("search", R"({"query":"nothing-matches-this"})");
  EXPECT_EQ(empty["results"], JsonValue::array());
  EXPECT_FALSE(empty.contains("url"));

  const std::vector<std::string> refs = refs_of(rollbook, "thread-utf8");
  ASSERT_EQ(refs.size(), 2u);
  JsonValue read = rollbook.value("fetch", R"({"id":")" + refs[0] + R"(","before":0,"after":0})");
  EXPECT_EQ(read["url"], base + "#" + refs[0]);
  // The text item is the structured value written compactly.
  JsonValue result = rollbook.call("fetch", R"({"id":")" + refs[0] + "\"}");
  // The text content must be the structured result written as compact JSON.
  EXPECT_EQ(result["content"][0]["text"], common::write_json(result["structuredContent"]));
}

// The expected values show the selected passage cut to 20000 bytes, each other passage capped at
// 10000, and all text before markers capped at 100000. Here 20000 + 8 × 9000 = 92000 leaves 8000
// for the tenth passage. Each cut passage gets the marker and "truncated", and the result gets
// "truncatedForAgent".
TEST_F(RollbookToolsTest, FetchCutsTextsToTheAgentBudget) {
  Rollbook rollbook(codex_);
  const std::string marker = "\n[Truncated for agent output; open the local reader for full text]";
  const std::vector<std::string> refs = refs_of(rollbook, "thread-budget");
  ASSERT_EQ(refs.size(), 10u);
  JsonValue read = rollbook.value("fetch", R"({"id":")" + refs[0] + R"(","before":0,"after":30})");
  const JsonValue& passages = read["passages"];
  ASSERT_EQ(passages.size(), 10u);
  EXPECT_EQ(passages[0]["text"], std::string(20000, 'r') + marker);
  EXPECT_EQ(passages[0]["truncated"], true);
  for (int i = 1; i <= 8; ++i) {
    EXPECT_EQ(passages[i]["text"].get<std::string>().size(), 9000u) << i;
    EXPECT_FALSE(passages[i].contains("truncated")) << i;
  }
  EXPECT_EQ(passages[9]["text"], "o8" + std::string(7998, 'o') + marker);
  EXPECT_EQ(passages[9]["truncated"], true);
  EXPECT_EQ(read["truncatedForAgent"], true);

  // Centred on the last passage instead: every passage is another one.
  JsonValue last = rollbook.value("fetch", R"({"id":")" + refs[9] + R"(","before":1,"after":0})");
  ASSERT_EQ(last["passages"].size(), 2u);
  EXPECT_EQ(last["passages"][1]["text"].get<std::string>().size(), 9000u);
  EXPECT_FALSE(last.contains("truncatedForAgent"));

  // A three-byte character across byte 10000 is kept whole or not at all.
  const std::vector<std::string> utf8 = refs_of(rollbook, "thread-utf8");
  ASSERT_EQ(utf8.size(), 2u);
  // utf8[0] is the short question, and after=1 brings in the long passage. A 10000-byte cut would
  // split the character at 9999..10001, so the text stops after byte 9999. The url ends with the
  // selected ref.
  JsonValue cut = rollbook.value("fetch", R"({"id":")" + utf8[0] + R"(","after":1})");
  ASSERT_EQ(cut["passages"].size(), 2u);
  EXPECT_EQ(cut["passages"][1]["text"], std::string(9999, 'a') + marker);
  EXPECT_EQ(
      cut["url"].get<std::string>().substr(cut["url"].get<std::string>().size() - utf8[0].size()),
      utf8[0]);
}

}  // namespace
