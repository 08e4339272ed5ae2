// One field of the card as JSON, and reading it from the profile_fields
// table by its identifier.
#ifndef KEEPSAKE_MAIN_FIELDS_H_
#define KEEPSAKE_MAIN_FIELDS_H_

#include <string_view>

#include "common/json/json.h"
#include "common/mcp/mcp.h"
#include "common/result.h"
#include "common/sqlite/sqlite.h"

namespace keepsake {

// One field of the card: a JSON object with exactly the keys archivedAt
// (integer or null), category, context, id, label, source, updatedAt
// (integer) and value. Search results drop `value`.
using ProfileField = common::JsonValue;

// Every read starts with this text and appends its condition directly, so
// field_to_json can read the columns by position.
inline constexpr std::string_view kSelectFieldsSql =
    "SELECT id,category,label,value,context,source,updated_at,archived_at FROM profile_fields";

// The refusal of a change whose expected `updatedAt` is not the stored one.
// The save adds " before updating".
inline constexpr std::string_view kStaleFieldMessage =
    "Profile field changed since it was read; read it again";

// True when `id` is exactly 36 bytes of '-', ASCII digits and the letters a-f
// in either case. Dash positions are not checked and nothing is trimmed.
bool is_field_id_text(std::string_view id);

// The ProfileField stored under `id` (as received, untrimmed). Fails with
// "Invalid profile field ID" before touching the database when `id` is not
// field-id text, with "Profile field not found" when no row has it, and with
// the database's text otherwise. Writes nothing.
common::mcp::ToolOutcome read_field(common::Database& db, std::string_view id);

// The ProfileField of the current row of `row`, a statement that starts
// with kSelectFieldsSql; fails with the database's text for the first column
// that holds a value of the wrong kind.
common::Result<ProfileField> field_to_json(const common::Statement& row);

}  // namespace keepsake

#endif  // KEEPSAKE_MAIN_FIELDS_H_
