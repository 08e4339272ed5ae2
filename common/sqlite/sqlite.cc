// SQLite connections and statements with the programs' error texts.
#include "common/sqlite/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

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
      return SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;
    case OpenMode::kReadWriteCreate:
      break;
  }
  return SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
}

// The text of a failed prepare of `sql`: the engine's message, and where a
// generic error has a position, " in " the statement " at offset " N.
std::string prepare_error(sqlite3* db, int rc, std::string_view sql) {
  // The engine's message comes first. Open sets extended result codes, so `rc & 0xFF` masks an
  // extended code down to its primary SQLITE_ERROR. A negative offset means the engine knows no
  // position. Example: "SELEC 1" failing at offset 0 gives the message followed by " in SELEC 1 at
  // offset 0".
  std::string message = sqlite3_errmsg(db);
  int offset = sqlite3_error_offset(db);
  if ((rc & 0xFF) == SQLITE_ERROR && offset >= 0) {
    message += " in " + std::string(sql) + " at offset " + std::to_string(offset);
  }
  return message;
}

// The text of argument 0, or nullopt after reporting the lack of memory
// that kept SQLite from giving it. Not for a NULL argument.
std::optional<std::string_view> argument_text(sqlite3_context* context, sqlite3_value* argument) {
  // sqlite3_value_text gives null for a NULL value or when converting runs out of memory. Callers
  // exclude NULL first, so null here can only mean memory. The byte count is read after the text
  // so that it counts the converted bytes.
  const auto* data = reinterpret_cast<const char*>(sqlite3_value_text(argument));
  if (data == nullptr) {
    sqlite3_result_error_nomem(context);
    return std::nullopt;
  }
  return std::string_view(data, static_cast<std::size_t>(sqlite3_value_bytes(argument)));
}

// Reports an exception of a registered function to SQLite as the function's
// error: none may unwind through SQLite's frames.
void report_exception(sqlite3_context* context) {
  // Rethrows the exception in flight, so this must be called only from inside a catch handler.
  // Each kind of exception then maps to the matching SQLite result.
  try {
    throw;
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(context);
  } catch (const std::exception& failure) {
    sqlite3_result_error(context, failure.what(), -1);
  } catch (...) {
    sqlite3_result_error(context, "unknown failure in an SQL function", -1);
  }
}

// Calls the TextFunction kept as the user data of the SQL function.
void call_text_function(sqlite3_context* context, int, sqlite3_value** arguments) {
  // NULL is answered before argument_text, which would take the null text pointer of a NULL value
  // for a lack of memory.
  if (sqlite3_value_type(arguments[0]) == SQLITE_NULL) {
    sqlite3_result_null(context);
    return;
  }
  // The user data is the heap copy made by register_text_function; SQLite owns it until it calls
  // delete_text_function.
  const auto& function = *static_cast<Database::TextFunction*>(sqlite3_user_data(context));
  const std::optional<std::string_view> text = argument_text(context, arguments[0]);
  if (!text) return;
  try {
    const std::string result = function(*text);
    // SQLITE_TRANSIENT makes SQLite copy the bytes, because `result` is destroyed at the end of
    // this block.
    sqlite3_result_text64(context, result.data(), result.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } catch (...) {
    report_exception(context);
  }
}

void delete_text_function(void* function) { delete static_cast<Database::TextFunction*>(function); }

void call_text_predicate(sqlite3_context* context, int, sqlite3_value** arguments) {
  // Only stored text reaches the predicate. Integers, reals, blobs and NULL give 0 without being
  // converted, so 42 gives 0 even where the text "42" would pass.
  if (sqlite3_value_type(arguments[0]) != SQLITE_TEXT) {
    sqlite3_result_int(context, 0);
    return;
  }
  const auto& predicate = *static_cast<Database::TextPredicate*>(sqlite3_user_data(context));
  const std::optional<std::string_view> text = argument_text(context, arguments[0]);
  if (!text) return;
  try {
    // An exception thrown by the std::function becomes the SQL function's error instead of
    // unwinding through SQLite.
    sqlite3_result_int(context, predicate(*text) ? 1 : 0);
  } catch (...) {
    report_exception(context);
  }
}

void delete_text_predicate(void* predicate) {
  delete static_cast<Database::TextPredicate*>(predicate);
}

// The full-text extension interface of `db`, or nullptr.
fts5_api* fts5_interface(sqlite3* db) {
  // FTS5 answers "SELECT fts5(?1)" by writing its interface through a pointer bound with the type
  // "fts5_api_ptr". Without the module, prepare fails and `api` stays nullptr. Finalising a null
  // statement does nothing.
  fts5_api* api = nullptr;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &statement, nullptr) == SQLITE_OK) {
    sqlite3_bind_pointer(statement, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    (void)sqlite3_step(statement);
  }
  sqlite3_finalize(statement);
  return api;
}

}  // namespace

