// The index database's two batches and its row readers. The schema version
// is the only migration there is: an index of another version is reset and
// built again, while one of this version is taken as the schema batch made
// it. So what the batches create changes only together with the version,
// apart from what ensure_index_companions checks and makes again itself (the
// companion tables and the insert trigger's form), all derived from the rows.
#include "rollbook/src/history/index_db.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>
#include <utility>

#include "rollbook/src/history/limits.h"

namespace rollbook::history {

using common::JsonValue;
using common::Result;
using common::Statement;

namespace {

constexpr std::string_view kResetBatch =
    "DROP TRIGGER IF EXISTS passage_ai; DROP TRIGGER IF EXISTS passage_ad; "
    "DROP TABLE IF EXISTS search; DROP TABLE IF EXISTS passages; "
    "DROP TABLE IF EXISTS sources; PRAGMA user_version=3;";

// True when `batch` ends with "PRAGMA user_version=" and `version`'s digits.
constexpr bool ends_setting_version(std::string_view batch, int64_t version) {
  if (version < 0 || !batch.ends_with(';')) return false;
  batch.remove_suffix(1);
  do {
    if (batch.empty() || batch.back() != static_cast<char>('0' + version % 10)) return false;
    batch.remove_suffix(1);
    version /= 10;
  } while (version > 0);
  return batch.ends_with(" PRAGMA user_version=");
}
static_assert(ends_setting_version(kResetBatch, kIndexSchemaVersion),
              "the reset batch must leave the index at kIndexSchemaVersion");

}  // namespace

const std::string_view kIndexResetSql = kResetBatch;

const std::string_view kIndexSchemaSql =
    "PRAGMA journal_mode=WAL;\n"
    "      CREATE TABLE IF NOT EXISTS sources(path TEXT PRIMARY KEY,size INTEGER,mtime TEXT,"
    "offset INTEGER,line INTEGER,thread TEXT,parent TEXT,cutoff INTEGER,title TEXT,"
    "archived INTEGER,checkpoint TEXT,turn TEXT);\n"
    "      CREATE TABLE IF NOT EXISTS passages(id INTEGER PRIMARY KEY,ref TEXT UNIQUE,"
    "path TEXT,line INTEGER,byte INTEGER,ordinal INTEGER,thread TEXT,turn TEXT,stamp TEXT,"
    "kind TEXT,item TEXT,body TEXT,fingerprint TEXT);\n"
    "      CREATE TABLE IF NOT EXISTS pins(ref TEXT PRIMARY KEY,title TEXT,stamp TEXT,"
    "added INTEGER);\n"
    "      CREATE INDEX IF NOT EXISTS passage_source ON passages(path,ordinal);\n"
    "      CREATE INDEX IF NOT EXISTS passage_thread ON passages(thread,ordinal);\n"
    "      CREATE VIRTUAL TABLE IF NOT EXISTS search USING fts5(body,content='passages',"
    "content_rowid='id',tokenize='unicode61');\n"
    "      CREATE TRIGGER IF NOT EXISTS passage_ai AFTER INSERT ON passages WHEN new.body IS NULL "
    "OR length(CAST(new.body AS BLOB))<1048576 BEGIN "
    "INSERT INTO search(rowid,body) VALUES(new.id,new.body); END;\n"
    "      CREATE TRIGGER IF NOT EXISTS passage_ad AFTER DELETE ON passages BEGIN "
    "INSERT INTO search(search,rowid,body) VALUES('delete',old.id,old.body); END;";

namespace {

// The companions' names, the fingerprint column that passage_rank gained
// after it was first built, and the insert trigger in the form that leaves
// long bodies to the refresh (an older one would index them twice).
constexpr std::string_view kCompanionNames =
    "SELECT (SELECT count(*) FROM sqlite_master WHERE name IN ('passage_rank','passage_kinds',"
    "'passage_stamp','passage_rank_ai','passage_rank_ad','passage_rank_au'))+"
    "(SELECT count(*) FROM pragma_table_info('passage_rank') WHERE name='fingerprint')+"
    "(SELECT count(*) FROM sqlite_master WHERE type='trigger' AND name='passage_ai' AND "
    "sql LIKE '%WHEN new.body IS NULL OR length(CAST(new.body AS BLOB))<1048576 BEGIN%')";
constexpr int64_t kCompanionCount = 8;

static_assert(kLongBodyBytes == 1048576, "the insert trigger spells out kLongBodyBytes");

// kIndexSchemaSql's insert trigger, made again in its current form.
constexpr std::string_view kRenewInsertTriggerSql =
    "DROP TRIGGER IF EXISTS passage_ai; CREATE TRIGGER passage_ai AFTER INSERT ON passages WHEN "
    "new.body IS NULL OR length(CAST(new.body AS BLOB))<1048576 BEGIN "
    "INSERT INTO search(rowid,body) VALUES(new.id,new.body); END; ";

// Drops whatever part of the companions exists and builds them again from
// the passages, inside the caller's transaction.
constexpr std::string_view kRebuildCompanionsSql =
    "DROP TRIGGER IF EXISTS passage_rank_ai; DROP TRIGGER IF EXISTS passage_rank_ad; "
    "DROP TRIGGER IF EXISTS passage_rank_au; "
    "DROP TABLE IF EXISTS passage_rank; DROP TABLE IF EXISTS passage_kinds; "
    "CREATE TABLE passage_rank(id INTEGER PRIMARY KEY,agents INTEGER,kind TEXT,stamp TEXT,"
    "thread TEXT,path TEXT,fingerprint TEXT); "
    "CREATE TABLE passage_kinds(kind TEXT PRIMARY KEY,total INTEGER); "
    "CREATE INDEX IF NOT EXISTS passage_stamp ON passages(stamp); "
    "INSERT INTO passage_rank SELECT id,body LIKE '%# AGENTS.md instructions%',kind,stamp,thread,"
    "path,fingerprint FROM passages; "
    "INSERT INTO passage_kinds SELECT kind,count(*) FROM passages GROUP BY kind; "
    "CREATE TRIGGER passage_rank_ai AFTER INSERT ON passages BEGIN "
    "INSERT INTO passage_rank VALUES(new.id,new.body LIKE '%# AGENTS.md instructions%',new.kind,"
    "new.stamp,new.thread,new.path,new.fingerprint); "
    "INSERT INTO passage_kinds VALUES(new.kind,1) ON CONFLICT(kind) DO UPDATE SET total=total+1; "
    "END; "
    "CREATE TRIGGER passage_rank_ad AFTER DELETE ON passages BEGIN "
    "DELETE FROM passage_rank WHERE id=old.id; "
    "UPDATE passage_kinds SET total=total-1 WHERE kind=old.kind; "
    "END; "
    // Nothing of rollbook's updates a passage; this keeps the companions
    // true to a row that was changed by other means.
    "CREATE TRIGGER passage_rank_au AFTER UPDATE ON passages BEGIN "
    "DELETE FROM passage_rank WHERE id=old.id; "
    "INSERT OR REPLACE INTO passage_rank VALUES(new.id,"
    "new.body LIKE '%# AGENTS.md instructions%',new.kind,new.stamp,new.thread,new.path,"
    "new.fingerprint); "
    "UPDATE passage_kinds SET total=total-1 WHERE kind=old.kind; "
    "INSERT INTO passage_kinds VALUES(new.kind,1) ON CONFLICT(kind) DO UPDATE SET total=total+1; "
    "END;";

}  // namespace

namespace {

// Runs `work` in a write transaction when `check` (a query of one integer)
// does not give `wanted`: read first without the lock, and again once the
// lock is held, so that of two processes opening one index at once only the
// first does the work and the second finds it done. A failure rolls the work
// back whole. `before_lock`, when set, is called between the two readings.
common::Status once_under_write_lock(common::Database& db, std::string_view check, int64_t wanted,
                                     const std::function<common::Status()>& work,
                                     const std::function<void()>& before_lock = nullptr) {
  COMMON_ASSIGN_OR_RETURN(const int64_t found, db.query_int64(check));
  if (found == wanted) return {};
  if (before_lock) before_lock();
  COMMON_TRY(db.execute_batch("BEGIN IMMEDIATE"));
  common::Status done;
  if (auto again = db.query_int64(check); !again.ok()) {
    done = common::fail(std::move(again).error());
  } else if (*again != wanted) {
    done = work();
  }
  if (done.ok()) done = db.execute_batch("COMMIT");
  if (!done.ok() && !db.is_autocommit()) (void)db.execute_batch("ROLLBACK");
  return done;
}

}  // namespace

common::Status reset_other_version(common::Database& db, const std::function<void()>& before_lock) {
  return once_under_write_lock(
      db, "PRAGMA user_version", kIndexSchemaVersion,
      [&db] { return db.execute_batch(kIndexResetSql); }, before_lock);
}

common::Status ensure_index_companions(common::Database& db) {
  return once_under_write_lock(db, kCompanionNames, kCompanionCount, [&db]() -> common::Status {
    COMMON_TRY(db.execute_batch(kRenewInsertTriggerSql));
    return db.execute_batch(kRebuildCompanionsSql);
  });
}

std::string passage_query(std::string_view columns, std::string_view condition) {
  std::string sql = "SELECT ";
  sql += columns;
  sql += " FROM passages p JOIN sources s ON s.path=p.path WHERE ";
  sql += condition;
  return sql;
}

std::string passage_by_id_query() {
  std::string columns(kPassageColumns);
  columns += ",p.fingerprint";
  return passage_query(columns, "p.id=?");
}

std::string passage_by_id_typed_body_query() {
  std::string columns(kPassageColumns);
  const std::string_view body = "p.body,";
  columns.replace(columns.find(body), body.size(), "typeof(p.body) AS body,");
  columns += ",p.fingerprint";
  return passage_query(columns, "p.id=?");
}

common::Status step_passage_by_id(Statement& lookup, int64_t id) {
  lookup.reset();
  COMMON_TRY(lookup.bind_int64(1, id));
  return lookup.step_row();
}

Result<SourceRow> load_source_row(Statement& lookup, std::string_view key) {
  lookup.reset();
  COMMON_TRY(lookup.bind_text(1, key));
  COMMON_TRY(lookup.step_row());
  SourceRow row;
  COMMON_ASSIGN_OR_RETURN(row.size, lookup.column_int64(0));
  COMMON_ASSIGN_OR_RETURN(row.mtime, lookup.column_text(1));
  COMMON_ASSIGN_OR_RETURN(row.offset, lookup.column_int64(2));
  COMMON_ASSIGN_OR_RETURN(row.line, lookup.column_int64(3));
  COMMON_ASSIGN_OR_RETURN(row.thread, lookup.column_text(4));
  COMMON_ASSIGN_OR_RETURN(row.parent, lookup.column_text(5));
  COMMON_ASSIGN_OR_RETURN(row.cutoff, lookup.column_int64(6));
  COMMON_ASSIGN_OR_RETURN(row.checkpoint, lookup.column_text(7));
  COMMON_ASSIGN_OR_RETURN(row.turn, lookup.column_text(8));
  lookup.reset();
  return row;
}

Result<int64_t> count_passages(common::Database& db) {
  return db.query_int64("SELECT coalesce(sum(total),0) FROM passage_kinds");
}

namespace {

constexpr int kBodyColumn = 5;
// How much of a body the UTF-8 check reads at a time.
constexpr std::size_t kBodyBlockBytes = std::size_t{1} << 16;

// The length of the run of ASCII bytes that begins `bytes`, looked at eight
// bytes at a time: most bodies are mostly ASCII, and the byte-wise check
// would be most of the cost of reading a long one.
std::size_t ascii_prefix(std::string_view bytes) {
  constexpr uint64_t kHighBits = 0x8080808080808080u;
  std::size_t pos = 0;
  for (uint64_t word = 0; pos + sizeof word <= bytes.size(); pos += sizeof word) {
    std::memcpy(&word, bytes.data() + pos, sizeof word);
    if ((word & kHighBits) != 0) break;
  }
  while (pos < bytes.size() && static_cast<unsigned char>(bytes[pos]) < 0x80) ++pos;
  return pos;
}

// Checks the body that `bodies` is open on as the column rule checks a text
// column, a block at a time: the failure is the one that reading it whole
// as text at column 5 gives. A character cut by the end of a block is
// checked again with the next block.
common::Status check_body_utf8(PassageBodies& bodies) {
  std::string cut;  // the start of a character that the last block cut off
  for (std::size_t pos = 0; pos < bodies.size();) {
    COMMON_ASSIGN_OR_RETURN(const std::string_view block, bodies.read(pos, kBodyBlockBytes));
    const std::size_t base = pos - cut.size();
    pos += block.size();
    std::string_view bytes = block;
    if (!cut.empty()) bytes = cut.append(block);
    const std::size_t ascii = ascii_prefix(bytes);
    std::optional<common::Utf8Fault> fault = common::first_utf8_fault(bytes.substr(ascii));
    if (fault) fault->offset += ascii;
    if (!fault) {
      cut.clear();
      continue;
    }
    if (fault->truncated && pos < bodies.size()) {
      cut = std::string(bytes.substr(fault->offset));
      continue;
    }
    fault->offset += base;
    return common::fail(common::text_conversion_error(kBodyColumn, *fault));
  }
  return {};
}

// The passage object of the current row of `row`, with `text` from
// `body_text`, called when the columns before the body have been read.
Result<JsonValue> build_passage_object(const Statement& row,
                                       const std::function<Result<std::string>()>& body_text) {
  static constexpr struct {
    const char* key;
    bool integer;
  } kColumns[] = {
      {"ref", false},  {"thread", false}, {"title", false}, {"timestamp", false}, {"kind", false},
      {"text", false}, {"file", false},   {"line", true},   {"ordinal", true},    {"turn", false},
  };
  JsonValue object = JsonValue::object();
  for (int index = 0; index < static_cast<int>(std::size(kColumns)); ++index) {
    const auto& column = kColumns[index];
    if (column.integer) {
      COMMON_ASSIGN_OR_RETURN(const int64_t value, row.column_int64(index));
      object[column.key] = value;
    } else if (index == kBodyColumn) {
      COMMON_ASSIGN_OR_RETURN(std::string value, body_text());
      object[column.key] = std::move(value);
    } else {
      COMMON_ASSIGN_OR_RETURN(std::string value, row.column_text(index));
      object[column.key] = std::move(value);
    }
  }
  return object;
}

}  // namespace

common::Status PassageBodies::open(int64_t id) {
  block_.clear();
  block_offset_ = 0;
  size_ = 0;
  if (blob_) {
    if (common::Status moved = blob_->reopen(id); !moved.ok()) {
      blob_.reset();  // spent; the next passage opens a handle of its own
      return moved;
    }
  } else {
    COMMON_ASSIGN_OR_RETURN(common::Blob blob, db_.open_blob("passages", "body", id));
    blob_.emplace(std::move(blob));
  }
  size_ = static_cast<std::size_t>(blob_->size());
  return {};
}

Result<std::string_view> PassageBodies::read(std::size_t offset, std::size_t count) {
  count = std::min(count, size_ - offset);
  if (offset < block_offset_ || offset + count > block_offset_ + block_.size()) {
    block_.resize(count);
    block_offset_ = offset;
    if (const common::Status read = blob_->read(static_cast<int64_t>(offset), count, block_.data());
        !read.ok()) {
      block_.clear();
      return common::fail(read.error());
    }
  }
  return std::string_view(block_).substr(offset - block_offset_, count);
}

Result<JsonValue> passage_row_object(const Statement& row) {
  return passage_row_object(row, [](std::string_view text) { return std::string(text); });
}

Result<JsonValue> passage_row_object(
    const Statement& row, const std::function<std::string(std::string_view)>& shape_text) {
  return build_passage_object(row, [&]() -> Result<std::string> {
    COMMON_ASSIGN_OR_RETURN(const std::string_view body, row.column_text_view(kBodyColumn));
    return shape_text(body);
  });
}

Result<JsonValue> passage_row_object(
    const Statement& row, int64_t id, PassageBodies& bodies,
    const std::function<Result<std::string>(PassageBodies&)>& shape_body) {
  return build_passage_object(row, [&]() -> Result<std::string> {
    COMMON_ASSIGN_OR_RETURN(const std::string_view stored, row.column_text_view(kBodyColumn));
    if (stored != "text") {
      return common::fail(common::column_type_error(common::column_type_named(stored), kBodyColumn,
                                                    row.column_name(kBodyColumn)));
    }
    COMMON_TRY(bodies.open(id));
    COMMON_TRY(check_body_utf8(bodies));
    return shape_body(bodies);
  });
}

}  // namespace rollbook::history
