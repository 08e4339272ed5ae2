// The search command with the way it splits its ranking given, for tests
// that hold every split to the same results; search_passages (commands.h)
// uses up to one id range per processor the process may run on (at most
// kSearchMaxRanges), each of at least kSearchMinRangeIds ids.
#ifndef ROLLBOOK_HISTORY_SEARCH_INTERNAL_H_
#define ROLLBOOK_HISTORY_SEARCH_INTERNAL_H_

#include <cstdint>
#include <functional>

#include "common/json/json.h"
#include "common/result.h"
#include "common/sqlite/sqlite.h"

namespace rollbook::history {

// How a search splits its full-text ranking: into at most `max_ranges`
// ranges of row ids, each of at least `min_range_ids` ids, ranked on
// connections of their own at the same time (one range, on the command's
// own connection, when that is all there is or the index is not a file).
struct RankingSplit {
  unsigned max_ranges = 1;
  uint64_t min_range_ids = 1;
  // When set, called with the range's number on the thread that ranks it,
  // just before; a test throws from it to hold a failure there to the
  // command's failure text.
  std::function<void(uint64_t)> before_ranking = nullptr;
  // When set, called once a search of a query has judged whether its
  // ranking splits, just before its read transaction begins; a test changes
  // the index there from a connection of its own.
  std::function<void()> before_transaction = nullptr;
};

common::Result<common::JsonValue> search_passages(common::Database& db,
                                                  const common::JsonValue& command,
                                                  const common::JsonValue& stats,
                                                  const RankingSplit& split);

// The row ids `first` to `last`, both included.
struct IdRange {
  int64_t first;
  int64_t last;
};

// Range `range` (from 0) of `ranges` ranges over the ids `low` to `high`
// (`low` <= `high`, any 64-bit values): the ranges follow each other without
// a gap, each but the last of the same number of ids and the last with the
// rest, so every id falls in exactly one. A range is empty (`last` one below
// `first`) only when there are fewer ids than ranges.
IdRange id_range(int64_t low, int64_t high, uint64_t range, uint64_t ranges);

}  // namespace rollbook::history

#endif  // ROLLBOOK_HISTORY_SEARCH_INTERNAL_H_
