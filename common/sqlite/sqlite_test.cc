/*
 * Tests for the common SQLite wrapper, checking results and exact error texts carried in Result
 * and Status. Most tests run on the SqliteTest fixture's fresh file; the SqliteOpenTest cases open
 * their own files. They cover typed column reads that refuse other types, binding text with and
 * without a copy, UTF-8 checks when text is read, blob handles, query_int64, change counts,
 * ordering of copied values against ORDER BY, registered functions, and open failures.
 */
#include "common/sqlite/sqlite.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/write_lock.h"

namespace common {
namespace {

// Each test gets its own t.sqlite in a fresh temporary directory; db_ is optional because a
// Database exists only once open has succeeded, and SetUp stops the test with the open error
// otherwise.
class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<Database> db = Database::open(dir_.sub("t.sqlite"));
    ASSERT_TRUE(db.ok()) << db.error();
    // The Database is moved out of the Result; the Result is not used afterwards.
    db_.emplace(std::move(db).value());
  }
  // dir_ is declared before db_, so members are destroyed in reverse order and the connection
  // closes before the directory object goes away.
  test_support::TempDir dir_;
  std::optional<Database> db_;
};

TEST_F(SqliteTest, BatchAndColumnRule) {
  // Three rows of mixed kinds: text and integer, NULL and text, real and blob, so each reader
  // meets a value of another kind.
  ASSERT_TRUE(db_->execute_batch("PRAGMA journal_mode=WAL; CREATE TABLE t(a, b);"
                                 "INSERT INTO t VALUES('x', 7), (NULL, 'text'), (1.5, x'ff');")
                  .ok());
  Result<Statement> st = db_->prepare("SELECT a, b AS bee FROM t ORDER BY rowid");
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(*st->column_text(0), "x");
  EXPECT_EQ(*st->column_int64(1), 7);
  // The readers refuse a value of another kind instead of converting it; the message names the
  // kind, the index and the result column's name.
  EXPECT_EQ(st->column_int64(0).error(), "Invalid column type Text at index: 0, name: a");
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->column_text(0).error(), "Invalid column type Null at index: 0, name: a");
  // The name in the message is the alias from the SELECT, bee, not the table's column b.
  EXPECT_EQ(st->column_int64(1).error(), "Invalid column type Text at index: 1, name: bee");
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->column_text(0).error(), "Invalid column type Real at index: 0, name: a");
  EXPECT_EQ(st->column_text(1).error(), "Invalid column type Blob at index: 1, name: bee");
  // After the third row, step yields false rather than an error.
  EXPECT_FALSE(*st->step());
}

// While another connection keeps the write lock far longer, the switch to
// WAL gives up once the busy timeout is spent, with the engine's text, and
// the file keeps its journal mode.
TEST_F(SqliteTest, SwitchToWalGivesUpAfterTheBusyTimeout) {
  // With 0 ms the switch fails at once; with 50 ms it waits and then gives up, well inside the 20
  // s the other holder keeps the lock.
  for (const int timeout_ms : {0, 50}) {
    test_support::HeldWriteLock other(dir_.sub("t.sqlite"), std::chrono::seconds(20));
    ASSERT_TRUE(db_->set_busy_timeout(timeout_ms).ok());
    const Status switched = db_->switch_to_wal();
    // The lock is let go as soon as the attempt returns, so each round starts with no other
    // holder.
    other.release();
    ASSERT_FALSE(switched.ok()) << timeout_ms;
    EXPECT_EQ(switched.error(), "database is locked") << timeout_ms;
  }
  // Both failed attempts leave the file in the rollback journal mode it started with.
  EXPECT_EQ(test_support::journal_mode(dir_.sub("t.sqlite")), "delete");
}

// The kinds that typeof() names are the kinds the column readers see.
TEST_F(SqliteTest, TypeofNamesTheColumnType) {
  Result<Statement> st = db_->prepare(
      "SELECT v,typeof(v) FROM (SELECT 1 AS v UNION ALL SELECT 1.5 UNION ALL SELECT 'x' UNION ALL "
      "SELECT x'00' UNION ALL SELECT NULL)");
  ASSERT_TRUE(st.ok()) << st.error();
  int rows = 0;
  while (*st->step()) {
    ++rows;
    // column_type_named maps the name typeof() returned to a ColumnType, and this is compared with
    // what column_type reports for the same value, for all five kinds.
    EXPECT_EQ(column_type_named(*st->column_text(1)), st->column_type(0)) << *st->column_text(1);
  }
  EXPECT_EQ(rows, 5);
}

