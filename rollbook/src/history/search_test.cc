// The search command over hand-made index rows: grouping and paging by
// fingerprint, ranking, filters, bounds, and queries that look like FTS5.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "rollbook/src/history/commands.h"
#include "rollbook/src/history/history_lock.h"
#include "rollbook/src/history/search_internal.h"
#include "rollbook/src/history/search_text.h"
#include "rollbook/src/history/texts.h"
#include "tests/support/child_process.h"
#include "tests/support/codex_home.h"
#include "tests/support/test_index.h"

namespace rollbook::history {
namespace {

using common::JsonValue;
using test_support::CodexHome;
using testing::json;
using testing::numbered;
using testing::sample_stats;
using testing::TestIndex;
using testing::TestPassage;

// Runs the command with the split that the three-argument search_passages picks for itself. On
// failure it records a test failure and returns an empty JsonValue, so the caller's own checks
// still run and fail in their own words.
JsonValue search(TestIndex& index, std::string_view command) {
  auto page = search_passages(index.db(), json(command), sample_stats());
  EXPECT_TRUE(page.ok()) << page.error();
  return page.ok() ? *page : JsonValue();
}

// Keeps the page's order, so every comparison against it checks the ranking as well as which hits
// came back.
std::vector<std::string> refs(const JsonValue& page) {
  std::vector<std::string> out;
  for (const JsonValue& hit : page["results"]) out.push_back(hit["ref"].get<std::string>());
  return out;
}

// Rows whose stamps fall in the order given, so the recent list reads them
// in that order; `fingerprints[i]` is the fingerprint of row i.
void add_recent_rows(TestIndex& index, const std::vector<std::string>& fingerprints) {
  // Row i gets stamp 2000000 - i, so row 0 is the newest and the recent list reads the rows in
  // index order. All the stamps have seven digits for any count used here, so comparing them as
  // text gives the same order as comparing the numbers.
  for (std::size_t i = 0; i < fingerprints.size(); ++i) {
    index.add_passage({.ref = numbered("r", i),
                       .thread = "T",
                       .ordinal = static_cast<int64_t>(i),
                       .body = numbered("body ", i),
                       .stamp = std::to_string(2000000 - i),
                       .fingerprint = fingerprints[i]});
  }
}

// Five rows with fingerprints A A B B C give three hits. The copy count covers every copy passed
// on the way to the page's end, including those in skipped hits. At offset 1, r0 is skipped, r1 is
// a copy (1), r2 is the hit, r3 is a copy (2), and C is left over, so nextOffset is 2.
TEST(SearchTest, PagesDistinctFingerprints) {
  TestIndex index;
  add_recent_rows(index, {"A", "A", "B", "B", "C"});

  JsonValue first = search(index, R"({"limit":1})");
  EXPECT_EQ(refs(first), std::vector<std::string>{"r0"});
  EXPECT_EQ(first["groupedCopies"], 1);
  EXPECT_EQ(first["nextOffset"], 1);

  JsonValue second = search(index, R"({"limit":1,"offset":1})");
  EXPECT_EQ(refs(second), std::vector<std::string>{"r2"});
  EXPECT_EQ(second["groupedCopies"], 2);
  EXPECT_EQ(second["nextOffset"], 2);

  JsonValue last = search(index, R"({"limit":1,"offset":2})");
  EXPECT_EQ(refs(last), std::vector<std::string>{"r4"});
  EXPECT_EQ(last["nextOffset"], nullptr);

  // Past the last hit the page is empty. The copies walked past on the way there are still
  // counted, and nothing is left, so there is no next offset.
  JsonValue beyond = search(index, R"({"limit":1,"offset":3})");
  EXPECT_TRUE(beyond["results"].empty());
  EXPECT_EQ(beyond["groupedCopies"], 2);
  EXPECT_EQ(beyond["nextOffset"], nullptr);
}

// Copies that come after the page's last hit still count, even though they make no further page.
TEST(SearchTest, CountsCopiesAfterTheLastHit) {
  TestIndex index;
  add_recent_rows(index, {"A", "A", "A"});
  JsonValue page = search(index, "{}");
  EXPECT_EQ(refs(page), std::vector<std::string>{"r0"});
  EXPECT_EQ(page["groupedCopies"], 2);
  EXPECT_EQ(page["nextOffset"], nullptr);
}

// Pins the whole serialized page, so adding, dropping or renaming a key fails here. The query is
// trimmed of its surrounding whitespace. The stats object is the one passed in, not counted from
// the index: the index holds one passage, the stats say two.
TEST(SearchTest, ResultHasEveryKeyOfThePage) {
  TestIndex index;
  index.add_passage({.ref = "x:1",
                     .thread = "T",
                     .ordinal = -3,
                     .kind = "assistant",
                     .body = "hello world",
                     .stamp = "s",
                     .line = 7,
                     .turn = "u1"});
  JsonValue page = search(index, R"({"search":"  hello\t"})");
  EXPECT_EQ(common::write_json(page),
            R"({"groupedCopies":0,"nextOffset":null,"query":"hello","results":[)"
            R"({"file":"T.jsonl","kind":"assistant","line":7,"ordinal":-3,"ref":"x:1",)"
            R"("text":"hello world","thread":"T","timestamp":"s","title":"T","turn":"u1"}],)"
            R"("stats":{"files":1,"malformedLines":0,"passages":2,"updatedFiles":1}})");
}

TEST(SearchTest, BoundsLimitAndOffset) {
  TestIndex index;
  std::vector<std::string> fingerprints;
  for (int i = 0; i < 150; ++i) fingerprints.push_back(numbered("f", i));
  add_recent_rows(index, fingerprints);

  // Each case gives the hits expected on the page and its nextOffset. With 150 distinct rows, a
  // page that stops short of the end always has a next offset.
  struct Case {
    const char* command;
    std::size_t hits;
    JsonValue next_offset;
  };
  // A limit of 0 is raised to 1 and 500 is held to 100. A negative, fractional, quoted or
  // written-as-float limit falls back to 30. A negative or quoted offset counts as 0. Offset 145
  // leaves 5 rows, and an offset past the end gives none.
  const Case cases[] = {
      {R"({"limit":0})", 1, 1},
      {R"({"limit":500})", 100, 100},
      {R"({"limit":-3})", 30, 30},
      {R"({"limit":2.5})", 30, 30},
      {R"({"limit":"10"})", 30, 30},
      {R"({"limit":5.0})", 30, 30},
      {R"({"limit":10,"offset":-1})", 10, 10},
      {R"({"limit":10,"offset":"20"})", 10, 10},
      {R"({"limit":10,"offset":145})", 5, nullptr},
      {R"({"limit":10,"offset":250000})", 0, nullptr},
  };
  for (const Case& c : cases) {
    JsonValue page = search(index, c.command);
    EXPECT_EQ(page["results"].size(), c.hits) << c.command;
    EXPECT_EQ(page["nextOffset"], c.next_offset) << c.command;
  }
}

// The offset is capped at 100000. Offsets 100001 and 250000 both read as 100000, so they return
// r100000, and r100001 still follows it, giving nextOffset 100001.
TEST(SearchTest, OffsetStopsAtItsBound) {
  TestIndex index;
  // 100002 distinct passages: the page at the largest offset still finds one
  // more after it, and asking for the next offset gives the same page.
  index.run(
      "INSERT INTO sources(path,size,mtime,offset,line,thread,parent,cutoff,title,archived,"
      "checkpoint,turn) VALUES('T.jsonl',0,'0',0,0,'T','',0,'T',0,'0','')");
  // Writes ids 0 to 100001 in one statement. Stamps are zero-padded to eight digits so that text
  // order is number order and r0 is the newest.
  index.run(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<100001) "
      "INSERT INTO passages(ref,path,line,byte,ordinal,thread,turn,stamp,kind,item,body,"
      "fingerprint) SELECT 'r'||i,'T.jsonl',i,i,i,'T','',printf('%08d',100001-i),'user',"
      "'','b','f'||i FROM n");
  for (const char* command : {R"({"limit":1,"offset":100000})", R"({"limit":1,"offset":100001})",
                              R"({"limit":1,"offset":250000})"}) {
    JsonValue page = search(index, command);
    EXPECT_EQ(refs(page), std::vector<std::string>{"r100000"}) << command;
    EXPECT_EQ(page["nextOffset"], 100001) << command;
  }
}

// A query made only of whitespace, including U+3000, trims to nothing and gives the recent list.
// Equal stamps put the passage stored later first, and tool passages appear only with tools set.
TEST(SearchTest, RecentListNewestFirstThenLastStored) {
  TestIndex index;
  index.add_passage({.ref = "old", .thread = "T", .body = "a", .stamp = "2025-01-01"});
  index.add_passage({.ref = "tie1", .thread = "T", .body = "b", .stamp = "2025-02-01"});
  index.add_passage({.ref = "tie2", .thread = "T", .body = "c", .stamp = "2025-02-01"});
  index.add_passage(
      {.ref = "tool", .thread = "T", .kind = "tool", .body = "d", .stamp = "2025-03-01"});
  EXPECT_EQ(refs(search(index, R"({"search":"\t\u3000"})")),
            (std::vector<std::string>{"tie2", "tie1", "old"}));
  EXPECT_EQ(search(index, R"({"search":"\t\u3000"})")["query"], "");
  EXPECT_EQ(refs(search(index, R"({"tools":true})")),
            (std::vector<std::string>{"tool", "tie2", "tie1", "old"}));
}

// Each kind gets one passage with the same body, so the kind order assistant, user, agent,
// commentary, other shows directly.
TEST(SearchTest, RanksByAgentsFlagScoreKindAndStamp) {
  TestIndex index;
  // Equal bodies give equal bm25 scores, so kind and stamp decide.
  const char* kinds[] = {"tool", "commentary", "agent", "user", "assistant"};
  for (const char* kind : kinds) {
    index.add_passage({.ref = kind, .thread = "T", .kind = kind, .body = "shared words"});
  }
  // Shares the user passage's body and kind but has a newer stamp, so it ranks just above it. Its
  // own fingerprint keeps it a hit of its own.
  index.add_passage({.ref = "newer-user",
                     .thread = "T",
                     .kind = "user",
                     .body = "shared words",
                     .stamp = "2026-01-01",
                     .fingerprint = "nu"});
  // A far better score cannot lift a passage with the AGENTS.md phrase.
  index.add_passage({.ref = "agents",
                     .thread = "T",
                     .kind = "assistant",
                     .body = "shared shared shared\n# agents.MD INSTRUCTIONS"});
  // The long run of z is one token, so this body has three tokens against two. The longer row
  // scores lower under bm25 and falls below every shorter one, even as an assistant passage.
  index.add_passage({.ref = "weak",
                     .thread = "T",
                     .kind = "assistant",
                     .body = "shared " + std::string(3000, 'z') + " words"});

  // The AGENTS.md phrase is matched whatever its case, and it sends that passage below all others
  // despite its three matches.
  EXPECT_EQ(refs(search(index, R"({"search":"shared","tools":true})")),
            (std::vector<std::string>{"assistant", "newer-user", "user", "agent", "commentary",
                                      "tool", "weak", "agents"}));
  EXPECT_EQ(refs(search(index, R"({"search":"shared"})")),
            (std::vector<std::string>{"assistant", "newer-user", "user", "agent", "commentary",
                                      "weak", "agents"}));
}

// Words are joined with AND unless any is exactly true: the string "yes" still requires every
// word.
TEST(SearchTest, AnyJoinsTermsWithOr) {
  TestIndex index;
  index.add_passage({.ref = "beta", .thread = "T", .body = "only beta here"});
  index.add_passage({.ref = "both", .thread = "T", .body = "alpha and beta"});
  EXPECT_EQ(refs(search(index, R"({"search":"alpha beta"})")), std::vector<std::string>{"both"});
  EXPECT_EQ(refs(search(index, R"({"search":"alpha beta","any":"yes"})")),
            std::vector<std::string>{"both"});
  auto any = refs(search(index, R"({"search":"alpha beta","any":true})"));
  // Sorted because the order of the two OR hits is left to their scores.
  std::sort(any.begin(), any.end());
  EXPECT_EQ(any, (std::vector<std::string>{"beta", "both"}));
}

// Stamps 4 down to 0 make the expected lists read in recent order.
TEST(SearchTest, FiltersByThreadAndKind) {
  TestIndex index;
  index.add_passage({.ref = "t1-user", .thread = "T1", .kind = "user", .body = "x", .stamp = "4"});
  index.add_passage({.ref = "t1-tool", .thread = "T1", .kind = "tool", .body = "x", .stamp = "3"});
  index.add_passage(
      {.ref = "t2-asst", .thread = "T2", .kind = "assistant", .body = "x", .stamp = "2"});
  index.add_passage(
      {.ref = "t2-note", .thread = "T2", .kind = "commentary", .body = "x", .stamp = "1"});
  index.add_passage(
      {.ref = "t2-agent", .thread = "T2", .kind = "agent", .body = "x", .stamp = "0"});
  struct Case {
    const char* command;
    std::vector<std::string> expected;
  };
  const std::vector<std::string> all_but_tools = {"t1-user", "t2-asst", "t2-note", "t2-agent"};
  // A thread must match whole, so T finds nothing. A kind that is not exactly one of the known
  // names, by case, spelling or type, is ignored rather than matching nothing. Kind tool gives
  // hits only when tools is set.
  const Case cases[] = {
      {R"({"thread":"T1"})", {"t1-user"}},
      {R"({"thread":"T1","tools":true})", {"t1-user", "t1-tool"}},
      {R"({"thread":"T"})", {}},
      {R"({"kind":"assistant"})", {"t2-asst"}},
      {R"({"kind":"commentary"})", {"t2-note"}},
      {R"({"kind":"user"})", {"t1-user"}},
      {R"({"kind":"agent"})", {"t2-agent"}},
      {R"({"search":"x","kind":"commentary"})", {"t2-note"}},
      {R"({"search":"x","kind":"agent","tools":true})", {"t2-agent"}},
      {R"({"kind":"Tool"})", all_but_tools},
      {R"({"kind":"users"})", all_but_tools},
      {R"({"kind":7})", all_but_tools},
      {R"({"kind":"tool"})", {}},
      {R"({"kind":"tool","tools":true})", {"t1-tool"}},
      {R"({"search":"x","kind":"user","thread":"T1"})", {"t1-user"}},
  };
  for (const Case& c : cases) EXPECT_EQ(refs(search(index, c.command)), c.expected) << c.command;
}

TEST(SearchTest, QueryTextNeverActsAsSyntax) {
  TestIndex index;
  index.add_passage({.ref = "near", .thread = "T", .body = "near alpha"});
  index.add_passage({.ref = "ops", .thread = "T", .body = "AND OR NOT body"});
  struct Case {
    const char* search;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"NEAR(alpha", {"near"}},
      {"AND", {"ops"}},
      {"OR NOT", {"ops"}},
      {"not:body", {"ops"}},
      {"\"alpha", {"near"}},
      {"alpha\"", {"near"}},
      {"al*", {}},
      {"^near", {"near"}},
      {"*", {}},
      {"(", {}},
      {"{body}", {"ops"}},
      {"- +", {}},
      {"\x01\x1f alpha", {}},
      {"near\x01"
       "alpha",
       {"near"}},
  };
  // Each search is written into the query as plain text. Cases that expect nothing must still
  // succeed, with an empty page rather than a syntax error.
  for (const Case& c : cases) {
    const JsonValue command = {{"search", c.search}};
    auto page = search_passages(index.db(), command, sample_stats());
    ASSERT_TRUE(page.ok()) << c.search << ": " << page.error();
    EXPECT_EQ(refs(*page), c.expected) << c.search;
  }
}

