// The search's full-text score: FTS5's bm25 over the index's `search`
// table, with each row's size handed in from the docsize row that the
// search statement joins, and the rows holding each phrase counted once for
// all id ranges of a split ranking.
#ifndef ROLLBOOK_HISTORY_SEARCH_SCORE_H_
#define ROLLBOOK_HISTORY_SEARCH_SCORE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/sqlite/sqlite.h"

namespace rollbook::history {

// Registers on `db` the full-text auxiliary function `name(table, size)`:
// the score FTS5's own bm25(table) gives a row (its default weights, the
// same arithmetic in the same order, so the same double wherever neither
// side contracts floating-point operations: see search_score.cc), but with the
// row's size in tokens read from `size`, the `sz` blob of the table's
// docsize row, which the caller joins by rowid. That spares bm25's own
// lookup of the docsize row, a statement run per row. A NULL or malformed
// `size` fails the statement. `phrase_rows`, when given, holds for each
// phrase of the query in order the number of rows holding it, which bm25
// otherwise counts by reading every such row once per statement; a count of
// another length fails the statement.
common::Status register_bm25_of_given_size(common::Database& db, const std::string& name,
                                           std::optional<std::vector<int64_t>> phrase_rows);

}  // namespace rollbook::history

#endif  // ROLLBOOK_HISTORY_SEARCH_SCORE_H_