TEST_F(SqliteTest, EmptyViewBindsTheEmptyText) {
  Result<Statement> st = db_->prepare("SELECT typeof(?1), ?1 = ''");
  ASSERT_TRUE(st.ok());
  // A default string_view has a null data pointer; the bound value must still be the empty text,
  // not NULL, as typeof and the comparison with '' show.
  ASSERT_TRUE(st->bind_text(1, std::string_view()).ok());
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(*st->column_text(0), "text");
  EXPECT_EQ(*st->column_int64(1), 1);
}

// Text bound without a copy is stored as itself, the empty view included.
TEST_F(SqliteTest, StaticTextIsStoredAsBound) {
  ASSERT_TRUE(db_->execute_batch("CREATE TABLE t(a)").ok());
  Result<Statement> insert = db_->prepare("INSERT INTO t VALUES(?1)");
  ASSERT_TRUE(insert.ok());
  // bind_text_static takes no copy, so the loop's own string must stay alive through execute and
  // reset before the next iteration rebinds.
  for (std::string text : {std::string("caf\xC3\xA9 au lait"), std::string()}) {
    ASSERT_TRUE(insert->bind_text_static(1, text).ok());
    ASSERT_EQ(*insert->execute(), 1);
    insert->reset();
  }
  Result<Statement> st = db_->prepare("SELECT typeof(a), a FROM t ORDER BY rowid");
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(*st->column_text(1), "caf\xC3\xA9 au lait");
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(*st->column_text(0), "text");
  EXPECT_EQ(*st->column_text(1), "");
}

// A whole string bound without a copy is stored as itself, a NUL inside it
// and what follows included, and reads the same through a trigger.
TEST_F(SqliteTest, StaticStringIsStoredAsBound) {
  using namespace std::string_literals;
  // The trigger records, for each insert, the byte length of the new value, since length() of a
  // blob counts bytes, along with whether LIKE finds an x in it.
  ASSERT_TRUE(db_->execute_batch("CREATE TABLE t(a); CREATE TABLE seen(n, has_x); "
                                 "CREATE TRIGGER t_ai AFTER INSERT ON t BEGIN "
                                 "INSERT INTO seen VALUES(length(CAST(new.a AS BLOB)),"
                                 "new.a LIKE '%x%'); END;")
                  .ok());
  Result<Statement> insert = db_->prepare("INSERT INTO t VALUES(?1)");
  ASSERT_TRUE(insert.ok());
  // The cases are non-ASCII text, the empty string, a NUL in the middle, a lone NUL and a long
  // run, all built with ""s or a count so that the NULs stay in.
  const std::string texts[] = {"caf\xC3\xA9 x", ""s, "a\0x"s, "\0"s, std::string(100000, 'x')};
  for (const std::string& text : texts) {
    ASSERT_TRUE(insert->bind_string_static(1, text).ok());
    ASSERT_EQ(*insert->execute(), 1);
    insert->reset();
  }
  Result<Statement> st = db_->prepare(
      "SELECT typeof(a), a, n, has_x FROM t JOIN seen ON seen.rowid = t.rowid ORDER BY t.rowid");
  ASSERT_TRUE(st.ok());
  for (const std::string& text : texts) {
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(*st->column_text(0), "text");
    EXPECT_EQ(*st->column_text(1), text);
    // The stored byte length equals text.size(), so bytes after a NUL are kept; for "a\0x" both
    // are 3.
    EXPECT_EQ(*st->column_int64(2), static_cast<int64_t>(text.size()));
    // LIKE reads text as SQLite does everywhere: up to a NUL inside it.
    const std::string_view c_text = std::string_view(text).substr(0, text.find('\0'));
    // For "a\0x", c_text is "a", so LIKE gives 0 although an x is stored. For the 100000 x's there
    // is no NUL, find returns npos, and c_text is the whole string.
    EXPECT_EQ(*st->column_int64(3), c_text.find('x') != std::string_view::npos ? 1 : 0);
  }
  EXPECT_FALSE(*st->step());
}

