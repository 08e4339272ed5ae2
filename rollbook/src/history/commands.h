// The commands that dispatch_command runs on an open, migrated index. Each
// reads only the keys of its own command; `stats` is the RefreshStats object
// of the refresh that ran just before (returned under "stats").
#ifndef ROLLBOOK_HISTORY_COMMANDS_H_
#define ROLLBOOK_HISTORY_COMMANDS_H_

#include <string>

#include "common/json/json.h"
#include "common/result.h"
#include "common/sqlite/sqlite.h"

namespace rollbook::history {

// {pins: true}: {pins: [{ref, timestamp, title}]}, the 30 most recently
// added or renewed pins first. Works on the index as it is (no refresh).
common::Result<common::JsonValue> list_pins(common::Database& db);

// {pin: ref}: pins (or renews) the passage `ref` with its thread title and
// stamp as they are now; gives {pinned: ref}. Any failure to find the
// passage is "Passage no longer indexed; search again".
common::Result<common::JsonValue> pin_passage(common::Database& db, const std::string& ref);

// {pin: ref, remove: true}: removes the pin of `ref`, if any; gives
// {removed: ref}.
common::Result<common::JsonValue> unpin_passage(common::Database& db, const std::string& ref);

// {status: true}: {kinds, sourceHome, stats, threads}: passages per present
// kind, `codex_home` as text (invalid UTF-8 shown as U+FFFD), `stats`, and
// the number of distinct thread ids among the indexed files.
common::Result<common::JsonValue> index_status(common::Database& db, const std::string& codex_home,
                                               const common::JsonValue& stats);

// {read: ref, before, after, tools}: a passage in its conversation context
// across the history its thread inherited: {lineage, missingParents, next,
// passages, previous, selected, stats}. Fails with "Passage no longer
// indexed; search again", "Cycle in inherited history" or "Passage hidden;
// enable tool results", else with a database error text.
common::Result<common::JsonValue> read_passage(common::Database& db,
                                               const common::JsonValue& command,
                                               const common::JsonValue& stats);

// {search: text, kind, thread, any, tools, offset, limit}: a page of distinct
// matching passages, or of the most recent passages for an empty text:
// {groupedCopies, nextOffset, query, results, stats}. No value of the command
// is an error (the search text never reaches FTS5 as syntax); only database
// failures are.
common::Result<common::JsonValue> search_passages(common::Database& db,
                                                  const common::JsonValue& command,
                                                  const common::JsonValue& stats);

}  // namespace rollbook::history

#endif  // ROLLBOOK_HISTORY_COMMANDS_H_
