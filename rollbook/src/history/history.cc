// history_command: every command of the process runs under the one history
// lock, so the MCP loop and the reader thread always see the index whole and
// never half-changed. Each call opens the index afresh and closes it again;
// what outlives a call is the files on disk, the lock's poisoned mark and the
// thread maps read from Codex's files (titles.h), which are read again
// whenever those files change.
#include "rollbook/src/history/history.h"

#include "rollbook/src/history/command_choice.h"
#include "rollbook/src/history/history_lock.h"

namespace rollbook::history {
namespace {

// Shared by every thread of the process.
HistoryLock history_lock;

}  // namespace

common::Result<common::JsonValue> history_command(const std::string& data_home,
                                                  const common::JsonValue& command) {
  return run_history_command(history_lock, data_home, command, dispatch_command);
}

}  // namespace rollbook::history