TEST_F(SqliteTest, InvalidUtf8TextIsAConversionError) {
  ASSERT_TRUE(
      db_->execute_batch("CREATE TABLE t(a); INSERT INTO t VALUES(CAST(x'61ff' AS TEXT));").ok());
  Result<Statement> st = db_->prepare("SELECT a FROM t");
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->column_text(0).error(),
            "Conversion error from type Text at index: 0, invalid utf-8 sequence of 1 bytes from "
            "index 1");
  struct Case {
    const char* hex;
    const char* description;
  } cases[] = {
      {"61e282", "incomplete utf-8 byte sequence from index 1"},
      {"e28261", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"6161eda080", "invalid utf-8 sequence of 1 bytes from index 2"},
  };
  // Each message gives the byte index of the fault within the value, and either the length of the
  // bad sequence or, when the bytes run out mid-character, that it is incomplete.
  for (const Case& c : cases) {
    Result<Statement> cast =
        db_->prepare(std::string("SELECT CAST(x'") + c.hex + "' AS TEXT) AS a");
    ASSERT_TRUE(cast.ok());
    ASSERT_TRUE(*cast->step());
    EXPECT_EQ(cast->column_text(0).error(),
              std::string("Conversion error from type Text at index: 0, ") + c.description)
        << c.hex;
  }
}

// A blob handle reads a stored text or blob's bytes by position, as they
// are stored, and moves from row to row; it refuses other values and
// missing rows with the engine's message, and a failed move spends it.
TEST_F(SqliteTest, BlobReadsStoredBytesByPosition) {
  // Row 1 is 13 bytes of UTF-8, row 2 is text with bytes that are not UTF-8, row 3 is a blob, and
  // rows 4 and 5 are NULL and an integer.
  ASSERT_TRUE(db_->execute_batch("CREATE TABLE t(id INTEGER PRIMARY KEY, a);"
                                 "INSERT INTO t VALUES(1, 'caf\xC3\xA9 au lait'),"
                                 "(2, CAST(x'61ff00' AS TEXT)), (3, x'0001'), (4, NULL), (5, 7);")
                  .ok());
  Result<Blob> blob = db_->open_blob("t", "a", 1);
  ASSERT_TRUE(blob.ok()) << blob.error();
  EXPECT_EQ(blob->size(), 13);
  std::string bytes(6, '?');
  // Bytes 3 to 8 of row 1 are the two bytes of the accented letter, a space, "au" and a space.
  ASSERT_TRUE(blob->read(3, 6, bytes.data()).ok());
  EXPECT_EQ(bytes, "\xC3\xA9 au ");
  // Offset 10 plus 4 bytes runs past the 13-byte end, so the read is refused.
  EXPECT_EQ(blob->read(10, 4, bytes.data()).error(), "SQL logic error");

  // reopen moves the same handle to another row; size then gives that row's length.
  ASSERT_TRUE(blob->reopen(2).ok());
  EXPECT_EQ(blob->size(), 3);
  ASSERT_TRUE(blob->read(0, 3, bytes.data()).ok());
  EXPECT_EQ(bytes.substr(0, 3), std::string("a\xFF\0", 3));  // unchecked, NUL kept
  ASSERT_TRUE(blob->reopen(3).ok());
  EXPECT_EQ(blob->size(), 2);
  EXPECT_EQ(blob->reopen(4).error(), "cannot open value of type null");
  // After the failed move to the NULL row, even a valid row can no longer be reached through this
  // handle.
  EXPECT_EQ(blob->reopen(1).error(), "query aborted");  // spent by the failure

  // Opening a blob on an integer, a missing rowid or a missing table each fails with the engine's
  // own text.
  EXPECT_EQ(db_->open_blob("t", "a", 5).error(), "cannot open value of type integer");
  EXPECT_EQ(db_->open_blob("t", "a", 9).error(), "no such rowid: 9");
  EXPECT_EQ(db_->open_blob("nope", "a", 1).error(), "no such table: main.nope");
}

