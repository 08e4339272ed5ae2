// The index refresh. A rollout can be gigabytes and a line many megabytes,
// and the refresh runs on the path of every search: files are streamed
// through one small buffer, each line is parsed once, and the statements used
// per file or line are prepared once per refresh.
#include "rollbook/src/history/refresh.h"

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/platform/platform.h"
#include "rollbook/src/history/discovery.h"
#include "rollbook/src/history/index_db.h"
#include "rollbook/src/history/record_reader.h"
#include "rollbook/src/history/titles.h"

namespace rollbook::history {

using common::Database;
using common::Result;
using common::Statement;
using common::Status;

namespace {

constexpr std::size_t kReadBufferSize = 8192;
constexpr std::size_t kLongLineBytes = 1 << 20;

// Complete lines of a file, through one fixed buffer. A line that fits the
// buffer is handed out in place; a longer one is gathered in `carry_`, so
// memory is bounded by the longest line, never by the file.
class LineReader {
 public:
  explicit LineReader(common::InputFile& file) : file_(file) {}

  // The next complete line, line feed included, or nullopt at the end of the
  // file. Bytes after the last line feed (a line Codex is still writing) are
  // never handed out. The view lasts until the next call.
  Result<std::optional<std::string_view>> next() {
    carry_.clear();
    for (;;) {
      if (begin_ == end_) {
        COMMON_ASSIGN_OR_RETURN(const std::size_t got, file_.read(buffer_, sizeof buffer_));
        if (got == 0) return std::optional<std::string_view>();
        begin_ = 0;
        end_ = got;
      }
      const char* start = buffer_ + begin_;
      const std::size_t available = end_ - begin_;
      const void* feed = std::memchr(start, '\n', available);
      if (feed == nullptr) {
        carry_.append(start, available);
        begin_ = end_;
        continue;
      }
      const std::size_t length = static_cast<const char*>(feed) - start + 1;
      begin_ += length;
      if (carry_.empty()) return std::optional<std::string_view>(std::string_view(start, length));
      carry_.append(start, length);
      return std::optional<std::string_view>(carry_);
    }
  }

  // Frees the room a very long line took once it has been read, so that it
  // is not held while that line's passage is written.
  void release_long_line() {
    if (carry_.capacity() > kLongLineBytes) std::string().swap(carry_);
  }

 private:
  common::InputFile& file_;
  char buffer_[kReadBufferSize];
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::string carry_;
};

Status bind_value(Statement& statement, int index, std::string_view text) {
  return statement.bind_text(index, text);
}
Status bind_value(Statement& statement, int index, int64_t number) {
  return statement.bind_int64(index, number);
}

// Binds `values` to parameters 1, 2, ... and steps `statement` to its end.
template <class... Values>
Status execute(Statement& statement, const Values&... values) {
  statement.reset();
  Status bound;
  int index = 0;
  ((bound = bound.ok() ? bind_value(statement, ++index, values) : bound), ...);
  if (!bound.ok()) return bound;
  for (;;) {
    auto row = statement.step();
    if (!row.ok()) {
      statement.reset();
      return common::fail(std::move(row).error());
    }
    if (!*row) break;
  }
  statement.reset();
  return {};
}

// Runs one statement that takes no parameters, such as "COMMIT".
Status execute_sql(Database& db, std::string_view sql) {
  COMMON_ASSIGN_OR_RETURN(Statement statement, db.prepare(sql));
  return execute(statement);
}

// The statements of one refresh, prepared once inside its transaction.
struct RefreshStatements {
  Statement lookup;
  Statement drop_passages;
  Statement drop_source;
  Statement retitle;
  Statement store_source;
  // insert_batch[n - 1] inserts n passages in one statement; made on first use.
  std::vector<std::optional<Statement>> insert_batch;
};

Result<RefreshStatements> prepare_statements(Database& db) {
  COMMON_ASSIGN_OR_RETURN(Statement lookup, db.prepare(kLoadSourceRowSql));
  COMMON_ASSIGN_OR_RETURN(Statement drop_passages, db.prepare("DELETE FROM passages WHERE path=?"));
  COMMON_ASSIGN_OR_RETURN(Statement drop_source, db.prepare("DELETE FROM sources WHERE path=?"));
  // Writes only a title that changed, so an unchanged home commits nothing.
  COMMON_ASSIGN_OR_RETURN(
      Statement retitle,
      db.prepare("UPDATE sources SET title=?1 WHERE path=?2 AND title IS NOT ?1"));
  COMMON_ASSIGN_OR_RETURN(
      Statement store_source,
      db.prepare("INSERT OR REPLACE INTO sources VALUES(?,?,?,?,?,?,?,?,?,?,?,?)"));
  return RefreshStatements{std::move(lookup),  std::move(drop_passages), std::move(drop_source),
                           std::move(retitle), std::move(store_source),  {}};
}

// Passages are inserted a batch at a time. Every insert statement inside the
// refresh's transaction opens a statement savepoint, and the full-text table
// writes its pending terms out as a new segment at each one, so one statement
// per passage leaves one tiny segment per passage for FTS5 to merge again and
// again, and a first index would slow down as it grows. A batch keeps the rows'
// order, and so their ids, and each row is inserted or ignored on its own as
// before.
constexpr std::size_t kBatchRows = 32;
// A batch is also written once its bodies reach this size, so that it never
// holds more than a few long tool outputs at a time.
constexpr std::size_t kBatchBodyBytes = 4 << 20;
// A body this long is inserted by a statement of its own.
constexpr std::size_t kLongBodyBytes = 1 << 20;
constexpr int kPassageColumns = 12;

class PassageBatch {
 public:
  PassageBatch(Database& db, RefreshStatements& statements) : db_(db), statements_(statements) {}

