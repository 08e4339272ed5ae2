// The index database's format (the two batches and the schema version) and
// the small readers that turn its rows into records and JSON objects.
#ifndef ROLLBOOK_HISTORY_INDEX_DB_H_
#define ROLLBOOK_HISTORY_INDEX_DB_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/json.h"
#include "common/result.h"
#include "common/sqlite/sqlite.h"

namespace rollbook::history {

inline constexpr int64_t kIndexSchemaVersion = 3;

// Drops what a refresh can rebuild (keeps pins) and sets the version.
extern const std::string_view kIndexResetSql;
// Creates whatever table, index, full-text table or trigger is missing.
extern const std::string_view kIndexSchemaSql;

// Runs kIndexResetSql on an index whose version is not kIndexSchemaVersion,
// in one transaction under the write lock that reads the version again once
// it holds the lock: of two processes that open a new index at once, only
// the first resets it, and the second keeps what the first built meanwhile.
// A reset that fails leaves the version as it was, so the next open runs it
// again. `before_lock`, when set, is called between the first reading of the
// version and the lock, for tests that change the index at that moment.
common::Status reset_other_version(common::Database& db,
                                   const std::function<void()>& before_lock = nullptr);

// Companions of the passages table that keep reads cheap on a large index,
// all derived from passages and kept in step with it by triggers:
// `passage_rank` holds, per passage id, whether its body contains the
// phrase "# AGENTS.md instructions" (the database's LIKE, decided once when
// the passage is inserted) and copies of the kind, stamp, thread, path and
// fingerprint, so that ranking and grouping read neither bodies nor the
// passage rows, whose pages hold the bodies of most passages (the
// fingerprint is stored after the body);
// `passage_kinds` holds the number of passages of each
// kind; `passage_stamp` orders passages newest first for the recent list.
// Created after kIndexSchemaSql on every open; an index that lacks any of
// them, or whose passage_rank lacks a column (an older file, or one just
// reset), gets them all rebuilt from its
// passages in one transaction.
common::Status ensure_index_companions(common::Database& db);

// The first ten columns of every query that feeds passage_row_object, with
// `p` for passages and `s` for the sources row of the same path.
inline constexpr std::string_view kPassageColumns =
    "p.ref,p.thread,s.title,p.stamp,p.kind,p.body,p.path,p.line,p.ordinal,p.turn";
// Where the passage queries that read the fingerprint have it: right after
// the ten columns of kPassageColumns (or of their stand-ins).
inline constexpr int kFingerprintColumn = 10;

// "SELECT `columns` FROM passages p JOIN sources s ON s.path=p.path WHERE
// `condition`": a passage query, with `p` and `s` as kPassageColumns uses
// them. Both parts are the caller's SQL text, never outside input.
std::string passage_query(std::string_view columns, std::string_view condition);

// The passage query for one passage by row id (parameter 1): the columns of
// kPassageColumns, then the fingerprint at kFingerprintColumn.
std::string passage_by_id_query();

// The same with the body's type (typeof, named "body") in place of the body
// at column 5, for reading the body itself in place (PassageBodies): a step
// then loads no part of it.
std::string passage_by_id_typed_body_query();

// Steps `lookup`, a statement of passage_by_id_query or
// passage_by_id_typed_body_query, to the row of the passage with row id
// `id`; fails when there is none.
common::Status step_passage_by_id(common::Statement& lookup, int64_t id);

// The stored state of one rollout file.
struct SourceRow {
  int64_t size = 0;
  std::string mtime;
  int64_t offset = 0;
  int64_t line = 0;
  std::string thread;
  std::string parent;
  int64_t cutoff = 0;
  std::string checkpoint;
  std::string turn;
};

// The statement behind load_source_row; one parameter, the source key.
inline constexpr std::string_view kLoadSourceRowSql =
    "SELECT size,mtime,offset,line,thread,parent,cutoff,checkpoint,turn FROM sources WHERE path=?";

// The row of source key `key` through `lookup`, a statement prepared from
// kLoadSourceRowSql that the caller keeps for many keys (it is reset before
// and after use). A missing row, a column of the wrong type and a database
// error are all failures (callers treat them alike, as no row).
common::Result<SourceRow> load_source_row(common::Statement& lookup, std::string_view key);

// The number of rows in passages (read from passage_kinds).
common::Result<int64_t> count_passages(common::Database& db);

// A deferred transaction that only reads, so that a command's several
// statements see one state of the index; committed when it goes out of
// scope, after the statements made within it are gone.
class ReadTransaction {
 public:
  explicit ReadTransaction(common::Database& db) : db_(db) {}
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;
  ~ReadTransaction() {
    if (open_ && !db_.is_autocommit()) (void)db_.execute_batch("COMMIT");
  }

  common::Status begin() {
    COMMON_TRY(db_.execute_batch("BEGIN"));
    open_ = true;
    return {};
  }

  // The same holding the index's write lock (waiting for it as a refresh
  // does), so that no other process changes the index until the end: other
  // connections of this process then read the same state.
  common::Status begin_locked() {
    COMMON_TRY(db_.execute_batch("BEGIN IMMEDIATE"));
    open_ = true;
    return {};
  }

 private:
  common::Database& db_;
  bool open_ = false;
};

// The passage object (ref, thread, title, timestamp, kind, text, file, line,
// ordinal, turn) of the current row of a passage query, from columns 0 to 9
// as kPassageColumns names them. Texts are copied unchanged. Every column
// must hold the type it is read as (text, or an integer for line and
// ordinal); the first that does not fails the conversion with the
// statement's column-type text, which names the column's index.
common::Result<common::JsonValue> passage_row_object(const common::Statement& row);
// The same with `text` made by `shape_text` from the stored body, which it
// sees in place (a body can be hundreds of megabytes).
common::Result<common::JsonValue> passage_row_object(
    const common::Statement& row, const std::function<std::string(std::string_view)>& shape_text);

// Passage bodies read in place by position, through one blob handle moved
// from passage to passage, so that what reads a body a block at a time never
// holds a copy of the whole (a body can be hundreds of megabytes). The bytes
// of the last read stay at hand, so a short body is read from the database
// once however often it is read here. `db` must outlive it.
class PassageBodies {
 public:
  explicit PassageBodies(common::Database& db) : db_(db) {}

  // Moves to the body of the passage with row id `id`, which must be text
  // or a blob; fails with the engine's message.
  common::Status open(int64_t id);

  // The body's length in bytes.
  std::size_t size() const { return size_; }

  // The bytes from `offset` (at most size()) up to `offset` + `count` or the
  // end, all of them; the view lasts until the next read or open.
  common::Result<std::string_view> read(std::size_t offset, std::size_t count);

 private:
  common::Database& db_;
  std::optional<common::Blob> blob_;
  std::size_t size_ = 0;
  std::string block_;  // the bytes of the last read
  std::size_t block_offset_ = 0;
};

// passage_row_object of the current row of a passage_by_id_typed_body_query
// statement for the passage `id`, with `text` made by `shape_body` from its
// body, read in place through `bodies` (open on that body when shape_body
// runs). The columns are checked in the same order, with the same failure
// texts: the body's type at column 5, then all its bytes as UTF-8, a block
// at a time, before shape_body reads any of it.
common::Result<common::JsonValue> passage_row_object(
    const common::Statement& row, int64_t id, PassageBodies& bodies,
    const std::function<common::Result<std::string>(PassageBodies&)>& shape_body);

}  // namespace rollbook::history

#endif  // ROLLBOOK_HISTORY_INDEX_DB_H_
