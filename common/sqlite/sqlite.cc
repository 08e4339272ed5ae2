// SQLite connections and statements with the programs' error texts.
#include "common/sqlite/sqlite.h"

#include <sqlite3.h>

#include <climits>
#include <cstring>

#include "common/text/text.h"

namespace common {
namespace {

std::string type_name(ColumnType type) {
  switch (type) {
    case ColumnType::kInteger:
      return "Integer";
    case ColumnType::kReal:
      return "Real";
    case ColumnType::kText:
      return "Text";
    case ColumnType::kBlob:
      return "Blob";
    case ColumnType::kNull:
      break;
  }
  return "Null";
}

int open_flags(OpenMode mode) {
  switch (mode) {
    case OpenMode::kReadOnly:
      return SQLITE_OPEN_READONLY;
    case OpenMode::kReadWriteCreate:
      break;
  }
  return SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
}

// Describes the first ill-formed UTF-8 sequence of `bytes`: a character cut
// short by the end, or the length of its maximal subpart, with its offset.
std::string describe_invalid_utf8(std::string_view bytes) {
  const std::optional<Utf8Fault> fault = first_utf8_fault(bytes);
  if (!fault) return "invalid utf-8";
  if (fault->truncated) {
    return "incomplete utf-8 byte sequence from index " + std::to_string(fault->offset);
  }
  return "invalid utf-8 sequence of " + std::to_string(fault->length) + " bytes from index " +
         std::to_string(fault->offset);
}

// The text of a failed prepare of `sql`: the engine's message, and where a
// generic error has a position, " in " the statement " at offset " N.
std::string prepare_error(sqlite3* db, int rc, std::string_view sql) {
  std::string message = sqlite3_errmsg(db);
  int offset = sqlite3_error_offset(db);
  if ((rc & 0xFF) == SQLITE_ERROR && offset >= 0) {
    message += " in " + std::string(sql) + " at offset " + std::to_string(offset);
  }
  return message;
}

// Calls the TextFunction kept as the user data of the SQL function.
void call_text_function(sqlite3_context* context, int, sqlite3_value** arguments) {
  if (sqlite3_value_type(arguments[0]) == SQLITE_NULL) {
    sqlite3_result_null(context);
    return;
  }
  const auto function = *static_cast<Database::TextFunction*>(sqlite3_user_data(context));
  const auto* data = reinterpret_cast<const char*>(sqlite3_value_text(arguments[0]));
  const auto size = static_cast<std::size_t>(sqlite3_value_bytes(arguments[0]));
  const std::string result = function(std::string_view(data, data == nullptr ? 0 : size));
  sqlite3_result_text64(context, result.data(), result.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void delete_text_function(void* function) { delete static_cast<Database::TextFunction*>(function); }

}  // namespace

// ---- Database -----------------------------------------------------------------

Result<Database> Database::open(const std::string& path, OpenMode mode) {
  if (!is_valid_utf8(path)) return fail("Invalid path: " + path);
  if (sqlite3_threadsafe() == 0) {
    return fail("SQLite was compiled or configured for single-threaded use only");
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, open_flags(mode) | SQLITE_OPEN_EXRESCODE, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if ((rc & 0xFF) == SQLITE_CANTOPEN) message += ": " + path;
    sqlite3_close(db);
    return fail(message);
  }
  sqlite3_extended_result_codes(db, 1);
  Database database(db);
  COMMON_TRY(database.set_busy_timeout(5000));
  return database;
}

Database::Database(Database&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    close();
    db_ = other.db_;
    other.db_ = nullptr;
  }
  return *this;
}

Database::~Database() { close(); }

void Database::close() {
  if (db_ != nullptr) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

Status Database::set_busy_timeout(int milliseconds) {
  if (sqlite3_busy_timeout(db_, milliseconds) != SQLITE_OK) return fail(last_error_message());
  return {};
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(prepare_error(db_, rc, sql));
  }
  return Statement(db_, stmt);
}

Status Database::execute_batch(std::string_view sql) {
  const char* tail = sql.data();
  const char* end = sql.data() + sql.size();
  while (tail < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* next = nullptr;
    std::string_view remaining(tail, static_cast<std::size_t>(end - tail));
    int rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &stmt, &next);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return fail(prepare_error(db_, rc, remaining));
    }
    tail = next;
    if (stmt == nullptr) continue;  // only white space or a comment was left
    rc = sqlite3_step(stmt);
    std::string message = rc == SQLITE_ROW || rc == SQLITE_DONE ? "" : last_error_message();
    sqlite3_finalize(stmt);
    if (!message.empty()) return fail(message);
  }
  return {};
}

