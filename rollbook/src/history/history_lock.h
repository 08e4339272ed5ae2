// The lock that history commands run under, with its poisoned mark, and the
// run of one command under it. history_command (history.h) is this with the
// process-wide lock and the real commands; tests drive it with their own
// lock and commands.
#ifndef ROLLBOOK_HISTORY_HISTORY_LOCK_H_
#define ROLLBOOK_HISTORY_HISTORY_LOCK_H_

#include <functional>
#include <mutex>
#include <string>

#include "common/json/json.h"
#include "common/result.h"
#include "common/sqlite/sqlite.h"

namespace rollbook::history {

// Runs a command on the open, migrated index: `db`, Codex home, the command.
using CommandRunner = std::function<common::Result<common::JsonValue>(
    common::Database&, const std::string&, const common::JsonValue&)>;

// A mutex that remembers a command that ended abnormally under it: from then
// on every command fails at once, since the index may be half-changed in ways
// nobody checked.
class HistoryLock {
 public:
  HistoryLock() = default;
  HistoryLock(const HistoryLock&) = delete;
  HistoryLock& operator=(const HistoryLock&) = delete;

  bool poisoned() const { return poisoned_; }

 private:
  friend common::Result<common::JsonValue> run_history_command(HistoryLock&, const std::string&,
                                                               const common::JsonValue&,
                                                               const CommandRunner&);
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_; never cleared
};

// One whole history command under `lock`: the command check (before the
// lock), Codex home, data/history under `data_home`, the index opened with
// kIndexBusyTimeoutMs (limits.h) and migrated, then `run`. The database is
// closed before the lock is released on every path. An exception escaping
// `run` poisons `lock` and comes back as this call's error text.
common::Result<common::JsonValue> run_history_command(HistoryLock& lock,
                                                      const std::string& data_home,
                                                      const common::JsonValue& command,
                                                      const CommandRunner& run);

}  // namespace rollbook::history

#endif  // ROLLBOOK_HISTORY_HISTORY_LOCK_H_
