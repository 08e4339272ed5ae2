// Identifiers, the clock and reading rows that keepsake itself never wrote.
#include "keepsake/src/main/fields.h"

#include <gtest/gtest.h>

#include <limits>
#include <regex>

#include "keepsake/src/main/card_db.h"
#include "keepsake/src/main/clock.h"
#include "keepsake/src/main/field_id.h"

namespace keepsake {
namespace {

// Fixed bytes show the bit setting exactly: all zeros gain only the 4 and the 8, and all ones lose
// bits to give 4f and bf.
TEST(FieldId, SetsVersionAndVariantBits) {
  std::array<uint8_t, 16> zeros{};
  EXPECT_EQ(field_id_from_bytes(zeros), "00000000-0000-4000-8000-000000000000");
  std::array<uint8_t, 16> ones;
  ones.fill(0xff);
  EXPECT_EQ(field_id_from_bytes(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  std::array<uint8_t, 16> counting;
  // i * 17 gives 0x00, 0x11 through 0xff, so the forced digits stand out: byte 6, 0x66, becomes
  // 0x46, while byte 8, 0x88, keeps its value.
  for (int i = 0; i < 16; ++i) counting[i] = static_cast<uint8_t>(i * 17);
  EXPECT_EQ(field_id_from_bytes(counting), "00112233-4455-4677-8899-aabbccddeeff");
}

// Uses the real random source; the two ids could match only through a collision of their 122
// random bits.
TEST(FieldId, FreshIdentifiersAreVersionFourAndDiffer) {
  common::Result<std::string> first = new_field_id();
  common::Result<std::string> second = new_field_id();
  ASSERT_TRUE(first.ok() && second.ok());
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(*first, uuid)) << *first;
  EXPECT_TRUE(is_field_id_text(*first));
  EXPECT_NE(*first, *second);
}

TEST(Clock, MillisecondsSinceTheUnixEpoch) {
  constexpr uint64_t kEpoch = 116444736000000000ULL;
  struct Case {
    uint64_t intervals;
    int64_t millis;
  };
  // 9999 intervals are less than one millisecond (10000 intervals) and truncate to 0.
  const Case cases[] = {
      {kEpoch, 0},
      {kEpoch + 9999, 0},
      {kEpoch + 10000, 1},
      {kEpoch + 12345678, 1234},
      {kEpoch + 17000000000000000ULL, 1700000000000},
  };
  for (const Case& c : cases) {
    common::Result<int64_t> millis = millis_since_epoch(c.intervals);
    ASSERT_TRUE(millis.ok()) << c.intervals;
    EXPECT_EQ(*millis, c.millis) << c.intervals;
  }
  // One interval before the epoch is the smallest input that fails.
  common::Result<int64_t> before = millis_since_epoch(kEpoch - 1);
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error(), "second time provided was later than self");
}

TEST(Clock, VersionAfterNeverOverflows) {
  EXPECT_EQ(version_after(0), 1);
  // Negative versions are stepped like any other value; only the maximum is held.
  EXPECT_EQ(version_after(-5), -4);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(version_after(kMax), kMax);
}

// An in-memory database with only the schema batch, so tests can write rows with plain SQL.
class StoredRowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    common::Result<common::Database> db = common::Database::open(":memory:");
    ASSERT_TRUE(db.ok()) << db.error();
    db_.emplace(std::move(*db));
    ASSERT_TRUE(db_->execute_batch(kSchemaSql).ok());
  }

  // Stores a row through SQL that the tools would never write.
  void insert(const std::string& values) {
    common::Status done = db_->execute_batch("INSERT INTO profile_fields VALUES (" + values + ")");
    ASSERT_TRUE(done.ok()) << done.error();
  }

  // Empty until SetUp opens the database; each test gets a fresh one.
  std::optional<common::Database> db_;
};

// Kept with its SQL quotes so it can begin a VALUES list directly.
constexpr char kId[] = "'11111111-1111-4111-8111-111111111111'";

TEST_F(StoredRowTest, ReadsEveryColumnByPosition) {
  // An archived_at of 7 exercises the integer branch; the expected JSON lists the keys in sorted
  // order, not column order.
  insert(std::string(kId) + ",'email','Work','a@b.c','','me',5,7");
  common::mcp::ToolOutcome field = read_field(*db_, "11111111-1111-4111-8111-111111111111");
  ASSERT_TRUE(field.ok()) << field.error();
  EXPECT_EQ(
      common::write_json(*field),
      R"({"archivedAt":7,"category":"email","context":"","id":"11111111-1111-4111-8111-111111111111","label":"Work","source":"me","updatedAt":5,"value":"a@b.c"})");
}

TEST_F(StoredRowTest, WrongKindsNameTheColumn) {
  struct Case {
    const char* name;
    std::string values;
    std::string message_start;
  };
  // Each case breaks one column, and the expected text names that column's index and name.
  const Case cases[] = {
      {"RealVersion", ",'email','Work','v','','',1.5,NULL",
       "Invalid column type Real at index: 6, name: updated_at"},
      {"TextArchive", ",'email','Work','v','','',1,'x'",
       "Invalid column type Text at index: 7, name: archived_at"},
      {"BlobValue", ",'email','Work',x'00','','',1,NULL",
       "Invalid column type Blob at index: 3, name: value"},
      {"InvalidUtf8", ",'email',CAST(x'ff' AS TEXT),'v','','',1,NULL",
       "Conversion error from type Text at index: 2, "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is emptied on each round because every case reuses kId, which is the primary key.
    ASSERT_TRUE(db_->execute_batch("DELETE FROM profile_fields").ok());
    insert(kId + c.values);
    common::mcp::ToolOutcome field = read_field(*db_, "11111111-1111-4111-8111-111111111111");
    ASSERT_FALSE(field.ok());
    EXPECT_EQ(field.error().substr(0, c.message_start.size()), c.message_start) << field.error();
  }
}

// With the table dropped, prepare itself fails, and the engine's text begins the error.
TEST_F(StoredRowTest, DatabaseErrorsBecomeTheEnginesText) {
  ASSERT_TRUE(db_->execute_batch("DROP TABLE profile_fields").ok());
  common::mcp::ToolOutcome field = read_field(*db_, "11111111-1111-4111-8111-111111111111");
  ASSERT_FALSE(field.ok());
  // rfind at position 0 acts as a starts-with check.
  EXPECT_EQ(field.error().rfind("no such table: profile_fields", 0), 0u) << field.error();
}

}  // namespace
}  // namespace keepsake
