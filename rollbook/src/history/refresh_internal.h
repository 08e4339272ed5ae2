// The refresh with a call made where it may wait for another process, for
// tests that let another process write at exactly that moment.
#ifndef ROLLBOOK_HISTORY_REFRESH_INTERNAL_H_
#define ROLLBOOK_HISTORY_REFRESH_INTERNAL_H_

#include <functional>
#include <string>

#include "common/result.h"
#include "common/sqlite/sqlite.h"
#include "rollbook/src/history/refresh.h"

namespace rollbook::history {

// refresh_index, with `before_lock` (when set) called once the folders have
// been walked and before the index's write lock is asked for.
common::Result<RefreshStats> refresh_index(common::Database& db, const std::string& codex_home,
                                           const std::function<void()>& before_lock);

}  // namespace rollbook::history

#endif  // ROLLBOOK_HISTORY_REFRESH_INTERNAL_H_