TEST_F(SqliteTest, QueryInt64) {
  ASSERT_TRUE(db_->execute_batch("CREATE TABLE t(a, b); INSERT INTO t VALUES('x', 1), ('x', 2), "
                                 "('y', 'text');")
                  .ok());
  EXPECT_EQ(*db_->query_int64("SELECT count(*) FROM t"), 3);
  // The listed arguments are bound in order to ?1, ?2 and so on.
  EXPECT_EQ(*db_->query_int64("SELECT count(*) FROM t WHERE a=?1", {"x"}), 2);
  EXPECT_EQ(*db_->query_int64("SELECT max(b) FROM t WHERE a=?1 AND typeof(b)=?2", {"x", "integer"}),
            2);
  // No row is an error with its own text rather than a default value.
  EXPECT_EQ(db_->query_int64("SELECT b FROM t WHERE a=?1", {"z"}).error(),
            "Query returned no rows");
  // A text value gets the same mismatch message as column_int64.
  EXPECT_EQ(db_->query_int64("SELECT b FROM t WHERE a=?1", {"y"}).error(),
            "Invalid column type Text at index: 0, name: b");
  EXPECT_EQ(db_->query_int64("SELECT nope").error(),
            "no such column: nope in SELECT nope at offset 7");
}

TEST_F(SqliteTest, ExecuteCountsChangedRows) {
  ASSERT_TRUE(
      db_->execute_batch("CREATE TABLE t(a UNIQUE); INSERT INTO t VALUES(1), (2), (3);").ok());
  // With ?1 = 1, rows 2 and 3 become 12 and 13, so execute counts 2 changed rows and the UNIQUE
  // column sees no clash.
  Result<Statement> update = db_->prepare("UPDATE t SET a=a+10 WHERE a>?1");
  ASSERT_TRUE(update.ok());
  ASSERT_TRUE(update->bind_int64(1, 1).ok());
  EXPECT_EQ(*update->execute(), 2);
  Result<Statement> none = db_->prepare("DELETE FROM t WHERE a=99");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none->execute(), 0);
  Result<Statement> clash = db_->prepare("INSERT INTO t VALUES(1)");
  ASSERT_TRUE(clash.ok());
  // The constraint failure surfaces as execute's error text.
  EXPECT_EQ(clash->execute().error(), "UNIQUE constraint failed: t.a");
}

TEST_F(SqliteTest, ColumnTypes) {
  Result<Statement> st = db_->prepare("SELECT 1, 1.5, 'a', x'00', NULL");
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE(*st->step());
  const ColumnType expected[] = {ColumnType::kInteger, ColumnType::kReal, ColumnType::kText,
                                 ColumnType::kBlob, ColumnType::kNull};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(st->column_type(i), expected[i]) << i;
}

