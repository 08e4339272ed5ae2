// The one entry point of the rollout index. Front ends reach the index only
// through history_command.
#ifndef ROLLBOOK_HISTORY_HISTORY_H_
#define ROLLBOOK_HISTORY_HISTORY_H_

#include <string>

#include "common/json/json.h"
#include "common/result.h"

namespace rollbook::history {

// Runs one history command for the data home `data_home`: takes the
// process-wide history lock, resolves Codex's home, opens and migrates
// data/history/index.sqlite, refreshes the index when the command needs it,
// runs the command and closes the database. Gives the command's JSON result
// or an error text meant for the end reader. Safe to call from any thread;
// calls never overlap.
common::Result<common::JsonValue> history_command(const std::string& data_home,
                                                  const common::JsonValue& command);

}  // namespace rollbook::history

#endif  // ROLLBOOK_HISTORY_HISTORY_H_