// Example: kNull at index 2 in column "title" gives "Invalid column type Null at index: 2, name:
// title".
std::string column_type_error(ColumnType type, int index, std::string_view name) {
  std::string text = "Invalid column type " + type_name(type) + " at index: ";
  text += std::to_string(index);
  text += ", name: ";
  text += name;
  return text;
}

// Matches only the exact lowercase names that typeof() returns; "INTEGER" gives kNull.
ColumnType column_type_named(std::string_view name) {
  if (name == "integer") return ColumnType::kInteger;
  if (name == "real") return ColumnType::kReal;
  if (name == "text") return ColumnType::kText;
  if (name == "blob") return ColumnType::kBlob;
  return ColumnType::kNull;
}

// ---- Database -----------------------------------------------------------------

namespace {

// Configures the library once, before its first use: no memory statistics,
// whose one process-wide mutex every allocation of every connection would
// otherwise take, so that connections on several threads do not queue there.
void configure_library() {
  static std::once_flag once;
  // call_once makes concurrent first opens wait for a single configuration. SQLITE_CONFIG is
  // accepted only before the library is initialised, which is why the config call comes before
  // sqlite3_initialize.
  std::call_once(once, [] {
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)sqlite3_initialize();
  });
}

}  // namespace

Result<Database> Database::open(const std::string& path, OpenMode mode) {
  if (!is_valid_utf8(path)) return fail("Invalid path: " + path);
  // Both open modes pass SQLITE_OPEN_NOMUTEX. That flag presumes a library built for
  // multi-threaded use, which sqlite3_threadsafe() reports as nonzero.
  if (sqlite3_threadsafe() == 0) {
    return fail("SQLite was compiled or configured for single-threaded use only");
  }
  configure_library();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, open_flags(mode) | SQLITE_OPEN_EXRESCODE, nullptr);
  if (rc != SQLITE_OK) {
    // `db` is null only when even the handle could not be allocated, and then only the generic
    // text for `rc` is available. Otherwise the handle must still be closed, and sqlite3_close on
    // null does nothing.
    std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    // Masking lets every extended CANTOPEN code add the path as well.
    if ((rc & 0xFF) == SQLITE_CANTOPEN) message += ": " + path;
    sqlite3_close(db);
    return fail(message);
  }
  sqlite3_extended_result_codes(db, 1);
  // From here the Database owns the handle, so a failed busy timeout returned by COMMON_TRY closes
  // it in the destructor.
  Database database(db);
  COMMON_TRY(database.set_busy_timeout(5000));
  return database;
}

// The moved-from object holds null, so its destructor and close() do nothing.
Database::Database(Database&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    // The connection already held is closed before the other's is taken; the self-move check keeps
    // a connection from closing itself.
    close();
    db_ = other.db_;
    other.db_ = nullptr;
  }
  return *this;
}

Database::~Database() { close(); }