// Values copied out of rows sort as the engine's own ORDER BY sorts them:
// NULL, numbers across integer and real (large integers near reals too),
// texts by bytes with a prefix first, then blobs.
TEST_F(SqliteTest, CopiedValuesSortAsTheEngineSorts) {
  // The 26 values include the integer extremes beside reals of nearly the same size, zero and
  // negative zero, the empty text, a prefix pair, an uppercase letter, and blobs of different
  // lengths.
  ASSERT_TRUE(
      db_->execute_batch("CREATE TABLE v(x); INSERT INTO v VALUES(NULL),(2),(1.5),(-3),(-2.5),"
                         "(9223372036854775807),(9223372036854775807.0),(9223372036854775806),"
                         "(-9223372036854775808),(-9223372036854775808.0),(1e300),(-1e300),(2.0),"
                         "(''),('a'),('ab'),('b'),('é'),('B'),(x''),(x'00'),(x'ff'),(x'0001'),"
                         "(0),(-0.0),(0.5)")
          .ok());
  Result<Statement> st = db_->prepare("SELECT x FROM v ORDER BY x, rowid");
  ASSERT_TRUE(st.ok());
  std::vector<SqlValue> sorted;
  while (*st->step()) sorted.push_back(st->column_value(0));
  ASSERT_EQ(sorted.size(), 26u);
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    for (std::size_t j = 0; j < sorted.size(); ++j) {
      // Every ordered pair is checked. Equal values sit next to each other only because of the
      // rowid tie-break, so their positions say nothing and they are skipped.
      const int order = compare_sql_values(sorted[i], sorted[j]);
      // Equal values are neighbours in the engine's order; otherwise the
      // engine's order is the comparison's.
      if (order == 0) continue;
      EXPECT_EQ(order < 0, i < j) << i << " against " << j;
    }
  }
  // Values the engine takes as equal compare equal.
  EXPECT_EQ(compare_sql_values(sorted[0], sorted[0]), 0);
  auto equal_pair = [&](std::string_view sql) {
    Result<Statement> pair = db_->prepare(sql);
    EXPECT_TRUE(pair.ok() && *pair->step());
    return compare_sql_values(pair->column_value(0), pair->column_value(1));
  };
  EXPECT_EQ(equal_pair("SELECT 2, 2.0"), 0);
  EXPECT_EQ(equal_pair("SELECT 0, -0.0"), 0);
  EXPECT_EQ(equal_pair("SELECT 'ab', 'ab'"), 0);
  // As a double, 9223372036854775807.0 is 2^63, one more than the largest integer, so it sorts
  // above 9223372036854775806. A comparison that turned that integer into a double would get 2^63
  // for it too and call the pair equal.
  EXPECT_LT(equal_pair("SELECT 9223372036854775806, 9223372036854775807.0"), 0);
}

// Turns each byte 'a' into 'A' and wraps the result in angle brackets; bytes of 0x80 and above
// pass unchanged.
std::string shout(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = c == 'a' ? 'A' : c;
  return "<" + out + ">";
}

TEST_F(SqliteTest, RegisteredTextFunction) {
  // A NULL argument gives NULL, the integer 12 arrives as the text "12", and the empty text gives
  // "<>".
  ASSERT_TRUE(db_->register_text_function("shout", shout).ok());
  Result<Statement> st =
      db_->prepare("SELECT shout(?1), shout(NULL) IS NULL, shout(12), shout('')");
  ASSERT_TRUE(st.ok()) << st.error();
  ASSERT_TRUE(st->bind_text(1, "banana\xC3\x89").ok());
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(*st->column_text(0), "<bAnAnA\xC3\x89>");
  EXPECT_EQ(*st->column_int64(1), 1);
  EXPECT_EQ(*st->column_text(2), "<12>");
  EXPECT_EQ(*st->column_text(3), "<>");
  // Another connection to the same file does not know the function.
  Result<Database> other = Database::open(dir_.sub("t.sqlite"));
  ASSERT_TRUE(other.ok());
  // Registration belongs to one connection, so the second connection to the same file fails to
  // prepare the call.
  EXPECT_EQ(other->prepare("SELECT shout('a')").error(),
            "no such function: shout in SELECT shout('a') at offset 7");
  // SQLite refuses names over 255 bytes; the copy it was given is freed.
  EXPECT_FALSE(db_->register_text_function(std::string(256, 'f'), shout).ok());
}

TEST_F(SqliteTest, RegisteredTextPredicate) {
  // The predicate captures known by reference, so known must outlive every statement that calls
  // is_known.
  const std::string known = "known";
  ASSERT_TRUE(db_->register_text_predicate(
                     "is_known", [&known](std::string_view text) { return text == known; })
                  .ok());
  Result<Statement> st = db_->prepare(
      "SELECT is_known('known'), is_known('other'), is_known(NULL), is_known(CAST('known' AS "
      "BLOB)), is_known(12)");
  ASSERT_TRUE(st.ok()) << st.error();
  ASSERT_TRUE(*st->step());
  // Only the text 'known' gives 1; NULL, a blob with the same bytes, a non-matching text and an
  // integer all give 0.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(*st->column_int64(i), i == 0 ? 1 : 0) << i;
}

