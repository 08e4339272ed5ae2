// The MCP tools' own logic, without an index: the catalogue text, argument
// checks in their order, the exact commands built, links and the agent
// text budget.
#include "rollbook/src/main/tools.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rollbook/src/main/tools_internal.h"

namespace rollbook {
namespace {

using common::JsonValue;
using common::parse_json;
using common::write_json;
using internal::add_result_links;
using internal::check_argument_keys;
using internal::truncate_for_agent;

// Parses a test literal; on failure the text is recorded and a null JsonValue comes back, so one
// bad literal fails its own case without stopping the rest of the test.
JsonValue json(std::string_view text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? *value : JsonValue();
}

// Object keys in the expected text are in alphabetical order while the kind enum keeps its listed
// order, so this pins write_json's key order as well as every description, bound and hint of the
// four tools.
TEST(ToolListTest, IsTheCatalogueByteForByte) {
  const std::string expected =
      R"({"tools":[)"
      R"({"annotations":{"destructiveHint":false,"openWorldHint":false,"readOnlyHint":true},"description":"Open the local Rollbook reader on this computer.","inputSchema":{"additionalProperties":false,"properties":{},"required":[],"type":"object"},"name":"open"},)"
      R"({"annotations":{"destructiveHint":false,"openWorldHint":false,"readOnlyHint":true},"description":"Refresh and describe the local Codex rollout inventory and search index.","inputSchema":{"additionalProperties":false,"properties":{},"required":[],"type":"object"},"name":"status"},)"
      R"({"annotations":{"destructiveHint":false,"openWorldHint":false,"readOnlyHint":true},"description":"Search source passages. Empty query lists recent passages; filter by kind or thread. Returns exact source references.","inputSchema":{"additionalProperties":false,"properties":{"any":{"type":"boolean"},"includeTools":{"type":"boolean"},"kind":{"enum":["user","assistant","commentary","agent","tool"],"type":"string"},"limit":{"maximum":100,"minimum":1,"type":"integer"},"offset":{"minimum":0,"type":"integer"},"query":{"type":"string"},"thread":{"type":"string"}},"required":["query"],"type":"object"},"name":"search"},)"
      R"({"annotations":{"destructiveHint":false,"openWorldHint":false,"readOnlyHint":true},"description":"Read an exact passage with nearby conversation, inherited history, and source coordinates.","inputSchema":{"additionalProperties":false,"properties":{"after":{"maximum":30,"minimum":0,"type":"integer"},"before":{"maximum":30,"minimum":0,"type":"integer"},"id":{"type":"string"},"includeTools":{"type":"boolean"}},"required":["id"],"type":"object"},"name":"fetch"})"
      R"(]})";
  // The bounds advertised here (limit 1 to 100, offset from 0, before and after 0 to 30) are the
  // ranges the command builders clamp to in the tests below.
  EXPECT_EQ(write_json(tool_list()), expected);
}

// Non-object arguments fail before any key is looked at. An empty allowed list accepts only {}. A
// value of the wrong type still passes because only keys are checked. Keys match case-sensitively,
// so "Before" is unexpected.
TEST(CheckArgumentKeysTest, NeedsAnObjectOfAllowedKeys) {
  constexpr std::array<std::string_view, 2> kAllowed = {"id", "before"};
  struct Case {
    const char* arguments;
    // Empty braces in a case give an empty span, so every key in that case's arguments is
    // unexpected.
    std::span<const std::string_view> allowed;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"null", {}, "Expected an argument object"},
      {"[]", kAllowed, "Expected an argument object"},
      {"\"id\"", kAllowed, "Expected an argument object"},
      {"{}", {}, nullptr},
      {R"({"x":1})", {}, "Unexpected argument"},
      {R"({"id":5,"before":"x"})", kAllowed, nullptr},
      {R"({"id":"a","Before":1})", kAllowed, "Unexpected argument"},
  };
  for (const Case& c : cases) {
    common::Status status = check_argument_keys(json(c.arguments), c.allowed);
    if (c.error == nullptr) {
      EXPECT_TRUE(status.ok()) << c.arguments;
    } else {
      // ASSERT ends the test here, so error() is never read from a status that unexpectedly
      // succeeded.
      ASSERT_FALSE(status.ok()) << c.arguments;
      EXPECT_EQ(status.error(), c.error) << c.arguments;
    }
  }
}

struct CommandCase {
  std::string name;
  std::string arguments;
  std::string expected;  // the command's compact JSON, or the error text
};

// Folds both outcomes into one string: the compact command JSON on success, or the error text on
// failure. Each case can then state its expectation as a single literal, and the case name labels
// any mismatch.
void expect_commands(const std::vector<CommandCase>& cases,
                     common::Result<JsonValue> (*build)(const JsonValue&)) {
  for (const CommandCase& c : cases) {
    common::Result<JsonValue> command = build(json(c.arguments));
    EXPECT_EQ(command.ok() ? write_json(*command) : command.error(), c.expected) << c.name;
  }
}

TEST(SearchCommandTest, ChecksInOrderAndBuildsEveryKey) {
  // Exactly at the 10000-byte query limit; the case that appends one more 'q' is the first length
  // refused.
  const std::string q10000(10000, 'q');
  // The longest thread accepted; one more 't' gives the 201-byte thread that fails.
  const std::string t200(200, 't');
  std::string two_byte;
  // 5000 two-byte characters make exactly 10000 bytes and are accepted.
  for (int i = 0; i < 5000; ++i) two_byte += "\xC3\xA9";
  std::string three_byte;
  // 3334 three-byte characters are 10002 bytes. They are refused although there are far fewer than
  // 10000 characters, which shows the limit counts bytes.
  for (int i = 0; i < 3334; ++i) three_byte += "\xE2\x82\xAC";
  // Every command carries all seven keys. With nothing else given, limit is 30, offset 0, kind and
  // thread empty and both flags false.
  const std::string defaults =
      R"({"any":false,"kind":"","limit":30,"offset":0,"search":"x","thread":"","tools":false})";
  // The cases follow the check order: unknown keys before a missing query, the query before the
  // kind, and the kind before the thread; the case with a bad kind and an over-long thread reports
  // the kind. Query and thread pass through untrimmed, a non-string kind reads as absent, and kind
  // "tool" forces tools to true. Clamping turns limit 0 into 1, 1000 into 100 and offset 200000
  // into 100000, while negative, fractional, textual or over-64-bit counts take the defaults.
  expect_commands(
      {
          {"no arguments", "null", "Expected an argument object"},
          {"foreign key before missing query", R"({"x":1})", "Unexpected argument"},
          {"foreign key beside query", R"({"query":"x","id":"a"})", "Unexpected argument"},
          {"kind without query", R"({"kind":"user"})",
           "Supply query as a string up to 10000 bytes"},
          {"query not a string", R"({"query":5})", "Supply query as a string up to 10000 bytes"},
          {"query 10001 bytes", R"({"query":")" + q10000 + "q\"}",
           "Supply query as a string up to 10000 bytes"},
          {"3334 three-byte characters", R"({"query":")" + three_byte + "\"}",
           "Supply query as a string up to 10000 bytes"},
          {"kind before thread", R"({"query":"x","kind":"nope","thread":")" + t200 + "t\"}",
           "Unknown passage kind"},
          {"kind in capitals", R"({"query":"x","kind":"User"})", "Unknown passage kind"},
          {"thread 201 bytes", R"({"query":"x","thread":")" + t200 + "t\"}",
           "Thread ID is too long"},
          {"defaults", R"({"query":"x"})", defaults},
          {"query 10000 bytes kept as sent", R"({"query":")" + q10000 + "\"}",
           R"({"any":false,"kind":"","limit":30,"offset":0,"search":")" + q10000 +
               R"(","thread":"","tools":false})"},
          {"5000 two-byte characters", R"({"query":")" + two_byte + "\"}",
           R"({"any":false,"kind":"","limit":30,"offset":0,"search":")" + two_byte +
               R"(","thread":"","tools":false})"},
          {"empty query, untrimmed thread of 200 bytes", R"({"query":"","thread":")" + t200 + "\"}",
           R"({"any":false,"kind":"","limit":30,"offset":0,"search":"","thread":")" + t200 +
               R"(","tools":false})"},
          {"kind that is no string", R"({"query":"x","kind":5,"thread":null})", defaults},
          {"empty kind", R"({"query":"x","kind":""})", defaults},
          {"kind tool forces tools", R"({"query":" x ","kind":"tool","includeTools":false})",
           R"({"any":false,"kind":"tool","limit":30,"offset":0,"search":" x ","thread":"","tools":true})"},
          {"flags need JSON true", R"({"query":"x","kind":"user","includeTools":"true","any":1})",
           R"({"any":false,"kind":"user","limit":30,"offset":0,"search":"x","thread":"","tools":false})"},
          {"flags set", R"({"query":"x","any":true,"includeTools":true})",
           R"({"any":true,"kind":"","limit":30,"offset":0,"search":"x","thread":"","tools":true})"},
          {"limit 0 and offset 200000", R"({"query":"x","limit":0,"offset":200000})",
           R"({"any":false,"kind":"","limit":1,"offset":100000,"search":"x","thread":"","tools":false})"},
          {"limit 1000", R"({"query":"x","limit":1000,"offset":100000})",
           R"({"any":false,"kind":"","limit":100,"offset":100000,"search":"x","thread":"","tools":false})"},
          {"negative counts", R"({"query":"x","limit":-5,"offset":-1})", defaults},
          {"counts with a fraction or as text", R"({"query":"x","limit":5.0,"offset":"5"})",
           defaults},
          {"counts beyond 64 bits", R"({"query":"x","limit":18446744073709551616,"offset":1e30})",
           defaults},
          {"largest count", R"({"query":"x","limit":18446744073709551615,"offset":7})",
           R"({"any":false,"kind":"","limit":100,"offset":7,"search":"x","thread":"","tools":false})"},
      },
      &internal::search_tool_command);
}