void Database::close() {
  if (db_ != nullptr) {
    // sqlite3_close_v2 does not fail on statements or blobs that are still open; it defers the
    // real close until the last of them is finalised.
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
  // Passing the length means `sql` needs no terminator. A null tail pointer means text after the
  // first statement is ignored.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    // `stmt` is null after a failure; finalising null does nothing.
    sqlite3_finalize(stmt);
    return fail(prepare_error(db_, rc, sql));
  }
  return Statement(db_, stmt);
}

Status Database::execute_batch(std::string_view sql) {
  // `tail` walks through `sql`; each prepare compiles one statement and sets `next` just past it.
  const char* tail = sql.data();
  const char* end = sql.data() + sql.size();
  while (tail < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* next = nullptr;
    // The remainder is captured before preparing, so an error shows the failing statement onward.
    // Its offset is counted from `tail`, the start of that remainder.
    std::string_view remaining(tail, static_cast<std::size_t>(end - tail));
    int rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &stmt, &next);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return fail(prepare_error(db_, rc, remaining));
    }
    tail = next;
    // `tail` has already moved past the blank or comment text, so the loop still ends.
    if (stmt == nullptr) continue;  // only white space or a comment was left
    rc = sqlite3_step(stmt);
    // The message is taken before finalising so that it belongs to this step. A step giving a row
    // counts as done, and further rows are not read.
    std::string message = rc == SQLITE_ROW || rc == SQLITE_DONE ? "" : last_error_message();
    sqlite3_finalize(stmt);
    if (!message.empty()) return fail(message);
  }
  return {};
}

