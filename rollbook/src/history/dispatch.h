// The parts of a history command below history_command: the lock with its
// poisoned mark, the run under it, the Codex-home rule and the choice of
// command. history_command (history.h) is these with the process-wide lock
// and the real commands; tests drive them with their own lock and commands.
#ifndef ROLLBOOK_HISTORY_DISPATCH_H_
#define ROLLBOOK_HISTORY_DISPATCH_H_

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "common/json/json.h"
#include "common/result.h"
#include "common/sqlite/sqlite.h"

namespace rollbook::history {

inline constexpr std::string_view kBadCommandText =
    "history expects {search: words} or {read: passage-ref}";
inline constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";
inline constexpr std::string_view kInvalidReferenceText = "Invalid passage reference";
// The index's busy timeout, for waiting on another rollbook process.
inline constexpr int kIndexBusyTimeoutMs = 30000;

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
// lock), Codex home, data/history under `data_home`, the index opened with a
// 30 s busy timeout and migrated, then `run`. The database is closed before
// the lock is released on every path. An exception escaping `run` poisons
// `lock` and comes back as this call's error text.
common::Result<common::JsonValue> run_history_command(HistoryLock& lock,
                                                      const std::string& data_home,
                                                      const common::JsonValue& command,
                                                      const CommandRunner& run);

// Codex's home for this call: CODEX_HOME as it is; else USERPROFILE, else
// HOME, else "", joined with ".codex". A variable set to "" counts as set.
std::string resolve_codex_home();

// Which command a command object asks for, by the first matching key.
enum class CommandChoice {
  kPins,              // pins is true
  kPin,               // pin is a string of 1 to 200 bytes
  kUnpin,             // ... and remove is true
  kInvalidReference,  // pin is a string of 0 or more than 200 bytes
  kStatus,            // status is true
  kRead,              // read is a string
  kSearch,            // anything else, null included
};
CommandChoice choose_command(const common::JsonValue& command);

// Runs the chosen command on `db`; status, read and search refresh the index
// from `codex_home` first and fail with the refresh's text when it fails.
common::Result<common::JsonValue> dispatch_command(common::Database& db,
                                                   const std::string& codex_home,
                                                   const common::JsonValue& command);

}  // namespace rollbook::history

#endif  // ROLLBOOK_HISTORY_DISPATCH_H_
