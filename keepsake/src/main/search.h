// The tool search_profile_fields: finding fields by category, label or
// context, listed without their values.
#ifndef KEEPSAKE_MAIN_SEARCH_H_
#define KEEPSAKE_MAIN_SEARCH_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json/json.h"
#include "common/mcp/mcp.h"
#include "common/sqlite/sqlite.h"

namespace keepsake {

// The search's bounds: the longest query in characters, and the limits on
// the number of fields listed. The tool's input schema states the same.
inline constexpr std::size_t kMaxQueryChars = 120;
inline constexpr int64_t kMinSearchLimit = 1;
inline constexpr int64_t kMaxSearchLimit = 50;
inline constexpr int64_t kDefaultSearchLimit = 20;

// The condition of a search, appended to kSelectFieldsSql: the lowercased
// query (?1) as a substring of the category, label or context lowercased by
// kLowerFunction (the same full Unicode mapping as the query), archived rows
// only when ?2 is 1, ordered by category and label byte for byte, at most ?3
// rows. Values and sources are never searched; instr() takes "%" and "_"
// literally.
inline constexpr std::string_view kSearchConditionSql =
    " WHERE (?1='' OR instr(keepsake_lower(category),?1)>0 OR instr(keepsake_lower(label),?1)>0 "
    "OR instr(keepsake_lower(context),?1)>0) AND (?2=1 OR archived_at IS NULL) "
    "ORDER BY category,label LIMIT ?3";

// The handler of search_profile_fields, on a connection opened by
// open_card_database. Reads `query` (text up to kMaxQueryChars characters,
// default empty), `includeArchived` (only JSON true counts) and `limit` (an
// integer from kMinSearchLimit to kMaxSearchLimit, kDefaultSearchLimit for
// any non-integer); arguments that are not an object
// count as having no keys. Gives {"count", "fields", "localOnly": true,
// "valuesOmitted": true} with the records without `value`, or a message;
// never a partial list.
common::mcp::ToolOutcome search_fields(common::Database& db, const common::JsonValue& arguments);

}  // namespace keepsake

#endif  // KEEPSAKE_MAIN_SEARCH_H_