// A NUL stays in its phrase, which FTS5 reads only up to the NUL: the
// search fails with the engine's text, whichever way it ranks.
TEST(SearchTest, NulInTheQueryFailsWithTheEnginesText) {
  // A file-backed index, so that the three-range runs really rank on connections of their own.
  CodexHome home;
  TestIndex index(home.root() + "/index.sqlite");
  for (int i = 0; i < 4; ++i) {
    index.add_passage({.ref = numbered("hw", i), .thread = "T", .body = "hello world"});
  }
  // Each query is built with its length, so the NUL and the bytes after it stay in the query.
  const std::string queries[] = {std::string("hello\0world", 11), std::string("hello\"\0", 7),
                                 std::string("\0", 1), std::string("ok hello\0", 10)};
  for (const std::string& query : queries) {
    for (unsigned ranges : {1u, 3u}) {
      const JsonValue command = {{"search", query}};
      auto page = search_passages(index.db(), command, sample_stats(), RankingSplit{ranges, 1});
      ASSERT_FALSE(page.ok()) << ranges;
      EXPECT_EQ(page.error(), "unterminated string") << ranges;
    }
  }
}

TEST(SearchTest, HitTextIsTheExcerptAroundTheFirstWord) {
  TestIndex index;
  // The word starts at byte 1001. The excerpt is 650 bytes from byte 871, 130 before the word,
  // with an ellipsis on each side because the body goes on both ways.
  const std::string body = std::string(1000, 'x') + " Needle " + std::string(1000, 'y');
  index.add_passage({.ref = "long", .thread = "T", .body = body});
  JsonValue page = search(index, R"({"search":"needle"})");
  ASSERT_EQ(page["results"].size(), 1u);
  EXPECT_EQ(page["results"][0]["text"], "\xE2\x80\xA6" + body.substr(871, 650) + "\xE2\x80\xA6");
}

