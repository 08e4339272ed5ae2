// The search command with the way it splits its ranking given, for tests
// that hold every split to the same results; search_passages (commands.h)
// uses up to one range per processor the process may run on (at most
// kSearchMaxParts), each of at least kSearchIdsPerPart ids.
#ifndef ROLLBOOK_HISTORY_SEARCH_INTERNAL_H_
#define ROLLBOOK_HISTORY_SEARCH_INTERNAL_H_

#include <cstdint>

#include "common/json/json.h"
#include "common/result.h"
#include "common/sqlite/sqlite.h"

namespace rollbook::history {

// How a search splits its full-text ranking: into at most `most` ranges of
// row ids, each of at least `least_ids` ids, ranked on connections of their
// own at the same time (one range, on the command's own connection, when
// that is all there is or the index is not a file).
struct SearchParts {
  unsigned most = 1;
  uint64_t least_ids = 1;
};

common::Result<common::JsonValue> search_passages(common::Database& db,
                                                  const common::JsonValue& command,
                                                  const common::JsonValue& stats,
                                                  SearchParts parts);

}  // namespace rollbook::history

#endif  // ROLLBOOK_HISTORY_SEARCH_INTERNAL_H_
