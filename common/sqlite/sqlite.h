// A thin RAII layer over SQLite's C interface with the error texts both
// programs show: the engine's message; a failed prepare with a position as
// "message in SQL at offset N"; "Invalid column type Kind at index: i, name: n"
// for a stored value of the wrong kind; "Query returned no rows".
#ifndef COMMON_SQLITE_SQLITE_H_
#define COMMON_SQLITE_SQLITE_H_

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/text/text.h"

struct sqlite3;
struct sqlite3_blob;
struct sqlite3_stmt;
struct sqlite3_context;
struct sqlite3_value;
struct Fts5ExtensionApi;
struct Fts5Context;

namespace common {

// How Database::open opens its file.
enum class OpenMode {
  // The programs' own databases: read-write, create, URI file names, no
  // per-connection mutex (a connection is used by one thread at a time).
  kReadWriteCreate,
  // Another program's database, or a second reader of the programs' own:
  // read-only alone (no create, no URI names), no per-connection mutex.
  kReadOnly,
};

// The kind of a stored value, as SQLite keeps it.
enum class ColumnType { kInteger, kReal, kText, kBlob, kNull };

// A stored value of any kind, copied out of a row: to be kept after the row
// is gone and ordered as the engine orders it.
struct SqlValue {
  ColumnType type = ColumnType::kNull;
  int64_t integer = 0;  // kInteger
  double real = 0;      // kReal
  std::string bytes;    // kText and kBlob, unchecked
};

// The engine's order of two values under the BINARY collation: NULL first,
// then numbers by value, then texts and then blobs byte by byte (a prefix
// first). Negative, zero or positive as `a` sorts before, with or after `b`.
int compare_sql_values(const SqlValue& a, const SqlValue& b);

// The failure text of a stored value of kind `type` read as another kind,
// in column `index` named `name`: "Invalid column type " with the kind's
// name (Integer, Real, Text, Blob or Null), " at index: ", the index,
// ", name: " and the name.
std::string column_type_error(ColumnType type, int index, std::string_view name);

// The kind that SQL's typeof() names `name` ("integer", "real", "text",
// "blob" or "null"; any other name reads as kNull).
ColumnType column_type_named(std::string_view name);

// The failure of a column read as text, at column `index`, whose bytes hold
// the ill-formed UTF-8 `fault`: "Conversion error from type Text at index: "
// `index`, ", " and a description of the fault.
std::string text_conversion_error(int index, const Utf8Fault& fault);

class Blob;
class Statement;

// One connection. Move-only; the destructor closes it and ignores failures.
class Database {
 public:
  // Opens `path` in `mode` with extended result codes and sets a 5000 ms
  // busy timeout. Fails with "Invalid path: " + path for non-UTF-8 paths,
  // with "SQLite was compiled or configured for single-threaded use only"
  // for a library without thread safety, and with the engine's message
  // (plus ": " and the path when the file cannot be opened) otherwise.
  static Result<Database> open(const std::string& path, OpenMode mode = OpenMode::kReadWriteCreate);

  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  Status set_busy_timeout(int milliseconds);

  // Prepares the first statement of `sql`.
  Result<Statement> prepare(std::string_view sql);

  // Runs every statement of `sql` in turn, each prepared from the remaining
  // text and stepped once (a statement that yields a row counts as done).
  // The first failure ends the batch; statements before it stay done.
  Status execute_batch(std::string_view sql);

  // Puts the database in write-ahead-log mode (PRAGMA journal_mode=WAL),
  // which the file keeps; one already in it is left so at once, whatever
  // other connections hold. Leaving the default journal mode rewrites the
  // file's header, which SQLite refuses at once, without the busy timeout,
  // while another connection holds the write lock: another process making
  // the same switch, or writing before it. So a busy answer is tried again
  // after short pauses for as long as the connection's busy timeout, and
  // then fails with the engine's text.
  Status switch_to_wal();

  // The integer in the first column of the first row of `sql`, with `texts`
  // bound to ?1, ?2, ... in order: a count or a pragma's value. Fails with
  // "Query returned no rows" when there is no row, with the column-kind text
  // when the value is no integer, and with the engine's message otherwise.
  Result<int64_t> query_int64(std::string_view sql,
                              std::initializer_list<std::string_view> texts = {});

  // A one-argument SQL function from text to text, such as common::to_lower.
  using TextFunction = std::string (*)(std::string_view);

  // Registers `function` on this connection as the deterministic SQL
  // function `name` of one argument: NULL gives NULL, any other value is
  // passed as its text. Statements prepared afterwards may call it.
  Status register_text_function(const std::string& name, TextFunction function);

  // A test of a text, such as membership of a set loaded beforehand.
  using TextPredicate = std::function<bool(std::string_view)>;

