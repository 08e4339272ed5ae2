// The search's score against FTS5's own bm25, to the last bit.
#include "rollbook/src/history/search_score.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/sqlite/sqlite.h"

namespace rollbook::history {
namespace {

using common::Database;
using common::Result;
using common::Statement;

// The score with the size given equals bm25's to the last bit on every
// matching row, for single words, phrases, AND and OR, and for rows whose
// sizes take one, two and three bytes in the docsize blob (127, 128 and
// 16384 tokens).
TEST(SearchScoreTest, Bm25OfGivenSizeIsBm25) {
  Result<Database> opened = Database::open(":memory:");
  ASSERT_TRUE(opened.ok()) << opened.error();
  Database& db = *opened;
  ASSERT_TRUE(db.execute_batch("CREATE VIRTUAL TABLE t USING fts5(body);").ok());
  Result<Statement> insert = db.prepare("INSERT INTO t(body) VALUES(?1)");
  ASSERT_TRUE(insert.ok());
  auto add = [&insert](const std::string& body) {
    insert->reset();
    ASSERT_TRUE(insert->bind_text(1, body).ok());
    ASSERT_TRUE(insert->step().ok());
  };
  uint32_t state = 7;
  for (int row = 0; row < 300; ++row) {
    std::string body;
    const int words = 1 + static_cast<int>(state % 40);
    for (int w = 0; w < words; ++w) {
      state = state * 1664525u + 1013904223u;
      body += " w" + std::to_string((state >> 8) % (1 + (state >> 20) % 30));
    }
    add(body);
  }
  for (int tokens : {127, 128, 16384}) {
    std::string body = "sized w1";
    for (int i = 2; i < tokens; ++i) body += " filler";
    add(body);
  }
  ASSERT_EQ(*db.query_int64("SELECT count(*) FROM t WHERE t MATCH 'sized'"), 3);

  ASSERT_TRUE(register_bm25_of_given_size(db, "bm25_sized", std::nullopt).ok());
  struct Case {
    const char* match;
    std::vector<const char*> phrases;
  };
  const Case cases[] = {{"w1", {"w1"}},
                        {"w0", {"w0"}},
                        {"w2 w3", {"w2", "w3"}},
                        {"w4 OR w9 OR w17", {"w4", "w9", "w17"}},
                        {"\"w1 w2\"", {"\"w1 w2\""}},
                        {"w25", {"w25"}},
                        {"sized", {"sized"}},
                        {"filler OR w1", {"filler", "w1"}}};
  for (const Case& c : cases) {
    // The rows holding each phrase, counted apart, in place of bm25's own
    // count.
    std::vector<int64_t> phrase_rows;
    for (const char* phrase : c.phrases) {
      phrase_rows.push_back(*db.query_int64("SELECT count(*) FROM t WHERE t MATCH ?1", {phrase}));
    }
    ASSERT_TRUE(register_bm25_of_given_size(db, "bm25_counted", phrase_rows).ok());
    Result<Statement> scores = db.prepare(
        "SELECT bm25(t),bm25_sized(t,d.sz),bm25_counted(t,d.sz) FROM t LEFT JOIN t_docsize d "
        "ON d.id=t.rowid WHERE t MATCH ?1");
    ASSERT_TRUE(scores.ok()) << scores.error();
    ASSERT_TRUE(scores->bind_text(1, c.match).ok());
    int rows = 0;
    while (*scores->step()) {
      ++rows;
      ASSERT_EQ(*scores->column_double(0), *scores->column_double(1)) << c.match;
      ASSERT_EQ(*scores->column_double(0), *scores->column_double(2)) << c.match;
    }
    EXPECT_GT(rows, 0) << c.match;
  }
  // Counts for another number of phrases fail the statement.
  ASSERT_TRUE(register_bm25_of_given_size(db, "bm25_miscounted", std::vector<int64_t>{1, 2}).ok());
  Result<Statement> miscounted = db.prepare(
      "SELECT bm25_miscounted(t,d.sz) FROM t JOIN t_docsize d ON d.id=t.rowid WHERE t MATCH 'w1'");
  ASSERT_TRUE(miscounted.ok());
  EXPECT_FALSE(miscounted->step().ok());
  // A missing size fails the statement.
  Result<Statement> unsized = db.prepare("SELECT bm25_sized(t,NULL) FROM t WHERE t MATCH 'w1'");
  ASSERT_TRUE(unsized.ok());
  EXPECT_FALSE(unsized->step().ok());
}

}  // namespace
}  // namespace rollbook::history