Status Database::switch_to_wal() {
  // The connection's busy timeout, 5000 ms as set by open, becomes the whole budget for retries.
  COMMON_ASSIGN_OR_RETURN(const int64_t timeout_ms, query_int64("PRAGMA busy_timeout"));
  COMMON_ASSIGN_OR_RETURN(Statement statement, prepare("PRAGMA journal_mode=WAL"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  constexpr std::chrono::milliseconds kLongestPause(16);
  // The pause doubles and then stays at 16 ms: 1, 2, 4, 8, 16, 16... The first five retries sleep
  // 31 ms in all.
  std::chrono::milliseconds pause(1);
  while (true) {
    Result<bool> stepped = statement.step();
    if (stepped.ok()) return {};
    // The connection's extended code is masked to its primary code, so any busy variant retries.
    // Any other error fails at once, as does a pause that would pass the deadline.
    if ((sqlite3_errcode(db_) & 0xFF) != SQLITE_BUSY ||
        std::chrono::steady_clock::now() + pause > deadline) {
      return fail(std::move(stepped).error());
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, kLongestPause);
    // A statement that failed must be reset before it can be stepped again.
    statement.reset();
  }
}

Status Database::register_text_function(const std::string& name, TextFunction function) {
  // SQLite calls delete_text_function on the copy when registering fails too.
  auto* copy = new TextFunction(function);
  // DETERMINISTIC lets the engine treat equal arguments as giving equal results. INNOCUOUS allows
  // the function in triggers and views when the schema is not trusted.
  const int rc = sqlite3_create_function_v2(
      db_, name.c_str(), 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, copy,
      call_text_function, nullptr, nullptr, delete_text_function);
  if (rc != SQLITE_OK) return fail(last_error_message());
  return {};
}

Status Database::register_text_predicate(const std::string& name, TextPredicate predicate) {
  // SQLite calls delete_text_predicate on the copy when registering fails too.
  auto* copy = new TextPredicate(std::move(predicate));
  const int rc =
      sqlite3_create_function_v2(db_, name.c_str(), 1, SQLITE_UTF8 | SQLITE_INNOCUOUS, copy,
                                 call_text_predicate, nullptr, nullptr, delete_text_predicate);
  if (rc != SQLITE_OK) return fail(last_error_message());
  return {};
}

Status Database::register_fts5_function(const std::string& name, Fts5Function function, void* data,
                                        void (*destroy)(void*)) {
  fts5_api* api = fts5_interface(db_);
  if (api == nullptr) {
    // Honours the header's promise that `destroy` runs when registering fails, here before FTS5
    // has seen `data`.
    if (destroy != nullptr) destroy(data);
    return fail("no fts5 interface on this connection");
  }
  // The full-text module keeps nothing of a registration that failed (out
  // of memory) and does not call `destroy` then.
  if (api->xCreateFunction(api, name.c_str(), data, function, destroy) != SQLITE_OK) {
    if (destroy != nullptr) destroy(data);
    return fail(last_error_message());
  }
  return {};
}

Result<int64_t> Database::query_int64(std::string_view sql,
                                      std::initializer_list<std::string_view> texts) {
  COMMON_ASSIGN_OR_RETURN(Statement statement, prepare(sql));
  int index = 1;
  // Texts bind to ?1, ?2 ... in order. Example: {"a","b"} binds "a" to ?1 and "b" to ?2. One text
  // more than the statement's parameters fails the bind.
  for (std::string_view text : texts) COMMON_TRY(statement.bind_text(index++, text));
  COMMON_TRY(statement.step_row());
  // Returns the column's Result as it is, so a non-integer first value fails with the column-kind
  // text.
  return statement.column_int64(0);
}

int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
// A nonzero result means no explicit transaction is open.
bool Database::is_autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

std::string Database::file_name() const {
  // The engine gives "" for an in-memory or temporary database and null when there is no such
  // schema; both come back as "".
  const char* name = sqlite3_db_filename(db_, "main");
  return name == nullptr ? std::string() : std::string(name);
}
std::string Database::last_error_message() const { return sqlite3_errmsg(db_); }

Result<Blob> Database::open_blob(const std::string& table, const std::string& column,
                                 int64_t rowid) {
  sqlite3_blob* blob = nullptr;
  // Flag 0 opens the handle read-only, always in the "main" schema.
  if (sqlite3_blob_open(db_, "main", table.c_str(), column.c_str(), rowid, 0, &blob) != SQLITE_OK) {
    std::string message = last_error_message();
    sqlite3_blob_close(blob);  // null after a failure; closing it is harmless
    return fail(message);
  }
  return Blob(db_, blob);
}

// ---- Blob -----------------------------------------------------------------------

namespace {

// The engine's message for the failed blob call that gave `rc`: the
// connection's own, unless the call left it to an earlier failure (a spent
// handle fails without a message of its own).
std::string blob_error(sqlite3* db, int rc) {
  // With extended codes on, a blob call that set the connection's error leaves its extended code
  // equal to `rc`. A mismatch means the message belongs to an earlier failure, so the generic text
  // for `rc` is used instead.
  return sqlite3_extended_errcode(db) == rc ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
}

}  // namespace

// Only `blob_` is cleared, since that is all the destructor closes; closing a null handle does
// nothing.
Blob::Blob(Blob&& other) noexcept : db_(other.db_), blob_(other.blob_) { other.blob_ = nullptr; }

Blob& Blob::operator=(Blob&& other) noexcept {
  if (this != &other) {
    sqlite3_blob_close(blob_);
    db_ = other.db_;
    blob_ = other.blob_;
    other.blob_ = nullptr;
  }
  return *this;
}

Blob::~Blob() { sqlite3_blob_close(blob_); }

int64_t Blob::size() const { return sqlite3_blob_bytes(blob_); }

Status Blob::read(int64_t offset, std::size_t count, char* out) {
  // A value holds at most INT_MAX bytes; a range past that is out of bounds
  // for the engine too, which then fails the read.
  const int n = count > static_cast<std::size_t>(INT_MAX) ? -1 : static_cast<int>(count);
  const int at = offset < 0 || offset > INT_MAX ? -1 : static_cast<int>(offset);
  const int rc = sqlite3_blob_read(blob_, out, n, at);
  if (rc != SQLITE_OK) return fail(blob_error(db_, rc));
  return {};
}

Status Blob::reopen(int64_t rowid) {
  const int rc = sqlite3_blob_reopen(blob_, rowid);
  if (rc != SQLITE_OK) return fail(blob_error(db_, rc));
  return {};
}

// ---- Statement ------------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) {
  // A null `stmt_` makes the moved-from destructor's finalize do nothing.
  other.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement already held is finalised before the other's is taken.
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
  // A default-constructed view has a null data pointer; substituting "" binds an empty text
  // instead of NULL.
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
    // Interior NULs, or a length that does not fit an int, fall back to binding by explicit
    // length. Example: "a\0b" has a NUL at 1, so all 3 bytes are bound.
    return bind_text_static(index, text);
  }
  // c_str() supplies the terminated buffer that the -1 length relies on.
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
  // Any result other than a row or done is a failure, described by the connection's message.
  return fail(sqlite3_errmsg(db_));
}