TEST(FetchCommandTest, ChecksInOrderAndBuildsEveryKey) {
  // A 200-byte id is the longest accepted and is kept untrimmed. One more byte gives the same
  // "Supply a passage ID" as a missing, empty or numeric id.
  const std::string id200(200, 'a');
  // Unknown keys are refused before the id is looked at, so "kind" fails even beside a valid id.
  // Missing or odd counts take before 3 and after 5, counts above 30 become 30, and zero is kept.
  // tools is true only for a JSON true includeTools.
  expect_commands(
      {
          {"no arguments", "null", "Expected an argument object"},
          {"kind is no fetch argument", R"({"id":"a:1","kind":"tool"})", "Unexpected argument"},
          {"missing id", "{}", "Supply a passage ID"},
          {"empty id", R"({"id":""})", "Supply a passage ID"},
          {"id 201 bytes", R"({"id":")" + id200 + "a\"}", "Supply a passage ID"},
          {"id a number", R"({"id":7})", "Supply a passage ID"},
          {"defaults", R"({"id":"a:1"})", R"({"after":5,"before":3,"read":"a:1","tools":false})"},
          {"id 200 bytes untrimmed", R"({"id":")" + id200 + "\"}",
           R"({"after":5,"before":3,"read":")" + id200 + R"(","tools":false})"},
          {"clamped to 30", R"({"id":" a ","before":100,"after":31,"includeTools":true})",
           R"({"after":30,"before":30,"read":" a ","tools":true})"},
          {"odd counts take defaults",
           R"({"id":"a","before":2.5,"after":-1,"includeTools":"true"})",
           R"({"after":5,"before":3,"read":"a","tools":false})"},
          {"zero kept", R"({"id":"a","before":0,"after":0})",
           R"({"after":0,"before":0,"read":"a","tools":false})"},
      },
      &internal::fetch_tool_command);
}

