// The read command over hand-made index rows: the window and its bounds,
// lineage with cutoffs, missing parents, cycles, hidden tool passages and
// copies across files of one thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "rollbook/src/history/commands.h"
#include "tests/support/test_index.h"

namespace rollbook::history {
namespace {

using common::JsonValue;
using testing::json;
using testing::numbered;
using testing::sample_stats;
using testing::TestIndex;
using testing::TestPassage;
using testing::TestSource;

// Runs a read with the fixed sample stats that the window echoes back.
common::Result<JsonValue> read(TestIndex& index, const JsonValue& command) {
  return read_passage(index.db(), command, sample_stats());
}

// Records a failure but still returns a null value, so later checks in the test can run.
JsonValue read_ok(TestIndex& index, const JsonValue& command) {
  auto window = read(index, command);
  EXPECT_TRUE(window.ok()) << window.error();
  return window.ok() ? *window : JsonValue();
}

// Collects the window's passage refs in the order they are shown.
std::vector<std::string> refs(const JsonValue& window) {
  std::vector<std::string> out;
  for (const JsonValue& passage : window["passages"]) {
    out.push_back(passage["ref"].get<std::string>());
  }
  return out;
}

// Passages `prefix`0 .. `prefix`(count-1) of `thread`, ordinal = number.
void add_thread(TestIndex& index, const std::string& thread, const std::string& prefix, int count,
                int first_ordinal = 0) {
  // Sets byte to ordinal times 100, so byte order agrees with ordinal order.
  for (int i = 0; i < count; ++i) {
    const int ordinal = first_ordinal + i;
    index.add_passage({.ref = numbered(prefix, ordinal),
                       .thread = thread,
                       .ordinal = ordinal,
                       .body = thread + numbered(" says ", ordinal),
                       .byte = ordinal * 100});
  }
}

// Reads with the default window sides. Both passages are shown, and previous and next are null
// because nothing lies outside the window. The body's spaces are kept as stored, and turn is ""
// where none was given.
TEST(ReadWindowTest, ThreadWithoutParent) {
  TestIndex index;
  index.add_passage({.ref = "a",
                     .thread = "T",
                     .ordinal = 1,
                     .kind = "user",
                     .body = "hi",
                     .stamp = "s1",
                     .line = 3,
                     .turn = "u"});
  index.add_passage({.ref = "b",
                     .thread = "T",
                     .ordinal = 2,
                     .kind = "assistant",
                     .body = "  hello  ",
                     .stamp = "s2",
                     .byte = 40,
                     .line = 4});
  JsonValue window = read_ok(index, json(R"({"read":"a"})"));
  EXPECT_EQ(common::write_json(window),
            R"({"lineage":["T"],"missingParents":[],"next":null,"passages":[)"
            R"({"file":"T.jsonl","kind":"user","line":3,"ordinal":1,"ref":"a","text":"hi",)"
            R"("thread":"T","timestamp":"s1","title":"T","turn":"u"},)"
            R"({"file":"T.jsonl","kind":"assistant","line":4,"ordinal":2,"ref":"b",)"
            R"("text":"  hello  ","thread":"T","timestamp":"s2","title":"T","turn":""}],)"
            R"("previous":null,"selected":"a",)"
            R"("stats":{"files":1,"malformedLines":0,"passages":2,"updatedFiles":1}})");
}

// Forty passages p0 to p39. A missing, negative or non-integer side falls back to the default: p10
// with -1/-1 and with 1.5/"1" both give p8 to p14, the same as "after":4 with the default before
// gives for p35. A side of 99 is capped: p39 with before 99 starts at p9, thirty back, so previous
// is p8.
TEST(ReadWindowTest, WindowBounds) {
  TestIndex index;
  add_thread(index, "T", "p", 40);
  struct Case {
    const char* command;
    std::string first, last;
    JsonValue previous, next;
  };
  const Case cases[] = {
      {R"({"read":"p3","before":0,"after":0})", "p3", "p3", "p2", "p4"},
      {R"({"read":"p2","before":2,"after":0})", "p0", "p2", nullptr, "p3"},
      {R"({"read":"p3","before":2,"after":0})", "p1", "p3", "p0", "p4"},
      {R"({"read":"p39","before":0,"after":3})", "p39", "p39", "p38", nullptr},
      {R"({"read":"p35","after":4})", "p33", "p39", "p32", nullptr},
      {R"({"read":"p39","before":99,"after":0})", "p9", "p39", "p8", nullptr},
      {R"({"read":"p0","before":0,"after":99})", "p0", "p30", nullptr, "p31"},
      {R"({"read":"p10","before":-1,"after":-1})", "p8", "p14", "p7", "p15"},
      {R"({"read":"p10","before":1.5,"after":"1"})", "p8", "p14", "p7", "p15"},
  };
  for (const Case& c : cases) {
    JsonValue window = read_ok(index, json(c.command));
    std::vector<std::string> got = refs(window);
    ASSERT_FALSE(got.empty()) << c.command;
    EXPECT_EQ(got.front(), c.first) << c.command;
    EXPECT_EQ(got.back(), c.last) << c.command;
    // previous and next hold the refs just outside the window, or null at either end of the
    // history.
    EXPECT_EQ(window["previous"], c.previous) << c.command;
    EXPECT_EQ(window["next"], c.next) << c.command;
  }
}

// C inherits P's passages below the cutoff 10. With before 3 the window reaches p7, p8 and p9 in
// P. The copy of p8 in a second file is dropped, and p6, the next earlier passage, becomes
// previous.
TEST(ReadWindowTest, ParentHistoryBelowTheCutoffComesFirst) {
  TestIndex index;
  add_thread(index, "P", "p", 12, 1);  // ordinals 1..12
  // A second file of P holding a copy of p8: dropped from the history.
  index.add_passage({.ref = "p8-copy",
                     .thread = "P",
                     .ordinal = 8,
                     .body = "P says 8",
                     .path = "P-again.jsonl",
                     .byte = 900});
  index.add_source({.path = "C.jsonl", .thread = "C", .parent = "P", .cutoff = 10});
  add_thread(index, "C", "c", 3, 10);

  JsonValue window = read_ok(index, json(R"({"read":"c10","before":3,"after":1})"));
  EXPECT_EQ(refs(window), (std::vector<std::string>{"p7", "p8", "p9", "c10", "c11"}));
  EXPECT_EQ(window["previous"], "p6");
  EXPECT_EQ(window["next"], "c12");
  EXPECT_EQ(window["lineage"], json(R"(["P","C"])"));
  EXPECT_EQ(window["missingParents"], json("[]"));

  // Reading the parent itself shows it whole: its own limit is unbounded.
  window = read_ok(index, json(R"({"read":"p12","before":0,"after":0})"));
  EXPECT_EQ(refs(window), std::vector<std::string>{"p12"});
  EXPECT_EQ(window["lineage"], json(R"(["P"])"));
}

// P has only p1 and p2 below the cutoff, so the window runs out of history before it reaches three
// earlier passages, and previous is null.
TEST(ReadWindowTest, ParentWithFewerPassagesThanBefore) {
  TestIndex index;
  add_thread(index, "P", "p", 2, 1);
  index.add_source({.path = "C.jsonl", .thread = "C", .parent = "P", .cutoff = 10});
  add_thread(index, "C", "c", 1, 10);
  JsonValue window = read_ok(index, json(R"({"read":"c10","before":3,"after":0})"));
  EXPECT_EQ(refs(window), (std::vector<std::string>{"p1", "p2", "c10"}));
  EXPECT_EQ(window["previous"], nullptr);
}

// The grandparent's limit is the smaller of P's cutoff and C's cutoff of 20. With cutoff 5, G
// gives ordinals 0 to 4. With cutoff 30, G is limited to 20, and the thirty earlier passages are
// P's 0 to 19 plus G's 9 to 19, so G's last ordinal is 19.
TEST(ReadWindowTest, AncestorsAreLimitedByTheSmallestCutoffBelowThem) {
  struct Case {
    int parent_cutoff;
    int grandparent_limit;
  };
  for (const Case c : {Case{5, 5}, Case{30, 20}}) {
    TestIndex index;
    add_thread(index, "G", "g", 40);
    index.add_source({.path = "P.jsonl", .thread = "P", .parent = "G", .cutoff = c.parent_cutoff});
    add_thread(index, "P", "p", 40);
    index.add_source({.path = "C.jsonl", .thread = "C", .parent = "P", .cutoff = 20});
    add_thread(index, "C", "c", 1, 100);

    JsonValue window = read_ok(index, json(R"({"read":"c100","before":30,"after":0})"));
    EXPECT_EQ(window["lineage"], json(R"(["G","P","C"])"));
    int64_t last_g = -1, last_p = -1;
    for (const JsonValue& passage : window["passages"]) {
      if (passage["thread"] == "G") last_g = std::max<int64_t>(last_g, passage["ordinal"]);
      if (passage["thread"] == "P") last_p = std::max<int64_t>(last_p, passage["ordinal"]);
    }
    EXPECT_EQ(last_g, c.grandparent_limit - 1) << "parent cutoff " << c.parent_cutoff;
    EXPECT_EQ(last_p, 19) << "parent cutoff " << c.parent_cutoff;
  }
}

// A parent with no indexed source becomes the lineage root and is reported in missingParents. It
// adds no passages, so only C's passages are shown.
TEST(ReadWindowTest, MissingParentIsTheRootOfTheLineage) {
  TestIndex index;
  index.add_source({.path = "C.jsonl", .thread = "C", .parent = "ghost", .cutoff = 5});
  add_thread(index, "C", "c", 2);
  JsonValue window = read_ok(index, json(R"({"read":"c0"})"));
  EXPECT_EQ(window["lineage"], json(R"(["ghost","C"])"));
  EXPECT_EQ(window["missingParents"], json(R"(["ghost"])"));
  EXPECT_EQ(refs(window), (std::vector<std::string>{"c0", "c1"}));
}

// A thread that is its own parent and two threads that are each other's parent both fail with the
// cycle text.
TEST(ReadWindowTest, CycleOfParentsFails) {
  struct Case {
    const char* name;
    std::vector<TestSource> sources;
  };
  const Case cases[] = {
      {"own parent", {{.path = "A.jsonl", .thread = "A", .parent = "A", .cutoff = 5}}},
      {"two threads",
       {{.path = "A.jsonl", .thread = "A", .parent = "B", .cutoff = 5},
        {.path = "B.jsonl", .thread = "B", .parent = "A", .cutoff = 5}}},
  };
  for (const Case& c : cases) {
    TestIndex index;
    for (const TestSource& source : c.sources) index.add_source(source);
    add_thread(index, "A", "a", 2);
    auto window = read(index, json(R"({"read":"a1"})"));
    ASSERT_FALSE(window.ok()) << c.name;
    EXPECT_EQ(window.error(), "Cycle in inherited history") << c.name;
  }
}

// Without tools, t2 is not in the history, so the centre falls to a3, the first shown passage at
// or after ordinal 2. previous is u1, and next is null because t4 is hidden. t4 has no shown
// passage at or after it, so reading it fails unless tools is true; the value 1 does not count as
// true.
TEST(ReadWindowTest, ToolPassageIsHiddenUnlessToolsAreAsked) {
  TestIndex index;
  index.add_passage({.ref = "u1", .thread = "T", .ordinal = 1, .body = "run it"});
  index.add_passage({.ref = "t2", .thread = "T", .ordinal = 2, .kind = "tool", .body = "ls"});
  index.add_passage(
      {.ref = "a3", .thread = "T", .ordinal = 3, .kind = "assistant", .body = "done"});
  index.add_passage({.ref = "t4", .thread = "T", .ordinal = 4, .kind = "tool", .body = "rm"});

  JsonValue window = read_ok(index, json(R"({"read":"t2","before":0,"after":0})"));
  EXPECT_EQ(refs(window), std::vector<std::string>{"a3"});
  EXPECT_EQ(window["selected"], "t2");
  EXPECT_EQ(window["previous"], "u1");
  EXPECT_EQ(window["next"], nullptr);

  window = read_ok(index, json(R"({"read":"t2","before":0,"after":0,"tools":true})"));
  EXPECT_EQ(refs(window), std::vector<std::string>{"t2"});

  auto hidden = read(index, json(R"({"read":"t4","tools":1})"));
  ASSERT_FALSE(hidden.ok());
  EXPECT_EQ(hidden.error(), "Passage hidden; enable tool results");
  EXPECT_TRUE(read(index, json(R"({"read":"t4","tools":true})")).ok());
}

// f1:10 and f2:20 have the same body at ordinal 1, so f2:20 is dropped as a copy, and the centre
// falls back to f1:10, the first passage of that ordinal. f2:40 repeats the body at another
// ordinal and is kept, since copies are only looked for within one ordinal.
TEST(ReadWindowTest, CopiesInTwoFilesOfOneThreadShowOnce) {
  TestIndex index;
  index.add_passage({.ref = "f1:10",
                     .thread = "T",
                     .ordinal = 1,
                     .body = "same",
                     .path = "f1.jsonl",
                     .byte = 10});
  index.add_passage({.ref = "f2:20",
                     .thread = "T",
                     .ordinal = 1,
                     .body = "same",
                     .path = "f2.jsonl",
                     .byte = 20});
  index.add_passage({.ref = "f2:30",
                     .thread = "T",
                     .ordinal = 1,
                     .body = "other",
                     .path = "f2.jsonl",
                     .byte = 30});
  index.add_passage({.ref = "f2:40",
                     .thread = "T",
                     .ordinal = 2,
                     .body = "same",
                     .path = "f2.jsonl",
                     .byte = 40});

  JsonValue window = read_ok(index, json(R"({"read":"f2:20","before":0,"after":5})"));
  EXPECT_EQ(refs(window), (std::vector<std::string>{"f1:10", "f2:30", "f2:40"}));
  EXPECT_EQ(window["selected"], "f2:20");
}

// The whole history of a read, gathered as the plain statement per thread
// gives it (copies dropped, ties in byte offset taken in row order), and
// the window cut from it: what a read must answer however it walks.
struct WholeHistoryWindow {
  // An empty error means the read is expected to succeed.
  std::vector<std::string> refs = {};
  JsonValue previous = nullptr, next = nullptr;
  std::string error = {};
};

// Builds the expected window without walking ordinal by ordinal. It prepends each parent, limiting
// it by the smaller of its cutoff and its child's limit, reads each thread whole, drops repeats of
// a (thread, ordinal, fingerprint) key, and then cuts the window by index. It has no cycle check,
// so it must only be given acyclic lineages.
WholeHistoryWindow whole_history_window(TestIndex& index, const std::string& selected, bool tools,
                                        std::size_t before, std::size_t after) {
  common::Database& db = index.db();
  auto query_row = [&](const std::string& sql, const std::string& key) {
    auto statement = db.prepare(sql);
    EXPECT_TRUE(statement.ok());
    EXPECT_TRUE(statement->bind_text(1, key).ok());
    auto stepped = statement->step();
    EXPECT_TRUE(stepped.ok());
    return *stepped ? std::optional(
                          std::make_pair(*statement->column_text(0), *statement->column_int64(1)))
                    : std::nullopt;
  };
  WholeHistoryWindow out;
  auto located = query_row("SELECT thread,ordinal FROM passages WHERE ref=?", selected);
  if (!located) return {.error = "Passage no longer indexed; search again"};
  std::vector<std::pair<std::string, int64_t>> lineage{{located->first, INT64_MAX}};
  while (auto parent =
             query_row("SELECT parent,cutoff FROM sources WHERE thread=? AND parent!='' LIMIT 1",
                       lineage.front().first)) {
    lineage.insert(lineage.begin(),
                   {parent->first, std::min(parent->second, lineage.front().second)});
  }
  struct Row {
    std::string ref, thread;
    int64_t ordinal;
  };
  std::vector<Row> history;
  std::set<std::tuple<std::string, int64_t, std::string>> keys;
  for (const auto& [thread, limit] : lineage) {
    auto statement = db.prepare(
        std::string("SELECT p.ref,p.ordinal,p.fingerprint FROM passages p JOIN sources s ON "
                    "s.path=p.path WHERE p.thread=? AND p.ordinal<? ") +
        (tools ? "" : "AND p.kind!='tool'") + " ORDER BY p.ordinal,p.byte,p.id");
    EXPECT_TRUE(statement.ok());
    EXPECT_TRUE(statement->bind_text(1, thread).ok());
    EXPECT_TRUE(statement->bind_int64(2, limit).ok());
    while (*statement->step()) {
      Row row{*statement->column_text(0), thread, *statement->column_int64(1)};
      if (keys.insert({thread, row.ordinal, *statement->column_text(2)}).second) {
        history.push_back(row);
      }
    }
  }
  // The centre is the selected ref itself if it is in the history. Otherwise it is the first
  // passage of the selected thread at or after the selected ordinal, the same fallback the read
  // uses.
  std::optional<std::size_t> centre;
  for (std::size_t i = 0; i < history.size() && !centre; ++i) {
    if (history[i].ref == selected) centre = i;
  }
  for (std::size_t i = 0; i < history.size() && !centre; ++i) {
    if (history[i].thread == located->first && history[i].ordinal >= located->second) centre = i;
  }
  if (!centre) return {.error = "Passage hidden; enable tool results"};
  // Clips the window at the history's ends. For example, with the centre at index 1 and before 2,
  // the window starts at 0 and previous is null.
  const std::size_t start = before > *centre ? 0 : *centre - before;
  const std::size_t end = std::min(*centre + after + 1, history.size());
  for (std::size_t i = start; i < end; ++i) out.refs.push_back(history[i].ref);
  out.previous = start > 0 ? JsonValue(history[start - 1].ref) : JsonValue(nullptr);
  out.next = end < history.size() ? JsonValue(history[end].ref) : JsonValue(nullptr);
  return out;
}

// Generated lineages (a root, a child, a grandchild, a thread whose parent
// was never indexed), each thread in one or two files with copies, ties in
// byte offset, tool passages and gaps in the ordinals: every read of every
// passage, with and without tools, against the window cut from the whole
// history.
TEST(ReadWindowTest, WindowIsCutFromTheWholeHistory) {
  // The fixed seed makes the generated index the same on every run.
  std::mt19937 random(7);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  TestIndex index;
  index.add_source({.path = "B.jsonl", .thread = "B", .parent = "A", .cutoff = 25});
  index.add_source({.path = "C.jsonl", .thread = "C", .parent = "B", .cutoff = 40});
  // D's parent is never indexed, so D's lineage has a missing root.
  index.add_source({.path = "D.jsonl", .thread = "D", .parent = "ghost", .cutoff = 9});
  std::vector<std::string> all_refs;
  for (const std::string thread : {"A", "B", "C", "D"}) {
    // Steps of 1 to 3 leave gaps in the ordinals.
    for (int ordinal = 0; ordinal < 50; ordinal += 1 + pick(3)) {
      // Each ordinal gets one to four rows. Their bodies come from two choices and their files
      // from two, so copies within an ordinal are common.
      for (int copy = pick(4); copy >= 0; --copy) {
        std::string ref = thread + std::to_string(all_refs.size());
        index.add_passage({.ref = ref,
                           .thread = thread,
                           .ordinal = ordinal,
                           .kind = pick(3) == 0 ? "tool" : "user",
                           .body = numbered("says ", pick(2)),
                           .path = thread + (pick(2) ? "-again.jsonl" : ".jsonl"),
                           .byte = ordinal * 10 + pick(2)});
        all_refs.push_back(std::move(ref));
      }
    }
  }
  struct Side {
    std::size_t before, after;
  };
  for (const std::string& ref : all_refs) {
    for (const bool tools : {false, true}) {
      for (const Side side : {Side{0, 0}, Side{2, 4}, Side{30, 30}}) {
        const std::string context = ref + (tools ? " tools " : " ") + std::to_string(side.before) +
                                    "/" + std::to_string(side.after);
        JsonValue command = {{"read", ref}, {"before", side.before}, {"after", side.after}};
        if (tools) command["tools"] = true;
        WholeHistoryWindow expected =
            whole_history_window(index, ref, tools, side.before, side.after);
        auto window = read(index, command);
        // Unknown and hidden refs must fail with exactly the model's text.
        if (!expected.error.empty()) {
          ASSERT_FALSE(window.ok()) << context;
          EXPECT_EQ(window.error(), expected.error) << context;
          continue;
        }
        ASSERT_TRUE(window.ok()) << context << ": " << window.error();
        EXPECT_EQ(refs(*window), expected.refs) << context;
        EXPECT_EQ((*window)["previous"], expected.previous) << context;
        EXPECT_EQ((*window)["next"], expected.next) << context;
      }
    }
  }
}

// An empty ref, a ref never indexed and a passage whose thread is NULL all read as no longer
// indexed.
TEST(ReadWindowTest, UnknownReferenceIsNoLongerIndexed) {
  TestIndex index;
  add_thread(index, "T", "p", 2);
  index.add_passage({.ref = "bad", .thread = "T", .ordinal = 5, .body = "x"});
  index.run("UPDATE passages SET thread=NULL WHERE ref='bad'");
  for (const char* command : {R"({"read":""})", R"({"read":"p9"})", R"({"read":"bad"})"}) {
    auto window = read(index, json(command));
    ASSERT_FALSE(window.ok()) << command;
    EXPECT_EQ(window.error(), "Passage no longer indexed; search again") << command;
  }
}

// Even with both sides 0, the read fetches p1 as the next neighbour. Finding where p1's ordinal
// ends means reading one row further, p2, so p2's bad line type fails the read.
TEST(ReadWindowTest, BadStoredColumnFailsTheCommand) {
  TestIndex index;
  add_thread(index, "T", "p", 3);
  index.run("UPDATE passages SET line='x' WHERE ref='p2'");
  auto window = read(index, json(R"({"read":"p0","before":0,"after":0})"));
  ASSERT_FALSE(window.ok());
  EXPECT_EQ(window.error(), "Invalid column type Text at index: 7, name: line");

  // The neighbour after the window is read too, and its body checked for its type.
  index.run("UPDATE passages SET line=1 WHERE ref='p2'");
  index.run("UPDATE passages SET body=NULL WHERE ref='p1'");
  window = read(index, json(R"({"read":"p0","before":0,"after":0})"));
  ASSERT_FALSE(window.ok());
  EXPECT_EQ(window.error(), "Invalid column type Null at index: 5, name: body");
}

}  // namespace
}  // namespace rollbook::history
