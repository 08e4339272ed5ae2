// Bringing the index up to date with Codex's rollout files, incrementally
// and in one transaction. Runs before every status, read and search, so an
// unchanged file costs the stat taken while the folders are walked and a
// look into the sources rows read once per refresh; it is never opened, and
// its row is written only when its thread's title changed.
#ifndef ROLLBOOK_HISTORY_REFRESH_H_
#define ROLLBOOK_HISTORY_REFRESH_H_

#include <cstdint>
#include <string>

#include "common/json/json.h"
#include "common/result.h"
#include "common/sqlite/sqlite.h"

namespace rollbook::history {

// What one refresh found and did.
struct RefreshStats {
  uint64_t files = 0;           // rollout files discovered
  int64_t malformed_lines = 0;  // lines read this time that were not JSON
  int64_t passages = 0;         // rows in passages after the commit
  int64_t updated_files = 0;    // new, re-read and read-on files
};

// {"files","malformedLines","passages","updatedFiles"}: the `stats` object
// that status, read and search results carry.
common::JsonValue stats_object(const RefreshStats& stats);

// The modification-time text stored in sources.mtime: "SystemTime {
// intervals: N }" with N in 100-ns intervals since 1601. Only ever compared
// for equality.
std::string modification_time_text(int64_t unix_seconds, int64_t nanoseconds);

// Refreshes the index on `db` (open, migrated, outside any transaction) from
// the rollout files under `codex_home`. A failure after the transaction has
// begun rolls everything back and leaves the index exactly as it was; the
// text is the system's or the database's. Codex's files are only read.
// The files' sizes and times compared with the stored rows are never older
// than those rows (when another process wrote while this one waited for the
// write lock, the folders are walked again under it), and a file is read
// only up to the size stored with it. A file that shows its stored size
// with another time is looked at again after short pauses before it is read
// afresh, since a file being appended to shows that for a moment.
common::Result<RefreshStats> refresh_index(common::Database& db, const std::string& codex_home);

}  // namespace rollbook::history

#endif  // ROLLBOOK_HISTORY_REFRESH_H_
