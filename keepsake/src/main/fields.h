// The records every profile-field tool shares: one field of the card as JSON,
// reading it by identifier, new identifiers, the clock, and database errors
// as message texts.
#ifndef KEEPSAKE_MAIN_FIELDS_H_
#define KEEPSAKE_MAIN_FIELDS_H_

#include <array>
#include <cstdint>
#include <string>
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
inline constexpr std::string_view SELECT_FIELDS_SQL =
    "SELECT id,category,label,value,context,source,updated_at,archived_at FROM profile_fields";

// True when `id` is exactly 36 bytes of '-', ASCII digits and the letters a-f
// in either case. Dash positions are not checked and nothing is trimmed.
bool is_field_id_text(std::string_view id);

// The ProfileField stored under `id` (as received, untrimmed). Fails with
// "Invalid profile field ID" before touching the database when `id` is not
// field-id text, with "Profile field not found" when no row has it, and with
// the database's text otherwise. Writes nothing.
common::mcp::ToolOutcome read_field(common::Database& db, std::string_view id);

// The ProfileField of the current row of `row`, a statement that starts
// with SELECT_FIELDS_SQL; fails with the column-rule text of the first
// column that holds a value of the wrong kind.
common::Result<ProfileField> field_to_json(const common::Statement& row);

// A fresh version-4 UUID text from 16 random bytes; fails with the random
// source's message ("OS Error: " and a code).
common::Result<std::string> new_field_id();

// The UUID text of `bytes` with the version (4) and variant (10) bits set:
// lowercase hex in groups of 8, 4, 4, 4 and 12 digits joined by '-'.
std::string field_id_from_bytes(std::array<uint8_t, 16> bytes);

// The current time in milliseconds since the Unix epoch.
common::Result<int64_t> now_millis();

// `intervals` (100 ns since 1601-01-01 UTC) as whole milliseconds since the
// Unix epoch; fails with "second time provided was later than self" for a
// time before the epoch.
common::Result<int64_t> millis_since_epoch(uint64_t intervals);

// The least write time that makes a field newer than `updated_at`: one
// millisecond later, held at the largest value so a row stamped there by
// another program cannot overflow it.
int64_t version_after(int64_t updated_at);

// Steps the changing statement `statement` of `db` to its end and gives the
// number of rows it changed, or the database's text.
common::Result<int64_t> sql_result_text(common::Database& db, common::Statement& statement);

}  // namespace keepsake

#endif  // KEEPSAKE_MAIN_FIELDS_H_