  // Registers `predicate` on this connection as the SQL function `name` of
  // one argument, giving 1 for a stored text that passes it and 0 for any
  // other value (NULL included). The function is called on this
  // connection's thread only.
  Status register_text_predicate(const std::string& name, TextPredicate predicate);

  // A full-text auxiliary function as the FTS5 interface declares one.
  using Fts5Function = void (*)(const Fts5ExtensionApi*, Fts5Context*, sqlite3_context*, int,
                                sqlite3_value**);

  // Registers `function` on this connection as the full-text auxiliary
  // function `name`, with `data` as its user data. `destroy` (may be null)
  // is called on `data` when the function goes with the connection, and
  // also when registering fails.
  Status register_fts5_function(const std::string& name, Fts5Function function, void* data,
                                void (*destroy)(void*));

  // Opens the value in `column` of row `rowid` of `table` (in the main
  // database) for reading by position, without loading it. Fails with the
  // engine's message: no such row, or a value that is neither text nor blob.
  Result<Blob> open_blob(const std::string& table, const std::string& column, int64_t rowid);

  // The row id of the last row this connection inserted.
  int64_t last_insert_rowid() const;
  bool is_autocommit() const;

  // The file of the main database, or "" for an in-memory or temporary one.
  std::string file_name() const;

  // The engine's message for the last failed call on this connection.
  std::string last_error_message() const;

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  void close();
  sqlite3* db_ = nullptr;
};

// One prepared statement. Move-only; finalised by its destructor. The column
// readers are strict: text only from stored text that is valid UTF-8, an
// integer only from a stored integer; any other value fails with
// "Invalid column type Kind at index: i, name: n".
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters count from 1.
  Status bind_text(int index, std::string_view text);
  // The same without a copy: `text` must stay unchanged until the statement
  // is next bound there, reset with new bindings, or finalised, and must not
  // be read through the binding after it is gone (each step rebinds it).
  Status bind_text_static(int index, std::string_view text);
  // bind_text_static for a whole string, under the same rule. A string with
  // no NUL inside is bound as the NUL-terminated text it is, so that what
  // reads it as a C string (a trigger's function, the full-text tokenizer)
  // uses it in place: bound by length only, each such reader makes a
  // terminated copy of its own, which for a long body is one more copy each.
  Status bind_string_static(int index, const std::string& text);
  Status bind_int64(int index, int64_t value);
  Status bind_null(int index);

  // Steps once: true when a row is ready, false when the statement is done.
  Result<bool> step();

  // Steps once and fails with "Query returned no rows" when no row came.
  Status step_row();

  // Steps a changing statement to its end and gives the number of rows it
  // changed (inserted, updated or deleted), or the engine's message.
  Result<int64_t> execute();

  // Columns count from 0.
  Result<std::string> column_text(int index) const;
  // The same text without a copy: the view lasts until the next step,
  // reset or finalisation of the statement.
  Result<std::string_view> column_text_view(int index) const;
  Result<int64_t> column_int64(int index) const;
  // A stored real, or an integer as a real.
  Result<double> column_double(int index) const;
  // Any stored value as it is.
  SqlValue column_value(int index) const;
  ColumnType column_type(int index) const;
  std::string column_name(int index) const;

  // Makes the statement ready to step again; bindings stay.
  void reset();

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  std::string type_error(int index) const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// A read-only handle on one stored text or blob value, read in pieces by
// position (the engine's incremental blob I/O), so that a long value is never
// loaded whole. Text comes as its stored bytes, unchecked. It reads the state
// of the transaction it was opened in. Move-only; closed by its destructor;
// its connection must outlive it.
class Blob {
 public:
  Blob(Blob&& other) noexcept;
  Blob& operator=(Blob&& other) noexcept;
  Blob(const Blob&) = delete;
  Blob& operator=(const Blob&) = delete;
  ~Blob();

  // The value's length in bytes.
  int64_t size() const;

  // Reads the `count` bytes from `offset` into `out`, which must have room
  // for them; the range must lie within size(). Fails with the engine's
  // message (also when the row was changed since the handle was opened).
  Status read(int64_t offset, std::size_t count, char* out);

  // Moves the handle to the same column of row `rowid` of its table, as
  // Database::open_blob would open it, but without compiling its statement
  // again. A failure spends the handle: every later call fails.
  Status reopen(int64_t rowid);

 private:
  friend class Database;
  Blob(sqlite3* db, sqlite3_blob* blob) : db_(db), blob_(blob) {}
  sqlite3* db_ = nullptr;
  sqlite3_blob* blob_ = nullptr;
};

}  // namespace common

#endif  // COMMON_SQLITE_SQLITE_H_
