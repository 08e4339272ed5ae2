// A thin RAII layer over SQLite's C interface with the error texts both
// programs show: the engine's message; a failed prepare with a position as
// "message in SQL at offset N"; "Invalid column type Kind at index: i, name: n"
// for a stored value of the wrong kind; "Query returned no rows".
#ifndef COMMON_SQLITE_SQLITE_H_
#define COMMON_SQLITE_SQLITE_H_

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace common {

class Statement;

// One connection. Move-only; the destructor closes it and ignores failures.
class Database {
 public:
  // The flags of the programs' own databases: read-write, create, URI file
  // names, no per-connection mutex.
  static constexpr int kReadWriteCreate =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

  // Opens `path` with `flags` plus extended result codes and sets a 5000 ms
  // busy timeout. Fails with "Invalid path: " + path for non-UTF-8 paths,
  // with the single-threaded refusal for a library without thread safety,
  // and with the engine's message (plus ": " and the path when the file
  // cannot be opened) otherwise.
  static Result<Database> open(const std::string& path, int flags = kReadWriteCreate);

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

  int64_t changes() const;
  int64_t last_insert_rowid() const;
  bool is_autocommit() const;

  // The engine's message for the last failed call on this connection.
  std::string last_error_message() const;

  sqlite3* handle() const { return db_; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  void close();
  sqlite3* db_ = nullptr;
};

// One prepared statement. Move-only; finalised by its destructor. Column
// readers follow the column rule: a text column only from stored text that is
// valid UTF-8, an integer column only from a stored integer.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters count from 1.
  Status bind_text(int index, std::string_view text);
  Status bind_int64(int index, int64_t value);
  Status bind_null(int index);

  // Steps once: true when a row is ready, false when the statement is done.
  Result<bool> step();

  // Steps once and fails with "Query returned no rows" when no row came.
  Status step_row();

  // Columns count from 0.
  Result<std::string> column_text(int index) const;
  // The same text without a copy: the view lasts until the next step,
  // reset or finalisation of the statement.
  Result<std::string_view> column_text_view(int index) const;
  Result<int64_t> column_int64(int index) const;
  int column_type(int index) const;  // SQLITE_INTEGER, SQLITE_TEXT, ...
  std::string column_name(int index) const;

  // Makes the statement ready to step again; bindings stay unless cleared.
  void reset();
  void clear_bindings();

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  std::string type_error(int index) const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace common

#endif  // COMMON_SQLITE_SQLITE_H_