  Status add(PassageRow&& row) {
    // A long body goes in alone: a statement of several rows copies each
    // value once more on its way into the table, one of a single row does not.
    if (row.body.size() >= kLongBodyBytes) COMMON_TRY(flush());
    body_bytes_ += row.body.size();
    rows_.push_back(std::move(row));
    if (rows_.size() < kBatchRows && body_bytes_ < kBatchBodyBytes &&
        rows_.back().body.size() < kLongBodyBytes) {
      return {};
    }
    return flush();
  }

  // Inserts the rows held so far.
  Status flush() {
    if (rows_.empty()) return {};
    COMMON_ASSIGN_OR_RETURN(Statement* const statement, batch_statement(rows_.size()));
    Statement& insert = *statement;
    insert.reset();
    int index = 0;
    for (const PassageRow& row : rows_) {
      COMMON_TRY(insert.bind_text(++index, row.ref));
      COMMON_TRY(insert.bind_text(++index, row.path));
      COMMON_TRY(insert.bind_int64(++index, row.line));
      COMMON_TRY(insert.bind_int64(++index, row.byte));
      COMMON_TRY(insert.bind_int64(++index, row.ordinal));
      COMMON_TRY(insert.bind_text(++index, row.thread));
      COMMON_TRY(insert.bind_text(++index, row.turn));
      COMMON_TRY(insert.bind_text(++index, row.stamp));
      COMMON_TRY(insert.bind_text(++index, row.kind));
      COMMON_TRY(insert.bind_text(++index, row.item));
      // Bodies can be hundreds of megabytes; the rows outlive the step. Bound
      // as terminated text, a body is read in place by the triggers that
      // index it, where bound by length each of them would copy it.
      COMMON_TRY(insert.bind_string_static(++index, row.body));
      COMMON_TRY(insert.bind_text(++index, row.fingerprint));
    }
    auto done = insert.execute();
    insert.reset();
    rows_.clear();
    body_bytes_ = 0;
    if (!done.ok()) return common::fail(std::move(done).error());
    return {};
  }

 private:
  Result<Statement*> batch_statement(std::size_t count) {
    auto& cache = statements_.insert_batch;
    if (cache.size() < count) cache.resize(count);
    std::optional<Statement>& slot = cache[count - 1];
    if (!slot) {
      std::string sql =
          "INSERT OR IGNORE INTO passages(ref,path,line,byte,ordinal,thread,turn,stamp,kind,item,"
          "body,fingerprint) VALUES";
      for (std::size_t row = 0; row < count; ++row) {
        sql += row == 0 ? "(" : ",(";
        for (int column = 0; column < kPassageColumns; ++column) sql += column == 0 ? "?" : ",?";
        sql += ")";
      }
      COMMON_ASSIGN_OR_RETURN(Statement statement, db_.prepare(sql));
      slot.emplace(std::move(statement));
    }
    return &*slot;
  }

