// An index (in memory, or in a file) with the real schema, filled row by row, so
// the commands' tests can set up exactly the sources and passages a case
// needs (odd ordinals, copies, cycles) without writing rollout files.
#ifndef TESTS_SUPPORT_TEST_INDEX_H_
#define TESTS_SUPPORT_TEST_INDEX_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json/json.h"
#include "common/sqlite/sqlite.h"
#include "rollbook/src/history/index_db.h"

namespace rollbook::history::testing {

struct TestSource {
  std::string path = {};
  std::string thread = {};
  std::string parent = {};
  int64_t cutoff = 0;
  std::string title = {};  // the thread id when empty
};

struct TestPassage {
  std::string ref = {};
  std::string thread = {};
  int64_t ordinal = 0;
  std::string kind = "user";
  std::string body = {};
  std::string stamp = "2025-01-01T00:00:00Z";
  std::string path = {};         // thread + ".jsonl" when empty
  std::string fingerprint = {};  // kind + "\n" + body when empty
  int64_t byte = 0;
  int64_t line = 1;
  std::string turn = {};
};

class TestIndex {
 public:
  TestIndex() : db_(open(":memory:")) {}
  // The same in the database file `path`.
  explicit TestIndex(const std::string& path) : db_(open(path)) {}

  common::Database& db() { return db_; }

  void add_source(const TestSource& source) {
    run("INSERT INTO sources(path,size,mtime,offset,line,thread,parent,cutoff,title,archived,"
        "checkpoint,turn) VALUES(?1,0,'0',0,0,?2,?3,?4,?5,0,'0000000000000000','')",
        {source.path, source.thread, source.parent, std::to_string(source.cutoff),
         source.title.empty() ? source.thread : source.title});
  }

  // Adds the passage; its file gets a sources row of its thread when it has
  // none yet.
  void add_passage(const TestPassage& passage) {
    const std::string path = passage.path.empty() ? passage.thread + ".jsonl" : passage.path;
    run("INSERT OR IGNORE INTO sources(path,size,mtime,offset,line,thread,parent,cutoff,title,"
        "archived,checkpoint,turn) VALUES(?1,0,'0',0,0,?2,'',0,?2,0,'0000000000000000','')",
        {path, passage.thread});
    run("INSERT INTO passages(ref,path,line,byte,ordinal,thread,turn,stamp,kind,item,body,"
        "fingerprint) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,'',?10,?11)",
        {passage.ref, path, std::to_string(passage.line), std::to_string(passage.byte),
         std::to_string(passage.ordinal), passage.thread, passage.turn, passage.stamp, passage.kind,
         passage.body,
         passage.fingerprint.empty() ? passage.kind + "\n" + passage.body : passage.fingerprint});
  }

  // Runs `sql` with `params` bound as text (SQLite converts them to integers
  // for INTEGER columns).
  void run(std::string_view sql, std::initializer_list<std::string> params = {}) {
    auto statement = db_.prepare(sql);
    ASSERT_TRUE(statement.ok()) << statement.error();
    int index = 1;
    for (const std::string& param : params) {
      ASSERT_TRUE(statement->bind_text(index++, param).ok());
    }
    auto stepped = statement->step();
    ASSERT_TRUE(stepped.ok()) << stepped.error();
  }

 private:
  static common::Database open(const std::string& path) {
    auto db = common::Database::open(path);
    EXPECT_TRUE(db.ok()) << db.error();
    auto schema = db->execute_batch(kIndexSchemaSql);
    EXPECT_TRUE(schema.ok()) << schema.error();
    auto companions = ensure_index_companions(*db);
    EXPECT_TRUE(companions.ok()) << companions.error();
    return std::move(*db);
  }

  common::Database db_;
};

// The refresh statistics the commands are handed and must return unchanged.
inline common::JsonValue sample_stats() {
  return common::JsonValue{
      {"files", 1}, {"malformedLines", 0}, {"passages", 2}, {"updatedFiles", 1}};
}

// `prefix` followed by `n` in decimal. (Built by appending: g++ 12 at -O3
// warns falsely about "literal" + std::to_string(n).)
inline std::string numbered(std::string_view prefix, int64_t n) {
  std::string out(prefix);
  out += std::to_string(n);
  return out;
}

inline common::JsonValue json(std::string_view text) {
  auto parsed = common::parse_json(text);
  EXPECT_TRUE(parsed.ok()) << parsed.error();
  return parsed.ok() ? *parsed : common::JsonValue();
}

}  // namespace rollbook::history::testing

#endif  // TESTS_SUPPORT_TEST_INDEX_H_
