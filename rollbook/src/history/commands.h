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

// {pins: true}: the 30 newest pins.
common::Result<common::JsonValue> list_pins(common::Database& db);

// {pin: ref}: pins (or renews) the passage `ref`.
common::Result<common::JsonValue> pin_passage(common::Database& db, const std::string& ref);

// {pin: ref, remove: true}: removes the pin of `ref`.
common::Result<common::JsonValue> unpin_passage(common::Database& db, const std::string& ref);

// {status: true}: what the index holds.
common::Result<common::JsonValue> index_status(common::Database& db, const std::string& codex_home,
                                               const common::JsonValue& stats);

// {read: ref, before, after, tools}: a passage in its conversation context.
common::Result<common::JsonValue> read_passage(common::Database& db,
                                               const common::JsonValue& command,
                                               const common::JsonValue& stats);

// {search: text, kind, thread, any, tools, offset, limit}: a page of distinct
// matching passages, or of the most recent passages for an empty text.
common::Result<common::JsonValue> search_passages(common::Database& db,
                                                  const common::JsonValue& command,
                                                  const common::JsonValue& stats);

}  // namespace rollbook::history

#endif  // ROLLBOOK_HISTORY_COMMANDS_H_