// Bodies of many blocks, read in place one after the other, give the
// excerpts of their whole texts, in the search and the recent list alike; a
// bad byte far past the excerpt still fails the command.
TEST(SearchTest, LongBodiesGiveTheExcerptsOfTheirWholeTexts) {
  TestIndex index;
  std::string filler;
  while (filler.size() < 70000) filler += "caf\xC3\xA9 \xCE\x91\xCE\xA3 log line ";
  const std::vector<std::string> bodies = {
      filler + "Needle " + filler + filler,
      "short needle",
      filler + filler + filler + "needle",
  };
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    index.add_passage({.ref = numbered("r", i),
                       .thread = "T",
                       .body = bodies[i],
                       .stamp = std::to_string(9 - i)});
  }
  // The empty word runs the recent list, whose excerpt hit_excerpt also gives for an empty word.
  for (const std::string_view word : {"needle", ""}) {
    SCOPED_TRACE(word);
    const JsonValue page = search(index, R"({"search":")" + std::string(word) + R"("})");
    ASSERT_EQ(page["results"].size(), bodies.size());
    for (const JsonValue& hit : page["results"]) {
      const std::string ref = hit["ref"].get<std::string>();
      // Refs are r0 to r2, so the last digit indexes bodies.
      EXPECT_EQ(hit["text"], hit_excerpt(bodies[ref.back() - '0'], word)) << ref;
    }
  }

  // The bad byte lands at offset bodies[2].size(), far past any excerpt. The error names that byte
  // offset and the column the passage query reads the body from.
  index.run("UPDATE passages SET body=body||CAST(x'ff' AS TEXT)||'x' WHERE ref='r2'");
  const auto page = search_passages(index.db(), json(R"({"search":""})"), sample_stats());
  ASSERT_FALSE(page.ok());
  EXPECT_EQ(page.error(),
            "Conversion error from type Text at index: 5, invalid utf-8 sequence of 1 bytes from "
            "index " +
                std::to_string(bodies[2].size()));
}

