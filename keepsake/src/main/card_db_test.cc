// Opening the card database: the schema as stored, and reopening.
#include "keepsake/src/main/card_db.h"

#include <gtest/gtest.h>

#include <chrono>

#include "common/platform/platform.h"
#include "tests/support/child_process.h"
#include "tests/support/write_lock.h"

namespace keepsake {
namespace {

std::string stored_sql(common::Database& db, const char* name) {
  common::Result<common::Statement> query =
      db.prepare("SELECT sql FROM sqlite_master WHERE name=?1");
  EXPECT_TRUE(query.ok());
  EXPECT_TRUE(query->bind_text(1, name).ok());
  if (!query->step_row().ok()) return "";
  return *query->column_text(0);
}

TEST(CardDatabase, SchemaIsStoredAsWritten) {
  EXPECT_EQ(kSchemaSql.size(), 415u);
  test_support::TempDir dir;
  common::Result<common::Database> db = open_card_database(dir.sub("home"));
  ASSERT_TRUE(db.ok()) << db.error();
  EXPECT_EQ(stored_sql(*db, "profile_fields"),
            "CREATE TABLE profile_fields (\n"
            "        id TEXT PRIMARY KEY, category TEXT NOT NULL, label TEXT NOT NULL,\n"
            "        value TEXT NOT NULL, context TEXT NOT NULL, source TEXT NOT NULL,\n"
            "        updated_at INTEGER NOT NULL, archived_at INTEGER\n"
            "      )");
  EXPECT_EQ(stored_sql(*db, "profile_field_lookup"),
            "CREATE INDEX profile_field_lookup ON profile_fields(category,label,archived_at)");
}

// keepsake processes started together on a new data home: another one has
// made the card and holds its write lock to switch it to WAL. This start
// waits for it instead of failing.
TEST(CardDatabase, StartWaitsForAnotherProcessSwitchingTheNewCard) {
  test_support::TempDir dir;
  const std::string home = dir.sub("home");
  ASSERT_TRUE(common::create_directories(home).ok());
  test_support::HeldWriteLock other(card_database_path(home), std::chrono::milliseconds(150));
  common::Result<common::Database> db = open_card_database(home);
  ASSERT_TRUE(db.ok()) << db.error();
  EXPECT_EQ(test_support::journal_mode(card_database_path(home)), "wal");
}

}  // namespace
}  // namespace keepsake
