// Tests of the index format and its row readers, on an in-memory index
// unless two connections share a file.
#include "rollbook/src/history/index_db.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tests/support/child_process.h"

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

// Two processes opening a new index at once: while one is between its
// reading of the version and the reset, the other resets the index, builds
// it and stores passages. The first reads the version again under the lock
// and drops nothing.
TEST(IndexBatches, AResetReadsTheVersionAgainUnderTheLock) {
  test_support::TempDir dir;
  const std::string file = dir.sub("index.sqlite");
  auto db = common::Database::open(file);
  ASSERT_TRUE(db.ok()) << db.error();
  const common::Status reset = reset_other_version(*db, [&] {
    auto other = common::Database::open(file);
    ASSERT_TRUE(other.ok()) << other.error();
    ASSERT_TRUE(reset_other_version(*other).ok());
    ASSERT_TRUE(other->execute_batch(kIndexSchemaSql).ok());
    ASSERT_TRUE(other->execute_batch(std::string(kSource) + kPassage).ok());
  });
  ASSERT_TRUE(reset.ok()) << reset.error();
  // A count, or the database's text when the table is gone.
  const auto count = [&db](const char* sql) {
    auto found = db->query_int64(sql);
    return found.ok() ? std::to_string(*found) : found.error();
  };
  EXPECT_EQ(count("PRAGMA user_version"), std::to_string(kIndexSchemaVersion));
  EXPECT_EQ(count("SELECT count(*) FROM passages"), "1");
  EXPECT_EQ(count("SELECT count(*) FROM search WHERE search MATCH 'hello'"), "1");
}

// A reset that fails part-way changes nothing, the version included, so
// the next open runs it again.
TEST(IndexBatches, AFailedResetLeavesTheIndexAsItWas) {
  auto db = common::Database::open(":memory:");
  ASSERT_TRUE(db.ok()) << db.error();
  ASSERT_TRUE(db->execute_batch(kIndexSchemaSql).ok());
  // The last table to drop is a view, which DROP TABLE refuses.
  ASSERT_TRUE(db->execute_batch("DROP TABLE sources; CREATE VIEW sources AS SELECT 1 AS path;"
                                "PRAGMA user_version=2;")
                  .ok());
  const common::Status reset = reset_other_version(*db);
  ASSERT_FALSE(reset.ok());
  EXPECT_EQ(reset.error(), "use DROP VIEW to delete view sources");
  EXPECT_TRUE(db->is_autocommit());
  EXPECT_EQ(*db->query_int64("PRAGMA user_version"), 2);
  EXPECT_EQ(*db->query_int64("SELECT count(*) FROM sqlite_master WHERE name IN "
                             "('passages','search','passage_ai','passage_ad')"),
            4);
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

// A body read in place, a block at a time, gives the object that reading it
// whole gives, and fails where that fails with the same text: a stored type
// other than text, and ill-formed UTF-8 wherever it lies against the blocks
// (a character cut by a block's end is whole in the next, or ill-formed, or
// cut by the body's end). The body is checked before the later columns.
// (The column's text affinity stores numbers as text.)
TEST_F(IndexDbTest, BodiesReadInPlaceAsWhole) {
  run(kSource);
  // 65535 letters: the first block's last byte, then the next block.
  const std::string a65535 = "replace(printf('%65535s',''),' ','a')";
  struct Case {
    const char* name;
    std::string body;  // an SQL expression
    std::string failure;
  };
  const Case cases[] = {
      {"short text", "'hello world'", ""},
      {"two-byte character across blocks", a65535 + "||char(233)||'b'", ""},
      {"four-byte character across blocks", a65535 + "||char(128512)", ""},
      {"bad byte in the second block", a65535 + "||'bcd'||CAST(x'ff' AS TEXT)||'e'",
       "Conversion error from type Text at index: 5, invalid utf-8 sequence of 1 bytes from index "
       "65538"},
      {"character cut by the block, bad after it", a65535 + "||CAST(x'e2' AS TEXT)||'a'",
       "Conversion error from type Text at index: 5, invalid utf-8 sequence of 1 bytes from index "
       "65535"},
      {"two bytes before the block end, bad after them",
       "substr(" + a65535 + ",2)||CAST(x'e282' AS TEXT)||'a'",
       "Conversion error from type Text at index: 5, invalid utf-8 sequence of 2 bytes from index "
       "65534"},
      {"character cut by the body's end", a65535 + "||CAST(x'e282' AS TEXT)",
       "Conversion error from type Text at index: 5, incomplete utf-8 byte sequence from index "
       "65535"},
      {"null", "NULL", "Invalid column type Null at index: 5, name: body"},
      {"blob", "x'68690a'", "Invalid column type Blob at index: 5, name: body"},
  };
  auto whole = db_->prepare(passage_by_id_query());
  auto typed = db_->prepare(passage_by_id_typed_body_query());
  ASSERT_TRUE(whole.ok() && typed.ok());
  PassageBodies bodies(*db_);
  const auto read_whole = [](PassageBodies& body) -> common::Result<std::string> {
    COMMON_ASSIGN_OR_RETURN(const std::string_view bytes, body.read(0, body.size()));
    return std::string(bytes);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool bad_line : {false, true}) {
      run("DELETE FROM passages;");
      ASSERT_TRUE(db_->execute_batch(
                         "INSERT INTO passages(ref,path,line,byte,ordinal,thread,turn,stamp,kind,"
                         "item,body,fingerprint) VALUES('abc:0','/h/a.jsonl'," +
                         std::string(bad_line ? "'one'" : "1") +
                         ",0,-3,'t1','turn-1','2025',"
                         "'user','m1'," +
                         c.body + ",'f');")
                      .ok());
      const int64_t id = db_->last_insert_rowid();
      ASSERT_TRUE(step_passage_by_id(*whole, id).ok());
      ASSERT_TRUE(step_passage_by_id(*typed, id).ok());
      const common::Result<common::JsonValue> expected = passage_row_object(*whole);
      const common::Result<common::JsonValue> object =
          passage_row_object(*typed, id, bodies, read_whole);
      const std::string failure = !c.failure.empty() || !bad_line
                                      ? c.failure
                                      : "Invalid column type Text at index: 7, name: line";
      if (failure.empty()) {
        ASSERT_TRUE(expected.ok()) << expected.error();
        ASSERT_TRUE(object.ok()) << object.error();
        EXPECT_EQ(common::write_json(*object), common::write_json(*expected));
      } else {
        ASSERT_FALSE(expected.ok());
        EXPECT_EQ(expected.error(), failure);
        ASSERT_FALSE(object.ok());
        EXPECT_EQ(object.error(), failure);
      }
    }
  }
}

}  // namespace
}  // namespace rollbook::history