Status Statement::step_row() {
  COMMON_ASSIGN_OR_RETURN(const bool row, step());
  if (!row) return fail("Query returned no rows");
  return {};
}

Result<int64_t> Statement::execute() {
  while (true) {
    // Rows are skipped until done. The count comes from sqlite3_changes64, the connection's count
    // for its most recently completed change.
    COMMON_ASSIGN_OR_RETURN(const bool row, step());
    if (!row) return sqlite3_changes64(db_);
  }
}

// Describes a character cut short by the end, or the length of the maximal
// subpart of the ill-formed sequence, with its offset.
std::string text_conversion_error(int index, const Utf8Fault& fault) {
  // Example: a truncated fault at offset 5 in column 3 gives "Conversion error from type Text at
  // index: 3, incomplete utf-8 byte sequence from index 5".
  std::string text = "Conversion error from type Text at index: " + std::to_string(index) + ", ";
  if (fault.truncated) {
    return text + "incomplete utf-8 byte sequence from index " + std::to_string(fault.offset);
  }
  return text + "invalid utf-8 sequence of " + std::to_string(fault.length) + " bytes from index " +
         std::to_string(fault.offset);
}

std::string Statement::type_error(int index) const {
  // The error names the value's actual stored kind, read again at the time it fails.
  return column_type_error(column_type(index), index, column_name(index));
}

Result<std::string> Statement::column_text(int index) const {
  Result<std::string_view> text = column_text_view(index);
  if (!text.ok()) return fail(std::move(text).error());
  return std::string(*text);
}

Result<std::string_view> Statement::column_text_view(int index) const {
  // The kind is checked first because sqlite3_column_text would convert a number to text silently.
  if (column_type(index) != ColumnType::kText) return fail(type_error(index));
  const char* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  // The pointer is taken before the byte count, the order the engine requires. A null pointer, as
  // for an empty value, becomes an empty view.
  std::string_view text(data == nullptr ? "" : data,
                        static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
  // Every byte is checked, so a view is returned only for valid UTF-8.
  if (const std::optional<Utf8Fault> fault = first_utf8_fault(text)) {
    return fail(text_conversion_error(index, *fault));
  }
  return text;
}

Result<int64_t> Statement::column_int64(int index) const {
  // Strict: a stored real such as 3.0 fails here as well.
  if (column_type(index) != ColumnType::kInteger) return fail(type_error(index));
  return static_cast<int64_t>(sqlite3_column_int64(stmt_, index));
}

Result<double> Statement::column_double(int index) const {
  const ColumnType type = column_type(index);
  // An integer is accepted and converted to double by the engine.
  if (type != ColumnType::kReal && type != ColumnType::kInteger) return fail(type_error(index));
  return sqlite3_column_double(stmt_, index);
}

SqlValue Statement::column_value(int index) const {
  SqlValue value;
  value.type = column_type(index);
  switch (value.type) {
    case ColumnType::kInteger:
      value.integer = sqlite3_column_int64(stmt_, index);
      break;
    case ColumnType::kReal:
      value.real = sqlite3_column_double(stmt_, index);
      break;
    case ColumnType::kText:
    case ColumnType::kBlob: {
      // Each kind is read through its own accessor so that text is not converted. The byte count
      // is taken after the pointer.
      const void* data = value.type == ColumnType::kText
                             ? static_cast<const void*>(sqlite3_column_text(stmt_, index))
                             : sqlite3_column_blob(stmt_, index);
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index));
      // A null pointer for an empty value leaves `bytes` empty.
      if (data != nullptr) value.bytes.assign(static_cast<const char*>(data), size);
      break;
    }
    case ColumnType::kNull:
      break;
  }
  return value;
}

