// One history command under a HistoryLock: the index is opened and migrated
// after the lock is taken and closed before it is released, and a command
// that throws leaves the lock poisoned.
#include "rollbook/src/history/history_lock.h"

#include <exception>

#include "common/platform/platform.h"
#include "rollbook/src/history/codex_home.h"
#include "rollbook/src/history/index_db.h"
#include "rollbook/src/history/limits.h"
#include "rollbook/src/history/texts.h"

namespace rollbook::history {

using common::Database;
using common::JsonValue;
using common::Result;

namespace {

// Everything between taking the lock and releasing it. `db` lives in this
// frame only, so it is closed before the caller releases the lock, also when
// `run` throws.
Result<JsonValue> run_locked(const std::string& data_home, const JsonValue& command,
                             const CommandRunner& run) {
  const std::string codex_home = resolve_codex_home();
  const std::string folder = common::join_path(data_home, "data/history");
  COMMON_TRY(common::create_directories(folder));
  COMMON_ASSIGN_OR_RETURN(Database db, Database::open(common::join_path(folder, "index.sqlite")));
  COMMON_TRY(db.set_busy_timeout(kIndexBusyTimeoutMs));
  COMMON_TRY(reset_other_version(db));
  // On its own first, so that it waits for processes opening a new index at
  // the same moment; the schema batch's own switch then finds it made.
  COMMON_TRY(db.switch_to_wal());
  COMMON_TRY(db.execute_batch(kIndexSchemaSql));
  COMMON_TRY(ensure_index_companions(db));
  return run(db, codex_home, command);
}

}  // namespace

Result<JsonValue> run_history_command(HistoryLock& lock, const std::string& data_home,
                                      const JsonValue& command, const CommandRunner& run) {
  if (!command.is_null() && !command.is_object()) return common::fail(std::string(kBadCommandText));
  std::lock_guard<std::mutex> guard(lock.mutex_);
  if (lock.poisoned_) return common::fail(std::string(kPoisonedLockText));
  try {
    return run_locked(data_home, command, run);
  } catch (const std::exception& failure) {
    lock.poisoned_ = true;
    return common::fail(failure.what());
  } catch (...) {
    lock.poisoned_ = true;
    return common::fail(std::string(kUnexpectedFailureText));
  }
}

}  // namespace rollbook::history