// Two distinct rows, so the first page of one hit reads r1 only to learn that a next page exists.
TEST(SearchTest, BadStoredColumnFailsTheCommand) {
  TestIndex index;
  add_recent_rows(index, {"A", "B"});
  index.run("UPDATE passages SET line='seven' WHERE ref='r1'");
  // The bad row is only looked at for its fingerprint on the first page.
  EXPECT_TRUE(search_passages(index.db(), json(R"({"limit":1})"), sample_stats()).ok());
  auto page = search_passages(index.db(), json(R"({"limit":1,"offset":1})"), sample_stats());
  ASSERT_FALSE(page.ok());
  EXPECT_EQ(page.error(), "Invalid column type Text at index: 7, name: line");

  // A fingerprint that cannot be read fails the command where the row is
  // first read, named as the passage queries number it; when only the
  // ranking's copy of it is bad, as the ranking statement numbers it.
  struct Case {
    const char* spoil;
    const char* command;
    const char* error;
  };
  // Column 10 is the fingerprint as the passage queries read it, and column 1 is the ranking
  // statement's copy held in passage_rank. Either is hit for both the recent list and a search.
  const Case cases[] = {
      {"UPDATE passages SET fingerprint=NULL WHERE ref='r1'", R"({"limit":1})",
       "Invalid column type Null at index: 10, name: fingerprint"},
      {"UPDATE passages SET fingerprint=NULL WHERE ref='r1'", R"({"search":"body"})",
       "Invalid column type Null at index: 10, name: fingerprint"},
      {"UPDATE passage_rank SET fingerprint=x'41' WHERE id=(SELECT id FROM passages WHERE "
       "ref='r0')",
       R"({"limit":1})", "Invalid column type Blob at index: 1, name: fingerprint"},
      {"UPDATE passage_rank SET fingerprint=x'41' WHERE id=(SELECT id FROM passages WHERE "
       "ref='r0')",
       R"({"search":"body"})", "Invalid column type Blob at index: 1, name: fingerprint"},
  };
  for (const Case& c : cases) {
    // A fresh index for each case, so one spoiled row never hides another case's error.
    TestIndex spoiled;
    add_recent_rows(spoiled, {"A", "B"});
    spoiled.run(c.spoil);
    page = search_passages(spoiled.db(), json(c.command), sample_stats());
    ASSERT_FALSE(page.ok()) << c.spoil << " " << c.command;
    EXPECT_EQ(page.error(), c.error) << c.spoil << " " << c.command;
  }
}