// An exception out of a registered function fails its statement with the
// exception's text instead of unwinding through the engine.
TEST_F(SqliteTest, RegisteredFunctionThatThrowsFailsItsStatement) {
  ASSERT_TRUE(db_->register_text_function("broken",
                                          [](std::string_view) -> std::string {
                                            throw std::runtime_error("broken function");
                                          })
                  .ok());
  ASSERT_TRUE(db_->register_text_predicate(
                     "broken_test",
                     [](std::string_view) -> bool { throw std::runtime_error("broken test"); })
                  .ok());
  for (const auto& [sql, text] : {std::pair{"SELECT broken('a')", "broken function"},
                                  std::pair{"SELECT broken_test('a')", "broken test"}}) {
    Result<Statement> st = db_->prepare(sql);
    ASSERT_TRUE(st.ok()) << st.error();
    // The throw happens while step runs the statement, so step, not prepare, reports the
    // exception's text.
    Result<bool> stepped = st->step();
    ASSERT_FALSE(stepped.ok()) << sql;
    EXPECT_EQ(stepped.error(), text) << sql;
  }
}

TEST_F(SqliteTest, ErrorTexts) {
  // Prepare errors append the SQL and the byte offset of the fault, here 0 for SELEC.
  EXPECT_EQ(db_->prepare("SELEC 1").error(), "near \"SELEC\": syntax error in SELEC 1 at offset 0");
  EXPECT_EQ(db_->prepare("SELECT nope FROM sqlite_master").error(),
            "no such column: nope in SELECT nope FROM sqlite_master at offset 7");
  Result<Statement> none = db_->prepare("SELECT 1 WHERE 0");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->step_row().error(), "Query returned no rows");
  // A batch stops at its first failure; what came before stays done.
  Status batch = db_->execute_batch("CREATE TABLE a(x); CREATE TABLE a(x); CREATE TABLE b(x);");
  EXPECT_EQ(batch.error(),
            "table a already exists in  CREATE TABLE a(x); CREATE TABLE b(x); at offset 14");
  // Table a, created before the failure, exists; b, after it, was never created.
  EXPECT_TRUE(db_->prepare("SELECT x FROM a").ok());
  EXPECT_FALSE(db_->prepare("SELECT x FROM b").ok());
}

TEST(SqliteOpenTest, ReadOnlyNeitherCreatesNorWrites) {
  test_support::TempDir dir;
  // A read-only open of a missing file fails rather than creating it.
  EXPECT_EQ(Database::open(dir.sub("new.sqlite"), OpenMode::kReadOnly).error(),
            "unable to open database file: " + dir.sub("new.sqlite"));
  {
    // This connection closes at the end of the block, before the file is opened again read-only.
    Result<Database> db = Database::open(dir.sub("t.sqlite"));
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->execute_batch("CREATE TABLE t(a); INSERT INTO t VALUES(1);").ok());
  }
  Result<Database> db = Database::open(dir.sub("t.sqlite"), OpenMode::kReadOnly);
  ASSERT_TRUE(db.ok()) << db.error();
  EXPECT_EQ(*db->query_int64("SELECT a FROM t"), 1);
  // Reads succeed on the read-only connection while a write is refused with the engine's text.
  EXPECT_EQ(db->execute_batch("INSERT INTO t VALUES(2)").error(),
            "attempt to write a readonly database");
}

TEST(SqliteOpenTest, OpenFailures) {
  test_support::TempDir dir;
  // A file in a directory that does not exist cannot be opened, and the message includes the full
  // path.
  EXPECT_EQ(Database::open(dir.sub("missing/x.sqlite")).error(),
            "unable to open database file: " + dir.sub("missing/x.sqlite"));
  EXPECT_EQ(Database::open(dir.sub("bad\xFF")).error(), "Invalid path: " + dir.sub("bad\xFF"));
  // 4096 bytes of 'x' is not a database, yet open succeeds; the fault appears only when the first
  // statement reads the file.
  test_support::write_file(dir.sub("not.sqlite"), std::string(4096, 'x'));
  Result<Database> db = Database::open(dir.sub("not.sqlite"));
  ASSERT_TRUE(db.ok());  // SQLite reads the header lazily
  EXPECT_EQ(db->execute_batch("PRAGMA user_version").error(), "file is not a database");
}

}  // namespace
}  // namespace common
