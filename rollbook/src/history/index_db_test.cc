// Tests of the index format and its row readers on an in-memory index.
#include "rollbook/src/history/index_db.h"

#include <gtest/gtest.h>

#include <string>

namespace rollbook::history {
namespace {

class IndexDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = common::Database::open(":memory:");
    ASSERT_TRUE(db.ok()) << db.error();
    db_.emplace(std::move(*db));
    ASSERT_TRUE(db_->execute_batch(kIndexResetSql).ok());
    ASSERT_TRUE(db_->execute_batch(kIndexSchemaSql).ok());
    ASSERT_TRUE(ensure_index_companions(*db_).ok());
  }
  void run(const char* sql) { ASSERT_TRUE(db_->execute_batch(sql).ok()) << sql; }
  int64_t matches(const char* word) {
    auto query = db_->prepare("SELECT count(*) FROM search WHERE search MATCH ?");
    EXPECT_TRUE(query->bind_text(1, word).ok());
    EXPECT_TRUE(query->step_row().ok());
    return *query->column_int64(0);
  }
  common::Result<common::JsonValue> first_passage_object() {
    auto query = db_->prepare(std::string("SELECT ") + std::string(kPassageColumns) +
                              " FROM passages p JOIN sources s ON s.path=p.path ORDER BY p.id");
    EXPECT_TRUE(query.ok()) << query.error();
    EXPECT_TRUE(*query->step());
    return passage_row_object(*query);
  }

  std::optional<common::Database> db_;
};

constexpr const char* kSource =
    "INSERT INTO sources VALUES('/h/a.jsonl',10,'SystemTime { intervals: 5 }',9,2,'t1','t0',4,"
    "'Title',0,'0123456789abcdef','turn-1');";
constexpr const char* kPassage =
    "INSERT INTO passages(ref,path,line,byte,ordinal,thread,turn,stamp,kind,item,body,fingerprint)"
    " VALUES('abc:0','/h/a.jsonl',1,0,-3,'t1','turn-1','2025','user','m1','hello world','f');";

TEST(IndexBatches, ResetLeavesTheCurrentVersion) {
  auto db = common::Database::open(":memory:");
  ASSERT_TRUE(db.ok()) << db.error();
  ASSERT_TRUE(db->execute_batch("PRAGMA user_version=7;").ok());
  ASSERT_TRUE(db->execute_batch(kIndexResetSql).ok());
  EXPECT_EQ(*db->query_int64("PRAGMA user_version"), kIndexSchemaVersion);
  EXPECT_EQ(kIndexSchemaVersion, 3);
  EXPECT_TRUE(kIndexSchemaSql.starts_with("PRAGMA journal_mode=WAL;\n      CREATE TABLE"));
}

TEST_F(IndexDbTest, TriggersKeepSearchInStep) {
  run(kSource);
  run(kPassage);
  EXPECT_EQ(matches("hello"), 1);
  run("DELETE FROM passages WHERE path='/h/a.jsonl';");
  EXPECT_EQ(matches("hello"), 0);
  auto count = count_passages(*db_);
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 0);
}

// An index whose insert trigger puts every body into the full-text table
// (as indexes once did) gets the trigger that leaves long bodies to the
// refresh, with its companions made again, on its next open.
TEST_F(IndexDbTest, AnOlderInsertTriggerIsRenewed) {
  run("DROP TRIGGER passage_ai; CREATE TRIGGER passage_ai AFTER INSERT ON passages BEGIN "
      "INSERT INTO search(rowid,body) VALUES(new.id,new.body); END;");
  run(kSource);
  run(kPassage);
  ASSERT_TRUE(ensure_index_companions(*db_).ok());
  EXPECT_EQ(*db_->query_int64("SELECT count(*) FROM sqlite_master WHERE name='passage_ai' AND "
                              "sql LIKE '%WHEN new.body IS NULL%'"),
            1);
  EXPECT_EQ(*db_->query_int64("SELECT count(*) FROM passage_rank"), 1);
  EXPECT_EQ(matches("hello"), 1);
  run("INSERT INTO passages(ref,path,body) VALUES('abc:1','/h/a.jsonl','hello again')");
  EXPECT_EQ(matches("hello"), 2);
}

TEST_F(IndexDbTest, SourceRows) {
  auto lookup = db_->prepare(kLoadSourceRowSql);
  ASSERT_TRUE(lookup.ok()) << lookup.error();
  auto missing = load_source_row(*lookup, "/h/a.jsonl");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Query returned no rows");

  run(kSource);
  auto row = load_source_row(*lookup, "/h/a.jsonl");
  ASSERT_TRUE(row.ok()) << row.error();
  EXPECT_EQ(row->size, 10);
  EXPECT_EQ(row->mtime, "SystemTime { intervals: 5 }");
  EXPECT_EQ(row->offset, 9);
  EXPECT_EQ(row->line, 2);
  EXPECT_EQ(row->thread, "t1");
  EXPECT_EQ(row->parent, "t0");
  EXPECT_EQ(row->cutoff, 4);
  EXPECT_EQ(row->checkpoint, "0123456789abcdef");
  EXPECT_EQ(row->turn, "turn-1");

  run("UPDATE sources SET offset='nine';");
  auto bad = load_source_row(*lookup, "/h/a.jsonl");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Invalid column type Text at index: 2, name: offset");
}

TEST_F(IndexDbTest, PassageObjects) {
  run(kSource);
  run(kPassage);
  auto object = first_passage_object();
  ASSERT_TRUE(object.ok()) << object.error();
  EXPECT_EQ(common::write_json(*object),
            R"({"file":"/h/a.jsonl","kind":"user","line":1,"ordinal":-3,"ref":"abc:0",)"
            R"("text":"hello world","thread":"t1","timestamp":"2025","title":"Title",)"
            R"("turn":"turn-1"})");

  run("UPDATE passages SET line='one';");
  auto bad = first_passage_object();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Invalid column type Text at index: 7, name: line");
}

}  // namespace
}  // namespace rollbook::history