// A search that does not split its ranking takes no write lock, so that a
// writer elsewhere does not hold it up; one that splits takes the lock.
TEST(SearchTest, OnlyASplitRankingTakesTheWriteLock) {
  CodexHome home;
  const std::string file = home.root() + "/index.sqlite";
  TestIndex index(file);
  for (int i = 0; i < 4; ++i) {
    index.add_passage({.ref = numbered("hw", i), .thread = "T", .body = numbered("hello ", i)});
  }
  auto writer = common::Database::open(file);
  ASSERT_TRUE(writer.ok()) << writer.error();
  // Holds the database's write lock from another connection until the commit below.
  ASSERT_TRUE(writer->execute_batch("BEGIN IMMEDIATE").ok());
  // Fail at once where the search would wait for the lock.
  ASSERT_TRUE(index.db().set_busy_timeout(0).ok());

  const JsonValue command = {{"search", "hello"}};
  // Four ids are fewer than the 1000 each range needs, so the ranking stays whole and the held
  // lock does not stop it.
  auto whole = search_passages(index.db(), command, sample_stats(), RankingSplit{8, 1000});
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_EQ((*whole)["results"].size(), 4u);
  // Three ranges of at least one id each fit four ids, so this search splits and must take the
  // lock.
  auto split = search_passages(index.db(), command, sample_stats(), RankingSplit{3, 1});
  ASSERT_FALSE(split.ok());
  EXPECT_EQ(split.error(), "database is locked");

  ASSERT_TRUE(writer->execute_batch("COMMIT").ok());
  split = search_passages(index.db(), command, sample_stats(), RankingSplit{3, 1});
  ASSERT_TRUE(split.ok()) << split.error();
  EXPECT_EQ((*split)["results"], (*whole)["results"]);
}

