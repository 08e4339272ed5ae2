// The index refresh. A rollout can be gigabytes and a line many megabytes,
// and the refresh runs on the path of every search: files are streamed
// through one small buffer, each line is parsed once, and the statements used
// per file or line are prepared once per refresh.
#include "rollbook/src/history/refresh.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/platform/platform.h"
#include "rollbook/src/history/discovery.h"
#include "rollbook/src/history/index_db.h"
#include "rollbook/src/history/limits.h"
#include "rollbook/src/history/record_reader.h"
#include "rollbook/src/history/refresh_internal.h"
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
  // Reads at most `limit` bytes of `file` from where it stands.
  LineReader(common::InputFile& file, uint64_t limit) : file_(file), left_(limit) {}

  // The next complete line, line feed included, or nullopt at the end of the
  // file or of the limit. Bytes after the last line feed (a line Codex is
  // still writing) are never handed out. The view lasts until the next call.
  Result<std::optional<std::string_view>> next() {
    carry_.clear();
    for (;;) {
      if (begin_ == end_) {
        const std::size_t wanted = left_ < sizeof buffer_ ? left_ : sizeof buffer_;
        if (wanted == 0) return std::optional<std::string_view>();
        COMMON_ASSIGN_OR_RETURN(const std::size_t got, file_.read(buffer_, wanted));
        if (got == 0) return std::optional<std::string_view>();
        left_ -= got;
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
  uint64_t left_;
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
  // Puts a long body into the full-text table; made on first use.
  std::optional<Statement> index_long_body;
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
  return RefreshStatements{std::move(lookup),
                           std::move(drop_passages),
                           std::move(drop_source),
                           std::move(retitle),
                           std::move(store_source),
                           {},
                           {}};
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
    if (done.ok() && *done == 1 && rows_.size() == 1 &&
        rows_.front().body.size() >= kLongBodyBytes) {
      // The insert trigger leaves a long body out of the full-text table; it
      // goes in now that the row's record is no longer held.
      done = index_long_body(db_.last_insert_rowid(), rows_.front().body);
    }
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

  Result<int64_t> index_long_body(int64_t id, const std::string& body) {
    std::optional<Statement>& slot = statements_.index_long_body;
    if (!slot) {
      COMMON_ASSIGN_OR_RETURN(Statement statement,
                              db_.prepare("INSERT INTO search(rowid,body) VALUES(?1,?2)"));
      slot.emplace(std::move(statement));
    }
    slot->reset();
    COMMON_TRY(slot->bind_int64(1, id));
    COMMON_TRY(slot->bind_string_static(2, body));
    auto done = slot->execute();
    slot->reset();
    return done;
  }

  Database& db_;
  RefreshStatements& statements_;
  std::vector<PassageRow> rows_;
  std::size_t body_bytes_ = 0;
};

// What a refresh needs of one stored row to see that its file is unchanged.
// The texts sit in one allocation: key, mtime, thread, then title.
class StoredSource {
 public:
  std::string_view key() const { return text(0, key_size_); }
  std::string_view mtime() const { return text(key_size_, mtime_size_); }
  std::string_view thread() const { return text(key_size_ + mtime_size_, thread_size_); }
  std::string_view title() const { return std::string_view(texts_).substr(title_start()); }

  int64_t size = 0;
  // Every column load_source_row reads has its type, so that it would give
  // this row; otherwise it gives none.
  bool complete = false;
  bool has_title = false;   // the stored title is text
  bool discovered = false;  // a discovered file has this key

  void set_texts(std::string_view key, std::string_view mtime, std::string_view thread,
                 std::string_view title) {
    key_size_ = key.size();
    mtime_size_ = mtime.size();
    thread_size_ = thread.size();
    texts_.reserve(key.size() + mtime.size() + thread.size() + title.size());
    texts_.append(key).append(mtime).append(thread).append(title);
  }

 private:
  std::string_view text(std::size_t start, std::size_t size) const {
    return std::string_view(texts_).substr(start, size);
  }
  std::size_t title_start() const { return key_size_ + mtime_size_ + thread_size_; }

  std::string texts_;
  std::size_t key_size_ = 0;
  std::size_t mtime_size_ = 0;
  std::size_t thread_size_ = 0;
};

// The sources table as the refresh found it, read in one pass, so that an
// unchanged file needs no statement of its own.
struct StoredSources {
  std::vector<StoredSource> rows;
  std::unordered_map<std::string_view, StoredSource*> by_key;  // views of rows' keys
};

// Every row of sources, or the first failure to step or to read a key as
// text. A row whose other columns do not read is kept as incomplete.
Result<StoredSources> read_stored_sources(Database& db) {
  COMMON_ASSIGN_OR_RETURN(
      Statement rows,
      db.prepare("SELECT path,size,mtime,offset,line,thread,parent,cutoff,checkpoint,turn,title "
                 "FROM sources"));
  StoredSources stored;
  for (;;) {
    COMMON_ASSIGN_OR_RETURN(const bool has_row, rows.step());
    if (!has_row) break;
    COMMON_ASSIGN_OR_RETURN(const std::string_view key, rows.column_text_view(0));
    StoredSource& entry = stored.rows.emplace_back();
    // The columns of load_source_row, one place further on.
    auto size = rows.column_int64(1);
    auto mtime = rows.column_text_view(2);
    auto thread = rows.column_text_view(5);
    auto title = rows.column_text_view(10);
    entry.complete = size.ok() && mtime.ok() && rows.column_int64(3).ok() &&
                     rows.column_int64(4).ok() && thread.ok() && rows.column_text_view(6).ok() &&
                     rows.column_int64(7).ok() && rows.column_text_view(8).ok() &&
                     rows.column_text_view(9).ok();
    entry.has_title = title.ok();
    if (entry.complete) entry.size = *size;
    entry.set_texts(key, entry.complete ? *mtime : std::string_view(),
                    entry.complete ? *thread : std::string_view(),
                    entry.has_title ? *title : std::string_view());
  }
  // The rows stay where they are from here on, so their keys can be viewed.
  stored.by_key.reserve(stored.rows.size());
  for (StoredSource& row : stored.rows) stored.by_key.emplace(row.key(), &row);
  return stored;
}

// Deletes the rows of every stored file that was not discovered this time:
// those whose `discovered` mark is not set.
Status purge_vanished(RefreshStatements& statements, const StoredSources& stored) {
  for (const StoredSource& row : stored.rows) {
    if (row.discovered) continue;
    COMMON_TRY(execute(statements.drop_passages, row.key()));
    COMMON_TRY(execute(statements.drop_source, row.key()));
  }
  return {};
}

// What one refresh knows of the sources table: the rows read at its start,
// and the keys whose rows it has written since (two discovered files can
// share a key), which are looked up afresh.
struct SourceLookup {
  StoredSources stored;
  std::unordered_set<std::string> written;
};

// Reads the complete lines of the file at `path` from `state.offset` on
// that end within its first `size` bytes, inserting their passages; leaves
// `state` at the end of the last one. What Codex appended after the file's
// size was taken waits for the next refresh, so the row stored with that
// size never ends beyond it.
Status read_lines(const std::string& path, int64_t size, const RolloutSource& source,
                  FileReadState& state, PassageBatch& batch, int64_t& malformed_lines) {
  COMMON_ASSIGN_OR_RETURN(common::InputFile file, common::InputFile::open(path));
  COMMON_TRY(file.seek(static_cast<uint64_t>(state.offset)));
  LineReader lines(file, static_cast<uint64_t>(std::max<int64_t>(size - state.offset, 0)));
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

// Looks again at every discovered file that shows its stored size with
// another time (kSecondLookPausesMs): after each pause, those whose size has
// not moved yet are looked at together, so the refresh waits the pauses once
// however many such files there are. Each one's `info`, and its text in
// `mtimes`, is left as its last look found it, which is what refresh_file
// then goes by. `known[i]` is the row read for `discovered[i]` at the start
// of the refresh, or null; `mtimes[i]` is the modification-time text of its
// `info`. Fails with the system's text when a file can no longer be looked
// up.
Status look_again(std::vector<RolloutFile>& discovered, std::vector<std::string>& mtimes,
                  const std::vector<const StoredSource*>& known, const RefreshHooks& hooks) {
  std::vector<std::size_t> unmoved;
  for (std::size_t i = 0; i < discovered.size(); ++i) {
    const StoredSource* row = known[i];
    const common::Result<common::FileInfo>& info = discovered[i].info;
    if (row == nullptr || !row->complete || !info.ok() || info->size != row->size) continue;
    if (row->mtime() != mtimes[i]) unmoved.push_back(i);
  }
  for (const int pause_ms : kSecondLookPausesMs) {
    if (unmoved.empty()) break;
    const std::chrono::milliseconds pause(pause_ms);
    if (hooks.pause) {
      hooks.pause(pause);
    } else {
      std::this_thread::sleep_for(pause);
    }
    std::size_t still = 0;
    for (const std::size_t i : unmoved) {
      RolloutFile& file = discovered[i];
      if (hooks.before_second_look) hooks.before_second_look(file.path);
      COMMON_ASSIGN_OR_RETURN(common::FileInfo info,
                              common::file_info(file.path, /*follow_links=*/true));
      const bool moved = info.size != known[i]->size;
      mtimes[i] = modification_time_text(info.mtime_seconds, info.mtime_nanos);
      file.info = std::move(info);
      if (!moved) unmoved[still++] = i;
    }
    unmoved.resize(still);
  }
  return {};
}

// Brings one discovered file's rows up to date. `mtime` is the text of its
// modification time; `known` is its row as read at the start of the
// refresh, or null when there was none.
Status refresh_file(const RolloutFile& file, const std::string& mtime, const StoredSource* known,
                    const ThreadMaps& maps, RefreshStatements& statements, SourceLookup& sources,
                    PassageBatch& batch, RefreshStats& stats) {
  const std::string& path = file.path;
  if (!file.info.ok()) return common::fail(file.info.error());
  const std::string& key = file.key;
  const int64_t size = file.info->size;

  // The row the file is compared with: `known`, unless this refresh has
  // written the key already, for another file of the same key; then the row
  // as it stands now. An incomplete row read at the start cannot load either.
  const bool known_current = !sources.written.contains(key);
  std::optional<SourceRow> stored;
  if (!known_current) {
    if (auto row = load_source_row(statements.lookup, key); row.ok()) stored = std::move(*row);
    statements.lookup.reset();
  }
  const bool has_row = known_current ? known && known->complete : stored.has_value();
  const int64_t stored_size = !has_row ? 0 : known_current ? known->size : stored->size;
  const auto stored_mtime = [&] { return known_current ? known->mtime() : stored->mtime; };

  if (has_row && stored_size == size && stored_mtime() == mtime) {
    const std::string_view title =
        thread_title_view(maps.titles, known_current ? known->thread() : stored->thread);
    // The update would find its title in place and change nothing.
    if (known_current && known->has_title && known->title() == title) return {};
    COMMON_TRY(execute(statements.retitle, title, key));
    sources.written.insert(key);
    return {};
  }
  if (has_row && known_current) {
    if (auto row = load_source_row(statements.lookup, key); row.ok()) stored = std::move(*row);
    statements.lookup.reset();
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

  const RolloutSource source(key, maps.threads);
  COMMON_TRY(read_lines(path, size, source, state, batch, stats.malformed_lines));

  const std::string_view title = thread_title_view(maps.titles, state.thread);
  const bool archived =
      source.thread_entry ? source.thread_entry->archived : is_archived_key(source.key);
  COMMON_ASSIGN_OR_RETURN(const std::string checkpoint, file_checkpoint(path, state.offset));
  COMMON_TRY(execute(statements.store_source, source.key, size, mtime, state.offset, state.line,
                     state.thread, state.parent, state.cutoff, title, int64_t{archived ? 1 : 0},
                     checkpoint, state.turn));
  sources.written.insert(source.key);
  return {};
}

// The work of a refresh inside its transaction, up to the commit: the rows
// of vanished files are purged, the files that show their stored size with
// another time are looked at again (their `info` becomes the last look), and
// every discovered file is brought up to date. The statements are finalised
// when this returns, so the commit or the rollback that follows finds none
// of them running.
Status refresh_in_transaction(Database& db, std::vector<RolloutFile>& discovered,
                              const ThreadMaps& maps, const RefreshHooks& hooks,
                              RefreshStats& stats) {
  COMMON_ASSIGN_OR_RETURN(RefreshStatements statements, prepare_statements(db));
  COMMON_ASSIGN_OR_RETURN(StoredSources stored, read_stored_sources(db));
  SourceLookup sources{std::move(stored), {}};
  // Each discovered file's row, found once; the rows no file claims are
  // those of vanished files.
  std::vector<const StoredSource*> known(discovered.size(), nullptr);
  for (std::size_t i = 0; i < discovered.size(); ++i) {
    auto found = sources.stored.by_key.find(discovered[i].key);
    if (found == sources.stored.by_key.end()) continue;
    found->second->discovered = true;
    known[i] = found->second;
  }
  COMMON_TRY(purge_vanished(statements, sources.stored));
  // Each file's modification time as the rows spell it, made once.
  std::vector<std::string> mtimes(discovered.size());
  for (std::size_t i = 0; i < discovered.size(); ++i) {
    const common::Result<common::FileInfo>& info = discovered[i].info;
    if (info.ok()) mtimes[i] = modification_time_text(info->mtime_seconds, info->mtime_nanos);
  }
  COMMON_TRY(look_again(discovered, mtimes, known, hooks));
  PassageBatch batch(db, statements);
  for (std::size_t i = 0; i < discovered.size(); ++i) {
    COMMON_TRY(
        refresh_file(discovered[i], mtimes[i], known[i], maps, statements, sources, batch, stats));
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
  return refresh_index(db, codex_home, RefreshHooks{});
}

Result<RefreshStats> refresh_index(Database& db, const std::string& codex_home,
                                   const RefreshHooks& hooks) {
  // The walk is done before the write lock is asked for, so that the lock
  // is not held while the folders are read. What it found is compared with
  // the stored rows under the lock, so those rows must be no newer than the
  // walk: another process that read a grown file on meanwhile would leave a
  // row larger than this walk's size, and the file would be read afresh. The
  // data version tells whether another connection committed since.
  COMMON_ASSIGN_OR_RETURN(const int64_t walked_at, db.query_int64("PRAGMA data_version"));
  COMMON_ASSIGN_OR_RETURN(std::vector<RolloutFile> discovered, discover_rollout_files(codex_home));
  if (hooks.after_walk) hooks.after_walk();
  std::shared_ptr<const ThreadMaps> maps = current_thread_maps(codex_home);
  if (hooks.before_lock) hooks.before_lock();

  // The write lock is taken up front: a deferred transaction that has read
  // and then wants to write gets SQLITE_BUSY at once when another process
  // holds the lock, without the busy handler being asked. Taken here, the
  // wait goes through the busy timeout like any other. Readers of the WAL
  // index are not held up by it.
  COMMON_TRY(execute_sql(db, "BEGIN IMMEDIATE"));
  Status done;
  if (auto version = db.query_int64("PRAGMA data_version"); !version.ok()) {
    done = common::fail(std::move(version).error());
  } else if (*version != walked_at) {
    // Another process wrote while this one waited: the folders are walked
    // again, now that no other process can write.
    if (auto again = discover_rollout_files(codex_home); again.ok()) {
      discovered = std::move(*again);
      maps = current_thread_maps(codex_home);
    } else {
      done = common::fail(std::move(again).error());
    }
  }
  RefreshStats stats;
  stats.files = discovered.size();
  if (done.ok()) done = refresh_in_transaction(db, discovered, *maps, hooks, stats);
  if (done.ok()) done = execute_sql(db, "COMMIT");
  if (!done.ok()) {
    if (!db.is_autocommit()) (void)execute_sql(db, "ROLLBACK");
    return common::fail(std::move(done).error());
  }

  COMMON_ASSIGN_OR_RETURN(stats.passages, count_passages(db));
  return stats;
}

}  // namespace rollbook::history
