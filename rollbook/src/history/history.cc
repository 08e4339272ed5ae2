// history_command: one lock, one connection and at most one refresh per
// call. Nothing is kept between calls but the files on disk and the lock's
// poisoned mark, so the MCP loop and the reader thread always see the index
// whole and never half-changed.
#include "rollbook/src/history/history.h"

#include <exception>
#include <utility>

#include "common/platform/platform.h"
#include "rollbook/src/history/codex_home.h"
#include "rollbook/src/history/command_choice.h"
#include "rollbook/src/history/commands.h"
#include "rollbook/src/history/history_lock.h"
#include "rollbook/src/history/index_db.h"
#include "rollbook/src/history/limits.h"
#include "rollbook/src/history/refresh.h"
#include "rollbook/src/history/texts.h"

namespace rollbook::history {

using common::Database;
using common::JsonValue;
using common::Result;

namespace {

// Shared by every thread of the process.
HistoryLock history_lock;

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
  COMMON_ASSIGN_OR_RETURN(const int64_t version, db.query_int64("PRAGMA user_version"));
  if (version != kIndexSchemaVersion) COMMON_TRY(db.execute_batch(kIndexResetSql));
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

std::string resolve_codex_home() {
  if (auto home = common::get_env("CODEX_HOME")) return *home;
  auto base = common::get_env("USERPROFILE");
  if (!base) base = common::get_env("HOME");
  return common::join_path(base.value_or(""), ".codex");
}

CommandChoice choose_command(const JsonValue& command) {
  if (common::json_is_true(common::json_member(command, "pins"))) return CommandChoice::kPins;
  if (const std::string* ref = common::json_as_string(common::json_member(command, "pin"))) {
    if (ref->empty() || ref->size() > kMaxReferenceBytes) return CommandChoice::kInvalidReference;
    return common::json_is_true(common::json_member(command, "remove")) ? CommandChoice::kUnpin
                                                                        : CommandChoice::kPin;
  }
  if (common::json_is_true(common::json_member(command, "status"))) return CommandChoice::kStatus;
  if (common::json_as_string(common::json_member(command, "read"))) return CommandChoice::kRead;
  return CommandChoice::kSearch;
}

Result<JsonValue> dispatch_command(Database& db, const std::string& codex_home,
                                   const JsonValue& command) {
  const CommandChoice choice = choose_command(command);
  switch (choice) {
    case CommandChoice::kPins:
      return list_pins(db);
    case CommandChoice::kInvalidReference:
      return common::fail(std::string(kInvalidReferenceText));
    case CommandChoice::kPin:
      return pin_passage(db, *common::json_as_string(common::json_member(command, "pin")));
    case CommandChoice::kUnpin:
      return unpin_passage(db, *common::json_as_string(common::json_member(command, "pin")));
    case CommandChoice::kStatus:
    case CommandChoice::kRead:
    case CommandChoice::kSearch:
      break;
  }
  COMMON_ASSIGN_OR_RETURN(const RefreshStats refreshed, refresh_index(db, codex_home));
  const JsonValue stats = stats_object(refreshed);
  if (choice == CommandChoice::kStatus) return index_status(db, codex_home, stats);
  if (choice == CommandChoice::kRead) return read_passage(db, command, stats);
  return search_passages(db, command, stats);
}

Result<JsonValue> history_command(const std::string& data_home, const JsonValue& command) {
  return run_history_command(history_lock, data_home, command, dispatch_command);
}

}  // namespace rollbook::history