// A search judged not to split ranks in one range, on its own connection,
// even when another process adds passages between the judgement and the
// transaction, so that the ids would split by then: the ranges would read
// an index no lock holds still. The search still sees the added passages.
TEST(SearchTest, ASearchJudgedWholeStaysWholeWhenTheIdsGrow) {
  CodexHome home;
  const std::string file = home.root() + "/index.sqlite";
  TestIndex index(file);
  for (int i = 0; i < 4; ++i) {
    index.add_passage({.ref = numbered("hw", i), .thread = "T", .body = numbered("hello ", i)});
  }
  TestIndex other(file);
  // The ranges ranked, from as many threads as there are ranges.
  std::mutex ranked_mutex;
  std::vector<uint64_t> ranked;
  // 4 ids make no range of 8; 36 would make 3.
  const RankingSplit split = {
      .max_ranges = 3,
      .min_range_ids = 8,
      .before_ranking =
          [&](uint64_t range) {
            const std::lock_guard<std::mutex> hold(ranked_mutex);
            ranked.push_back(range);
          },
      .before_transaction =
          [&other] {
            // Runs after the judgement that 4 ids make no range of 8. The 32 added rows bring the
            // ids to 36, which would give three ranges by then.
            for (int i = 4; i < 36; ++i) {
              other.add_passage(
                  {.ref = numbered("hw", i), .thread = "T", .body = numbered("hello ", i)});
            }
          }};
  const JsonValue command = {{"search", "hello"}, {"limit", 100}};
  auto page = search_passages(index.db(), command, sample_stats(), split);
  ASSERT_TRUE(page.ok()) << page.error();
  // Only range 0 ranked, on a single thread, although the ids had grown enough to split.
  EXPECT_EQ(ranked, std::vector<uint64_t>{0});

  auto whole = search_passages(index.db(), command, sample_stats(), RankingSplit{});
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_EQ(refs(*page).size(), 36u);
  EXPECT_EQ((*page)["results"], (*whole)["results"]);
}