Status Database::register_text_function(const std::string& name, TextFunction function) {
  // SQLite calls delete_text_function on the copy when registering fails too.
  auto* copy = new TextFunction(function);
  const int rc = sqlite3_create_function_v2(
      db_, name.c_str(), 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, copy,
      call_text_function, nullptr, nullptr, delete_text_function);
  if (rc != SQLITE_OK) return fail(last_error_message());
  return {};
}

Result<int64_t> Database::query_int64(std::string_view sql,
                                      std::initializer_list<std::string_view> texts) {
  COMMON_ASSIGN_OR_RETURN(Statement statement, prepare(sql));
  int index = 1;
  for (std::string_view text : texts) COMMON_TRY(statement.bind_text(index++, text));
  COMMON_TRY(statement.step_row());
  return statement.column_int64(0);
}

int64_t Database::changes() const { return sqlite3_changes64(db_); }
bool Database::is_autocommit() const { return sqlite3_get_autocommit(db_) != 0; }
std::string Database::last_error_message() const { return sqlite3_errmsg(db_); }

// ---- Statement ------------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) {
  other.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = other.stmt_;
    other.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

namespace {

// Binds `text` with SQLite's copy policy `destructor`. A null pointer would
// bind SQL NULL; an empty view is the empty text.
int bind_text_with(sqlite3_stmt* stmt, int index, std::string_view text,
                   sqlite3_destructor_type destructor) {
  const char* data = text.data() != nullptr ? text.data() : "";
  return sqlite3_bind_text64(stmt, index, data, text.size(), destructor, SQLITE_UTF8);
}

}  // namespace

Status Statement::bind_text(int index, std::string_view text) {
  if (bind_text_with(stmt_, index, text, SQLITE_TRANSIENT) != SQLITE_OK) {
    return fail(sqlite3_errmsg(db_));
  }
  return {};
}

Status Statement::bind_text_static(int index, std::string_view text) {
  if (bind_text_with(stmt_, index, text, SQLITE_STATIC) != SQLITE_OK) {
    return fail(sqlite3_errmsg(db_));
  }
  return {};
}

Status Statement::bind_string_static(int index, const std::string& text) {
  // A length of -1 tells SQLite that the text ends at its first NUL, and so
  // is terminated; only right when that NUL is the one after the end.
  if (text.size() > static_cast<std::size_t>(INT_MAX) ||
      std::memchr(text.data(), '\0', text.size()) != nullptr) {
    return bind_text_static(index, text);
  }
  if (sqlite3_bind_text(stmt_, index, text.c_str(), -1, SQLITE_STATIC) != SQLITE_OK) {
    return fail(sqlite3_errmsg(db_));
  }
  return {};
}

Status Statement::bind_int64(int index, int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return fail(sqlite3_errmsg(db_));
  return {};
}

Status Statement::bind_null(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return fail(sqlite3_errmsg(db_));
  return {};
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(sqlite3_errmsg(db_));
}

Status Statement::step_row() {
  COMMON_ASSIGN_OR_RETURN(const bool row, step());
  if (!row) return fail("Query returned no rows");
  return {};
}

Result<int64_t> Statement::execute() {
  while (true) {
    COMMON_ASSIGN_OR_RETURN(const bool row, step());
    if (!row) return sqlite3_changes64(db_);
  }
}

std::string Statement::type_error(int index) const {
  return "Invalid column type " + type_name(column_type(index)) +
         " at index: " + std::to_string(index) + ", name: " + column_name(index);
}

Result<std::string> Statement::column_text(int index) const {
  Result<std::string_view> text = column_text_view(index);
  if (!text.ok()) return fail(std::move(text).error());
  return std::string(*text);
}

Result<std::string_view> Statement::column_text_view(int index) const {
  if (column_type(index) != ColumnType::kText) return fail(type_error(index));
  const char* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  std::string_view text(data == nullptr ? "" : data,
                        static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
  if (!is_valid_utf8(text)) {
    return fail("Conversion error from type Text at index: " + std::to_string(index) + ", " +
                describe_invalid_utf8(text));
  }
  return text;
}

Result<int64_t> Statement::column_int64(int index) const {
  if (column_type(index) != ColumnType::kInteger) return fail(type_error(index));
  return static_cast<int64_t>(sqlite3_column_int64(stmt_, index));
}

ColumnType Statement::column_type(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER:
      return ColumnType::kInteger;
    case SQLITE_FLOAT:
      return ColumnType::kReal;
    case SQLITE_TEXT:
      return ColumnType::kText;
    case SQLITE_BLOB:
      return ColumnType::kBlob;
    default:
      return ColumnType::kNull;
  }
}

std::string Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name == nullptr ? "" : name;
}

void Statement::reset() { sqlite3_reset(stmt_); }

}  // namespace common