  Database& db_;
  RefreshStatements& statements_;
  std::vector<PassageRow> rows_;
  std::size_t body_bytes_ = 0;
};

// Deletes the rows of every stored file that was not discovered this time.
Status purge_vanished(Database& db, RefreshStatements& statements,
                      const std::vector<std::string>& discovered) {
  COMMON_ASSIGN_OR_RETURN(Statement select_paths, db.prepare("SELECT path FROM sources"));
  COMMON_ASSIGN_OR_RETURN(const std::vector<std::string> stored,
                          collect_indexed_paths(select_paths));
  const auto keys = collect_discovered_keys(discovered);
  for (const auto& key : stored) {
    if (keys.contains(key)) continue;
    COMMON_TRY(execute(statements.drop_passages, key));
    COMMON_TRY(execute(statements.drop_source, key));
  }
  return {};
}

// Reads the complete lines of the file at `path` from `state.offset` on,
// inserting their passages; leaves `state` at the end of the last one.
Status read_lines(const std::string& path, const RolloutSource& source, FileReadState& state,
                  PassageBatch& batch, int64_t& malformed_lines) {
  COMMON_ASSIGN_OR_RETURN(common::InputFile file, common::InputFile::open(path));
  COMMON_TRY(file.seek(static_cast<uint64_t>(state.offset)));
  LineReader lines(file);
  PassageRow row;
  for (;;) {
    COMMON_ASSIGN_OR_RETURN(const std::optional<std::string_view> line, lines.next());
    if (!line) return batch.flush();
    const int64_t byte = state.offset;
    state.offset += static_cast<int64_t>(line->size());
    state.line += 1;
    const RecordOutcome outcome = read_rollout_record(*line, state.line, byte, source, state, row);
    lines.release_long_line();
    switch (outcome) {
      case RecordOutcome::kMalformed:
        ++malformed_lines;
        break;
      case RecordOutcome::kPassage:
        COMMON_TRY(batch.add(std::move(row)));
        row = PassageRow();
        break;
      case RecordOutcome::kNoPassage:
        break;
    }
  }
}

// Brings one discovered file's rows up to date.
Status refresh_file(const std::string& path, const ThreadMaps& maps, RefreshStatements& statements,
                    PassageBatch& batch, RefreshStats& stats) {
  std::string key = source_key(path);
  COMMON_ASSIGN_OR_RETURN(const common::FileInfo info,
                          common::file_info(path, /*follow_links=*/true));
  const int64_t size = info.size;
  const std::string mtime = modification_time_text(info.mtime_seconds, info.mtime_nanos);

  std::optional<SourceRow> stored;
  if (auto row = load_source_row(statements.lookup, key); row.ok()) stored = std::move(*row);
  statements.lookup.reset();
  if (stored && stored->size == size && stored->mtime == mtime) {
    return execute(statements.retitle, thread_title(maps.titles, stored->thread), key);
  }

  ++stats.updated_files;
  FileReadState state;
  if (stored && can_append(size, path, *stored)) {
    state.offset = stored->offset;
    state.line = stored->line;
    state.thread = std::move(stored->thread);
    state.parent = std::move(stored->parent);
    state.cutoff = stored->cutoff;
    state.turn = std::move(stored->turn);
  } else {
    COMMON_TRY(execute(statements.drop_passages, key));
  }

  const RolloutSource source(std::move(key), maps.threads);
  COMMON_TRY(read_lines(path, source, state, batch, stats.malformed_lines));

  const std::string title = thread_title(maps.titles, state.thread);
  const bool archived =
      source.thread_entry ? source.thread_entry->archived : is_archived_key(source.key);
  COMMON_ASSIGN_OR_RETURN(const std::string checkpoint, file_checkpoint(path, state.offset));
  return execute(statements.store_source, source.key, size, mtime, state.offset, state.line,
                 state.thread, state.parent, state.cutoff, title, int64_t{archived ? 1 : 0},
                 checkpoint, state.turn);
}

// The work of a refresh inside its transaction, up to the commit: the rows
// of vanished files are purged and every discovered file is brought up to
// date. The statements are finalised when this returns, so the
// commit or the rollback that follows finds none of them running.
Status refresh_in_transaction(Database& db, const std::vector<std::string>& discovered,
                              const ThreadMaps& maps, RefreshStats& stats) {
  COMMON_ASSIGN_OR_RETURN(RefreshStatements statements, prepare_statements(db));
  COMMON_TRY(purge_vanished(db, statements, discovered));
  PassageBatch batch(db, statements);
  for (const auto& path : discovered) {
    COMMON_TRY(refresh_file(path, maps, statements, batch, stats));
  }
  return {};
}

}  // namespace

common::JsonValue stats_object(const RefreshStats& stats) {
  return {{"files", stats.files},
          {"malformedLines", stats.malformed_lines},
          {"passages", stats.passages},
          {"updatedFiles", stats.updated_files}};
}

std::string modification_time_text(int64_t unix_seconds, int64_t nanoseconds) {
  return "SystemTime { intervals: " +
         std::to_string(common::unix_time_to_intervals(unix_seconds, nanoseconds)) + " }";
}

Result<RefreshStats> refresh_index(Database& db, const std::string& codex_home) {
  COMMON_ASSIGN_OR_RETURN(const std::vector<std::string> discovered,
                          list_rollout_files(codex_home));
  const std::shared_ptr<const ThreadMaps> maps = current_thread_maps(codex_home);

  // The write lock is taken up front: a deferred transaction that has read
  // and then wants to write gets SQLITE_BUSY at once when another process
  // holds the lock, without the busy handler being asked. Taken here, the
  // wait goes through the busy timeout like any other. Readers of the WAL
  // index are not held up by it.
  COMMON_TRY(execute_sql(db, "BEGIN IMMEDIATE"));
  RefreshStats stats;
  stats.files = discovered.size();
  Status done = refresh_in_transaction(db, discovered, *maps, stats);
  if (done.ok()) done = execute_sql(db, "COMMIT");
  if (!done.ok()) {
    if (!db.is_autocommit()) (void)execute_sql(db, "ROLLBACK");
    return common::fail(std::move(done).error());
  }

  COMMON_ASSIGN_OR_RETURN(stats.passages, count_passages(db));
  return stats;
}

}  // namespace rollbook::history
