// The index database's two batches and its row readers. The schema version
// is the only migration there is: an index of another version is reset and
// built again, while one of this version is taken as the schema batch made
// it. So what the batches create changes only together with the version,
// apart from what ensure_index_companions checks and makes again itself (the
// companion tables and the insert trigger's form), all derived from the rows.
#include "rollbook/src/history/index_db.h"

#include <iterator>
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

common::Status ensure_index_companions(common::Database& db) {
  COMMON_ASSIGN_OR_RETURN(const int64_t found, db.query_int64(kCompanionNames));
  if (found == kCompanionCount) return {};
  // Under the write lock, so two processes opening an older index at once
  // rebuild it one after the other; the second finds the work done.
  COMMON_TRY(db.execute_batch("BEGIN IMMEDIATE"));
  common::Status done;
  if (auto again = db.query_int64(kCompanionNames); !again.ok()) {
    done = common::fail(std::move(again).error());
  } else if (*again != kCompanionCount) {
    done = db.execute_batch(kRenewInsertTriggerSql);
    if (done.ok()) done = db.execute_batch(kRebuildCompanionsSql);
  }
  if (done.ok()) done = db.execute_batch("COMMIT");
  if (!done.ok() && !db.is_autocommit()) (void)db.execute_batch("ROLLBACK");
  return done;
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

Result<JsonValue> passage_row_object(const Statement& row) {
  return passage_row_object(row, [](std::string_view text) { return std::string(text); });
}

Result<JsonValue> passage_row_object(
    const Statement& row, const std::function<std::string(std::string_view)>& shape_text) {
  static constexpr struct {
    const char* key;
    bool integer;
  } kColumns[] = {
      {"ref", false},  {"thread", false}, {"title", false}, {"timestamp", false}, {"kind", false},
      {"text", false}, {"file", false},   {"line", true},   {"ordinal", true},    {"turn", false},
  };
  constexpr int kTextColumn = 5;
  JsonValue object = JsonValue::object();
  for (int index = 0; index < static_cast<int>(std::size(kColumns)); ++index) {
    const auto& column = kColumns[index];
    if (column.integer) {
      COMMON_ASSIGN_OR_RETURN(const int64_t value, row.column_int64(index));
      object[column.key] = value;
    } else if (index == kTextColumn) {
      COMMON_ASSIGN_OR_RETURN(const std::string_view value, row.column_text_view(index));
      object[column.key] = shape_text(value);
    } else {
      COMMON_ASSIGN_OR_RETURN(std::string value, row.column_text(index));
      object[column.key] = std::move(value);
    }
  }
  return object;
}

}  // namespace rollbook::history
