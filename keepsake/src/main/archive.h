// The tools archive_profile_field and restore_profile_field: moving a field
// out of the active card and back, never erasing it.
#ifndef KEEPSAKE_MAIN_ARCHIVE_H_
#define KEEPSAKE_MAIN_ARCHIVE_H_

#include "common/json/json.h"
#include "common/mcp/mcp.h"
#include "common/sqlite/sqlite.h"

namespace keepsake {

// The handler of archive_profile_field (`restore` false) and
// restore_profile_field (`restore` true). Needs `id` and an
// `expectedUpdatedAt` equal to the stored `updatedAt`; sets or clears
// archivedAt with one statement and gives the field as stored afterwards.
common::mcp::ToolOutcome set_archived(common::Database& db, const common::JsonValue& arguments,
                                      bool restore);

}  // namespace keepsake

#endif  // KEEPSAKE_MAIN_ARCHIVE_H_