// A failure while ranking fails the command with its text, whether the
// ranking is split or not and whatever was thrown; the history lock is not
// poisoned, so the next command runs.
TEST(SearchTest, FailureWhileRankingFailsOnlyItsCommand) {
  // INSERT OR IGNORE lets the second run on the same data directory add nothing. All four bodies
  // have two tokens and equal scores, so the stamps 1 to 4 order them d, c, b, a.
  constexpr std::string_view kRows =
      "INSERT OR IGNORE INTO sources(path,size,mtime,offset,line,thread,parent,cutoff,title,"
      "archived,checkpoint,turn) VALUES('T.jsonl',0,'0',0,0,'T','',0,'T',0,'0','');"
      "INSERT OR IGNORE INTO passages(ref,path,line,byte,ordinal,thread,turn,stamp,kind,item,body,"
      "fingerprint) VALUES('a','T.jsonl',1,0,0,'T','','1','user','','x a','a'),"
      "('b','T.jsonl',2,1,1,'T','','2','user','','x b','b'),"
      "('c','T.jsonl',3,2,2,'T','','3','user','','x c','c'),"
      "('d','T.jsonl',4,3,3,'T','','4','user','','x d','d');";
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::string text;
  };
  // Each raised failure and the text the command must fail with: what() for std exceptions, and
  // kUnexpectedFailureText for anything else.
  const Case cases[] = {
      {"out of memory", [] { throw std::bad_alloc(); }, std::bad_alloc().what()},
      {"a std::exception", [] { throw std::runtime_error("ranking broke"); }, "ranking broke"},
      {"no std::exception", [] { throw 7; }, std::string(kUnexpectedFailureText)},
  };
  for (const Case& c : cases) {
    for (unsigned ranges : {1u, 3u}) {
      SCOPED_TRACE(std::string(c.name) + ", ranges " + std::to_string(ranges));
      test_support::TempDir data;
      HistoryLock lock;
      // Only the last range throws. With three ranges the other two finish and the failure still
      // wins; with one range, range 0 throws.
      RankingSplit split = {ranges, 1, [&c, ranges](uint64_t range) {
                              if (range + 1 == ranges) c.raise();
                            }};
      auto search = [&split](common::Database& db, const std::string&,
                             const JsonValue& command) -> common::Result<JsonValue> {
        COMMON_TRY(db.execute_batch(kRows));
        return search_passages(db, command, sample_stats(), split);
      };
      const JsonValue command = {{"search", "x"}};
      auto failed = run_history_command(lock, data.path(), command, search);
      ASSERT_FALSE(failed.ok());
      EXPECT_EQ(failed.error(), c.text);
      EXPECT_FALSE(lock.poisoned());

      // Drops the hook so the same lock and data run a clean command, showing that the failure
      // left the lock usable.
      split.before_ranking = nullptr;
      auto page = run_history_command(lock, data.path(), command, search);
      ASSERT_TRUE(page.ok()) << page.error();
      EXPECT_EQ(refs(*page), (std::vector<std::string>{"d", "c", "b", "a"}));
    }
  }
}

