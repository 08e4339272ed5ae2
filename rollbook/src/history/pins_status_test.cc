// Pins and status over hand-made index rows. Pin times are set by hand
// where order matters, since the database stamps pins in whole seconds.
#include <gtest/gtest.h>

#include <string>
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

// Records a test failure when listing fails, but still returns a null value so the caller can go
// on comparing.
JsonValue pins_of(TestIndex& index) {
  auto pins = list_pins(index.db());
  EXPECT_TRUE(pins.ok()) << pins.error();
  return pins.ok() ? *pins : JsonValue();
}

// Returns the refs in list order, which is newest pin first.
std::vector<std::string> pinned_refs(TestIndex& index) {
  const JsonValue pins = pins_of(index);
  std::vector<std::string> out;
  for (const JsonValue& pin : pins["pins"]) out.push_back(pin["ref"].get<std::string>());
  return out;
}

// Pins `ref` and checks the reply. An ASSERT inside this void helper ends only the helper, not the
// test that calls it.
void pin(TestIndex& index, const std::string& ref) {
  auto pinned = pin_passage(index.db(), ref);
  ASSERT_TRUE(pinned.ok()) << pinned.error();
  EXPECT_EQ(*pinned, JsonValue({{"pinned", ref}}));
}

// Gives pins distinct added times, since pins made in one run would otherwise share the same whole
// second.
void set_added(TestIndex& index, const std::string& ref, int64_t added) {
  index.run("UPDATE pins SET added=?1 WHERE ref=?2", {std::to_string(added), ref});
}

TEST(PinsTest, PinRecordsTitleAndStamp) {
  TestIndex index;
  index.add_source({.path = "T.jsonl", .thread = "T", .title = "Fix the build"});
  index.add_passage({.ref = "abc:12", .thread = "T", .body = "x", .stamp = "2025-05-06T07:08:09Z"});
  // A fresh index lists no pins, as an empty array rather than a missing key.
  EXPECT_EQ(common::write_json(pins_of(index)), R"({"pins":[]})");
  pin(index, "abc:12");
  EXPECT_EQ(common::write_json(pins_of(index)),
            R"({"pins":[{"ref":"abc:12","timestamp":"2025-05-06T07:08:09Z",)"
            R"("title":"Fix the build"}]})");
}

// A and B are given added times 100 and 200, so B lists first. Pinning A again stamps it with the
// current time, which is far later than 200, so A moves ahead of B.
TEST(PinsTest, RepinningMovesAPinToTheFront) {
  TestIndex index;
  index.add_passage({.ref = "A", .thread = "T", .body = "a"});
  index.add_passage({.ref = "B", .thread = "T", .body = "b"});
  pin(index, "A");
  pin(index, "B");
  set_added(index, "A", 100);
  set_added(index, "B", 200);
  EXPECT_EQ(pinned_refs(index), (std::vector<std::string>{"B", "A"}));
  pin(index, "A");  // renewed now, long after 200
  EXPECT_EQ(pinned_refs(index), (std::vector<std::string>{"A", "B"}));
}

// Pins r0 to r30 with added times 1000 to 1030. Only the thirty newest are listed, so r0 (added
// 1000) drops out and the list runs from r30 down to r1.
TEST(PinsTest, ListsTheThirtyNewest) {
  TestIndex index;
  for (int i = 0; i < 31; ++i) {
    const std::string ref = numbered("r", i);
    index.add_passage({.ref = ref, .thread = "T", .body = ref});
    pin(index, ref);
    set_added(index, ref, 1000 + i);
  }
  std::vector<std::string> refs = pinned_refs(index);
  ASSERT_EQ(refs.size(), 30u);
  EXPECT_EQ(refs.front(), "r30");
  EXPECT_EQ(refs.back(), "r1");
}

// After the passage and its source are deleted, the pin still lists with its copied title and
// stamp. Pinning it again fails, because the lookup finds no passage, yet unpinning it still
// works.
TEST(PinsTest, PinOfAPurgedPassageStaysListed) {
  TestIndex index;
  index.add_source({.path = "T.jsonl", .thread = "T", .title = "Old talk"});
  index.add_passage({.ref = "gone", .thread = "T", .body = "x", .stamp = "s"});
  pin(index, "gone");
  index.run("DELETE FROM passages WHERE path='T.jsonl'");
  index.run("DELETE FROM sources WHERE path='T.jsonl'");

  EXPECT_EQ(common::write_json(pins_of(index)),
            R"({"pins":[{"ref":"gone","timestamp":"s","title":"Old talk"}]})");
  auto again = pin_passage(index.db(), "gone");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "Passage no longer indexed; search again");

  auto removed = unpin_passage(index.db(), "gone");
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_EQ(*removed, JsonValue({{"removed", "gone"}}));
  EXPECT_TRUE(pinned_refs(index).empty());
}