ColumnType Statement::column_type(int index) const {
  // `default` covers SQLITE_NULL and any other code.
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
  // A null name, for example for an index out of range, becomes "".
  return name == nullptr ? "" : name;
}

// The error that sqlite3_reset repeats from the last step is ignored here; step() reports it.
void Statement::reset() { sqlite3_reset(stmt_); }

// ---- Values ---------------------------------------------------------------------

namespace {

// The engine's classes of values in their sort order.
int value_class(ColumnType type) {
  // The class numbers set the cross-kind order; integers and reals share one class so that they
  // compare by value.
  switch (type) {
    case ColumnType::kNull:
      return 0;
    case ColumnType::kInteger:
    case ColumnType::kReal:
      return 1;
    case ColumnType::kText:
      return 2;
    case ColumnType::kBlob:
      return 3;
  }
  return 0;
}

template <typename T>
int three_way(T a, T b) {
  // Uses only `<`, so any ordered type works. Example: three_way(2, 5) is -1.
  return a < b ? -1 : (b < a ? 1 : 0);
}

// An integer against a real, exactly (a cast of a large integer to double
// rounds).
int compare_integer_real(int64_t integer, double real) {
  if (std::isnan(real)) return 1;  // the engine takes NaN as NULL
  // -2^63 is exact as a double. A real below it is less than every int64, and one at 2^63 or above
  // is greater than every int64.
  if (real < -9223372036854775808.0) return 1;
  if (real >= 9223372036854775808.0) return -1;
  // Within range, truncation makes the cast exact. Whole parts are compared first and the fraction
  // breaks ties. Example: 3 against 3.5 gives -1, and -3 against -3.5 gives 1.
  const double truncated = std::trunc(real);
  const auto whole = static_cast<int64_t>(truncated);
  if (integer != whole) return three_way(integer, whole);
  return three_way(0.0, real - truncated);
}

}  // namespace

int compare_sql_values(const SqlValue& a, const SqlValue& b) {
  // Values of different classes are ordered by class alone, so NULL sorts before any number.
  const int classes = three_way(value_class(a.type), value_class(b.type));
  if (classes != 0) return classes;
  switch (value_class(a.type)) {
    case 0:
      return 0;
    case 1:
      if (a.type == ColumnType::kInteger && b.type == ColumnType::kInteger) {
        return three_way(a.integer, b.integer);
      }
      if (a.type == ColumnType::kReal && b.type == ColumnType::kReal) {
        return three_way(a.real, b.real);
      }
      if (a.type == ColumnType::kInteger) return compare_integer_real(a.integer, b.real);
      // The comparison is made from the integer's side and negated to give `a`'s order against
      // `b`.
      return -compare_integer_real(b.integer, a.real);
    default:
      // std::string::compare orders bytes as unsigned with a prefix first, and three_way reduces
      // its result to -1, 0 or 1.
      return three_way(a.bytes.compare(b.bytes), 0);
  }
}

}  // namespace common
