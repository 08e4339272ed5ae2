// The tools search_profile_fields, archive_profile_field and
// restore_profile_field.
#ifndef KEEPSAKE_MAIN_SEARCH_ARCHIVE_H_
#define KEEPSAKE_MAIN_SEARCH_ARCHIVE_H_

#include <string_view>

#include "common/json/json.h"
#include "common/mcp/mcp.h"
#include "common/sqlite/sqlite.h"

namespace keepsake {

// The statement of a search: the lowercased query (?1) as a substring of the
// category, label or context lowercased by kLowerFunction (the same full
// Unicode mapping as the query), archived rows only when ?2 is 1, ordered by
// category and label byte for byte, at most ?3 rows. Values and sources are
// never searched; instr() takes "%" and "_" literally.
inline constexpr std::string_view SEARCH_CONDITION_SQL =
    " WHERE (?1='' OR instr(keepsake_lower(category),?1)>0 OR instr(keepsake_lower(label),?1)>0 "
    "OR instr(keepsake_lower(context),?1)>0) AND (?2=1 OR archived_at IS NULL) "
    "ORDER BY category,label LIMIT ?3";

// The handler of search_profile_fields, on a connection opened by
// open_card_database. Reads `query` (text up to 120
// characters, default empty), `includeArchived` (only JSON true counts) and
// `limit` (an integer 1-50, default 20 for any non-integer); arguments that
// are not an object count as having no keys. Gives {"count", "fields",
// "localOnly": true, "valuesOmitted": true} with the records without
// `value`, or a message; never a partial list.
common::mcp::ToolOutcome search_fields(common::Database& db, const common::JsonValue& arguments);

// The handler of archive_profile_field (`restore` false) and
// restore_profile_field (`restore` true). Needs `id` and an
// `expectedUpdatedAt` equal to the stored `updatedAt`; sets or clears
// archivedAt with one statement and gives the field as stored afterwards.
common::mcp::ToolOutcome set_archived(common::Database& db, const common::JsonValue& arguments,
                                      bool restore);

}  // namespace keepsake

#endif  // KEEPSAKE_MAIN_SEARCH_ARCHIVE_H_
