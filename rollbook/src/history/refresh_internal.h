// The refresh with calls made at the moments where another process or Codex
// may change things under it, for tests that make them change exactly then.
#ifndef ROLLBOOK_HISTORY_REFRESH_INTERNAL_H_
#define ROLLBOOK_HISTORY_REFRESH_INTERNAL_H_

#include <chrono>
#include <functional>
#include <string>

#include "common/result.h"
#include "common/sqlite/sqlite.h"
#include "rollbook/src/history/refresh.h"

namespace rollbook::history {

// Calls a refresh makes, each only when set.
struct RefreshHooks {
  // Once the folders have been walked, before the thread maps are read.
  std::function<void()> after_walk = nullptr;
  // Once the walk is done, before the index's write lock is asked for.
  std::function<void()> before_lock = nullptr;
  // In place of each pause before the files that showed their stored size
  // with another time are looked at again: the refresh then does not sleep.
  std::function<void(std::chrono::milliseconds pause)> pause = nullptr;
  // After a pause, before the metadata of the file at `path`, which showed
  // its stored size with another time, is read again.
  std::function<void(const std::string& path)> before_second_look = nullptr;
};

common::Result<RefreshStats> refresh_index(common::Database& db, const std::string& codex_home,
                                           const RefreshHooks& hooks);

}  // namespace rollbook::history

#endif  // ROLLBOOK_HISTORY_REFRESH_INTERNAL_H_