// The id ranges of a split ranking follow each other without gap or
// overlap from the lowest id to the highest, each but the last of one
// width, for ids anywhere in the 64-bit range.
TEST(SearchRankingTest, IdRangesHoldEveryIdOnce) {
  // The extremes test that widths and sums of ids never overflow, even across the whole 64-bit
  // range.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t low;
    int64_t high;
    uint64_t ranges;
  };
  const Case cases[] = {
      {1, 1, 1},       {1, 100, 1},     {1, 100, 3},         {1, 100, 7},
      {-5, 5, 4},      {0, 2, 8},       {kMin, kMin + 9, 3}, {kMin, -1, 8},
      {kMin, kMax, 8}, {kMin, kMax, 3}, {kMax - 9, kMax, 4}, {-3, kMax, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.low) + ".." + std::to_string(c.high) + " in " +
                 std::to_string(c.ranges));
    // Ranges are empty only when there are fewer ids than ranges.
    const bool fewer_ids =
        static_cast<uint64_t>(c.high) - static_cast<uint64_t>(c.low) < c.ranges - 1;
    // Tracked as unsigned so that the id after a range's last can be computed with no signed
    // overflow. Each range must start where the one before ended.
    uint64_t next = static_cast<uint64_t>(c.low);
    uint64_t width = 0;
    for (uint64_t range = 0; range < c.ranges; ++range) {
      const IdRange ids = id_range(c.low, c.high, range, c.ranges);
      ASSERT_EQ(static_cast<uint64_t>(ids.first), next) << range;
      if (!fewer_ids) {
        // Ascending, so that following on does not wrap around.
        ASSERT_LE(ids.first, ids.last) << range;
        if (range > 0) {
          ASSERT_GT(ids.first, c.low) << range;
        }
      }
      // Unsigned, as an empty range's last id is one below its first.
      const uint64_t size = static_cast<uint64_t>(ids.last) - static_cast<uint64_t>(ids.first) + 1;
      // The first range sets the width every later range but the last must match. With ids 1 to
      // 100 in 3 ranges, the width is 33 and the last range holds 34.
      if (range == 0) width = size;
      if (range + 1 < c.ranges) {
        EXPECT_EQ(size, width) << range;
      } else {
        EXPECT_EQ(ids.last, c.high);
        EXPECT_GE(size, width);
        // The last range takes the rest, which is always fewer ids than there are ranges above the
        // width.
        EXPECT_LT(size - width, c.ranges);
      }
      next = static_cast<uint64_t>(ids.last) + 1;
    }
  }
}

}  // namespace
}  // namespace rollbook::history