// A ref that was never indexed and a passage with a NULL stamp fail with the same text, and
// neither leaves a pin behind.
TEST(PinsTest, LookupFailuresAllReadAsNoLongerIndexed) {
  TestIndex index;
  index.add_passage({.ref = "nullstamp", .thread = "T", .body = "x"});
  index.run("UPDATE passages SET stamp=NULL WHERE ref='nullstamp'");
  for (const char* ref : {"never-indexed", "nullstamp"}) {
    auto pinned = pin_passage(index.db(), ref);
    ASSERT_FALSE(pinned.ok()) << ref;
    EXPECT_EQ(pinned.error(), "Passage no longer indexed; search again") << ref;
  }
  EXPECT_TRUE(pinned_refs(index).empty());
}

// Unpinning is idempotent: a missing pin is not an error.
TEST(PinsTest, UnpinningWhatWasNeverPinnedSucceeds) {
  TestIndex index;
  auto removed = unpin_passage(index.db(), "nothing:1");
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_EQ(common::write_json(*removed), R"({"removed":"nothing:1"})");
}

// The error names the column index and name of the first column that is not text.
TEST(PinsTest, BadStoredPinFailsTheList) {
  TestIndex index;
  index.run("INSERT INTO pins(ref,title,stamp,added) VALUES('r',NULL,'s',1)");
  auto pins = list_pins(index.db());
  ASSERT_FALSE(pins.ok());
  EXPECT_EQ(pins.error(), "Invalid column type Null at index: 1, name: title");
}

// With no sources or passages, kinds is an empty object and threads is 0, and the stats come back
// unchanged.
TEST(StatusTest, EmptyIndex) {
  TestIndex index;
  const JsonValue stats = json(R"({"files":0,"malformedLines":0,"passages":0,"updatedFiles":0})");
  auto status = index_status(index.db(), "/home/u/.codex", stats);
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(common::write_json(*status),
            R"({"kinds":{},"sourceHome":"/home/u/.codex","stats":{"files":0,)"
            R"("malformedLines":0,"passages":0,"updatedFiles":0},"threads":0})");
}

TEST(StatusTest, CountsThreadsAndPresentKinds) {
  TestIndex index;
  // Files without a thread id count once together, as the empty thread.
  index.add_source({.path = "a.jsonl", .thread = ""});
  index.add_source({.path = "b.jsonl", .thread = ""});
  index.add_source({.path = "c.jsonl", .thread = "T"});
  index.add_source({.path = "d.jsonl", .thread = "T"});
  index.add_passage({.ref = "1", .thread = "T", .kind = "user", .body = "q", .path = "c.jsonl"});
  index.add_passage(
      {.ref = "2", .thread = "T", .kind = "assistant", .body = "a", .path = "c.jsonl"});
  index.add_passage(
      {.ref = "3", .thread = "T", .kind = "assistant", .body = "b", .path = "d.jsonl"});
  auto status = index_status(index.db(), "", sample_stats());
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ((*status)["threads"], 2);
  EXPECT_EQ((*status)["kinds"], json(R"({"assistant":2,"user":1})"));
  EXPECT_EQ((*status)["stats"], sample_stats());
  EXPECT_EQ((*status)["sourceHome"], "");
}

// Each invalid home is shown with replacement marks. The last case is already valid and comes back
// unchanged. Writing each status as JSON must not throw.
TEST(StatusTest, SourceHomeThatIsNoValidUtf8) {
  TestIndex index;
  struct Case {
    std::string home;
    std::string shown;
  };
  const Case cases[] = {
      {"/h/\xFF"
       "x",
       "/h/\xEF\xBF\xBD"
       "x"},
      {"/h/\xE2\x82", "/h/\xEF\xBF\xBD"},                              // cut short: one mark
      {"/h/\xED\xA0\x80", "/h/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"/h/\xC3\xA9", "/h/\xC3\xA9"},
  };
  for (const Case& c : cases) {
    auto status = index_status(index.db(), c.home, sample_stats());
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ((*status)["sourceHome"], c.shown);
    EXPECT_NO_THROW(common::write_json(*status));
  }
}

}  // namespace
}  // namespace rollbook::history