// The reference is appended after "#" just as given; without one the link ends at the token.
TEST(ReaderLinkTest, JoinsBaseTokenAndReference) {
  EXPECT_EQ(reader_link("http://127.0.0.1:8080", "ab12"), "http://127.0.0.1:8080/?token=ab12");
  EXPECT_EQ(reader_link("http://127.0.0.1:8080", "ab12", "00ff:17"),
            "http://127.0.0.1:8080/?token=ab12#00ff:17");
}

// A hit whose ref is not a string still gets the plain link. An empty results array, or results
// that is an object rather than an array, leaves the page as it was, and sibling keys such as
// nextOffset are not touched.
TEST(AddResultLinksTest, LinksEveryHitAndNothingElse) {
  struct Case {
    const char* page;
    const char* expected;
  } cases[] = {
      {R"({"nextOffset":null,"results":[{"ref":"a:1"},{"ref":"b:2"},{"ref":5}]})",
       R"({"nextOffset":null,"results":[{"ref":"a:1","url":"http://h/?token=t#a:1"},)"
       R"({"ref":"b:2","url":"http://h/?token=t#b:2"},{"ref":5,"url":"http://h/?token=t"}]})"},
      {R"({"results":[]})", R"({"results":[]})"},
      {R"({"results":{"ref":"a"}})", R"({"results":{"ref":"a"}})"},
  };
  for (const Case& c : cases) {
    JsonValue page = json(c.page);
    add_result_links(page, "http://h", "t");
    EXPECT_EQ(write_json(page), c.expected) << c.page;
  }
}

// A read result with one passage per (ref, text) pair.
JsonValue window_of(const std::vector<std::pair<std::string, std::string>>& passages) {
  // "selected" is plain data here; the passage treated as requested is the one whose ref equals
  // the string passed to truncate_for_agent.
  JsonValue result = {{"selected", "req"}, {"passages", JsonValue::array()}};
  for (const auto& [ref, text] : passages) {
    result["passages"].push_back({{"ref", ref}, {"text", text}, {"kind", "user"}});
  }
  return result;
}

// The expected text of a cut passage: the kept prefix with the marker appended.
std::string cut(const std::string& kept) { return kept + std::string(kTruncationMarker); }

// The other passage is exactly 10000 bytes and stays whole with no truncated key, so each
// allowance is inclusive. Only the 25000-byte requested passage is cut, down to 20000.
TEST(TruncateForAgentTest, RequestedPassageKeeps20000Bytes) {
  JsonValue result =
      window_of({{"other", std::string(10000, 'o')}, {"req", std::string(25000, 'r')}});
  truncate_for_agent(result, "req");
  EXPECT_EQ(result["passages"][1]["text"], cut(std::string(20000, 'r')));
  EXPECT_EQ(result["passages"][1]["truncated"], true);
  EXPECT_FALSE(result["passages"][0].contains("truncated"));
  EXPECT_EQ(result["truncatedForAgent"], true);
  // Pins the marker at 66 bytes so any change to its text shows up here; those bytes come on top
  // of each allowance.
  EXPECT_EQ(kTruncationMarker.size(), 66u);
}

// Budget trace: the requested passage is cut to 20000 without touching the shared 80000. The first
// eight 9000-byte others take 72000, and the ninth finds 8000 left and is cut to that. The empty
// text fits in the 0 that remains, and the final one-byte text keeps nothing.
TEST(TruncateForAgentTest, OthersShare80000Bytes) {
  std::vector<std::pair<std::string, std::string>> passages = {{"req", std::string(25000, 'r')}};
  for (int i = 0; i < 9; ++i)
    passages.emplace_back("o" + std::to_string(i), std::string(9000, 'a'));
  passages.emplace_back("empty", "");
  passages.emplace_back("late", "x");
  JsonValue result = window_of(passages);
  truncate_for_agent(result, "req");
  const JsonValue& out = result["passages"];
  // The requested passage draws nothing from the others' budget.
  EXPECT_EQ(out[0]["text"], cut(std::string(20000, 'r')));
  for (int i = 1; i <= 8; ++i) {
    EXPECT_EQ(out[i]["text"].get_ref<const std::string&>().size(), 9000u) << i;
    EXPECT_FALSE(out[i].contains("truncated")) << i;
  }
  // 80000 − 8 × 9000 = 8000 bytes remain for the ninth other passage.
  EXPECT_EQ(out[9]["text"], cut(std::string(8000, 'a')));
  EXPECT_EQ(out[9]["truncated"], true);
  // A zero-length text fits a budget of zero, so it is neither cut nor marked.
  EXPECT_EQ(out[10]["text"], "");
  EXPECT_FALSE(out[10].contains("truncated"));
  // One byte against an exhausted budget: the whole text goes, only the marker is left, and
  // truncated is set.
  EXPECT_EQ(out[11]["text"], cut(""));
  EXPECT_EQ(out[11]["truncated"], true);
  EXPECT_EQ(result["truncatedForAgent"], true);
}

TEST(TruncateForAgentTest, NeverSplitsACharacter) {
  // "\xE2\x82\xAC" is three bytes; place it so that byte 10000 is its second
  // or its third byte.
  struct Case {
    std::size_t prefix;  // ASCII bytes before the character
    // Trace: with 9999 ASCII bytes first, the character spans bytes 9999 to 10001 and the cut
    // backs off to 9999. With 9998 it spans 9998 to 10000 and the cut backs off to 9998. With
    // 10000 it starts at byte 10000, so a cut there already falls on a boundary.
    std::size_t kept;
  } cases[] = {{9999, 9999}, {9998, 9998}, {10000, 10000}};
  for (const Case& c : cases) {
    const std::string text = std::string(c.prefix, 'a') + "\xE2\x82\xAC" + std::string(10, 'b');
    // The only passage's ref is not "req", so the 10000-byte allowance for other passages applies.
    JsonValue result = window_of({{"other", text}});
    truncate_for_agent(result, "req");
    EXPECT_EQ(result["passages"][0]["text"], cut(text.substr(0, c.kept))) << c.prefix;
  }
}

// Each case is serialised before and after the call and must come out byte-identical. The cases
// cover missing or non-array passages, an empty list, texts exactly at their allowances, elements
// that are not objects or lack a string text, and a result that is not an object.
TEST(TruncateForAgentTest, LeavesWhatIsNoPassageTextAlone) {
  struct Case {
    const char* name;
    JsonValue result;
  } cases[] = {
      {"no passages key", json(R"({"selected":"req"})")},
      {"passages not an array", json(R"({"passages":{"text":"x"}})")},
      {"empty passages", json(R"({"passages":[]})")},
      {"all within allowance",
       window_of({{"req", std::string(20000, 'r')}, {"o", std::string(10000, 'o')}})},
      {"odd elements", json(R"({"passages":[5,{"ref":"o","text":7},{"ref":"p"}]})")},
      {"not an object", json("[1]")},
  };
  // Non-const because truncate_for_agent edits the result in place.
  for (Case& c : cases) {
    const std::string before = write_json(c.result);
    truncate_for_agent(c.result, "req");
    EXPECT_EQ(write_json(c.result), before) << c.name;
  }
}

// With no passage whose ref is "req" there is no 20000-byte allowance. Both 15000-byte texts are
// cut to 10000, drawing 20000 of the shared 80000.
TEST(TruncateForAgentTest, AbsentRequestedPassageMeansEveryoneIsOther) {
  JsonValue result = window_of({{"a", std::string(15000, 'a')}, {"b", std::string(15000, 'b')}});
  truncate_for_agent(result, "req");
  EXPECT_EQ(result["passages"][0]["text"], cut(std::string(10000, 'a')));
  EXPECT_EQ(result["passages"][1]["text"], cut(std::string(10000, 'b')));
}

TEST(TruncateForAgentTest, SkippedTextsDrawNoBudget) {
  // Eight whole 10000-byte passages use the budget up; one passage without a
  // string text in between changes nothing.
  std::vector<std::pair<std::string, std::string>> passages;
  for (int i = 0; i < 8; ++i)
    passages.emplace_back("o" + std::to_string(i), std::string(10000, 'a'));
  passages.emplace_back("last", "z");
  JsonValue result = window_of(passages);
  // Inserted at index 3, this pushes "last" to index 9. The eight full passages still spend the
  // whole 80000, so "last" keeps nothing.
  result["passages"].insert(result["passages"].begin() + 3,
                            JsonValue{{"ref", "x"}, {"text", nullptr}});
  truncate_for_agent(result, "req");
  EXPECT_EQ(result["passages"][3]["text"], nullptr);
  EXPECT_EQ(result["passages"][9]["text"], cut(""));
}

}  // namespace
}  // namespace rollbook
