// Reading profile fields.
#include "keepsake/src/main/fields.h"

#include <string>
#include <utility>

#include "common/text/text.h"

namespace keepsake {
namespace {

using common::fail;
using common::JsonValue;
using common::Result;

// The text columns in the order of kSelectFieldsSql.
constexpr const char* kTextKeys[] = {"id", "category", "label", "value", "context", "source"};
// Positions follow kSelectFieldsSql; the six text columns occupy positions 0 to 5 in kTextKeys
// order.
constexpr int kUpdatedAtColumn = 6;
constexpr int kArchivedAtColumn = 7;

bool is_id_char(char c) { return c == '-' || common::hex_digit_value(c) >= 0; }

}  // namespace

bool is_field_id_text(std::string_view id) {
  // Only length and characters are checked: 36 dashes pass this test and are then simply not
  // found.
  if (id.size() != 36) return false;
  for (char c : id) {
    if (!is_id_char(c)) return false;
  }
  return true;
}

common::mcp::ToolOutcome read_field(common::Database& db, std::string_view id) {
  // Checked before prepare, so a malformed id never reaches the database.
  if (!is_field_id_text(id)) return fail("Invalid profile field ID");
  std::string sql(kSelectFieldsSql);
  sql += " WHERE id=?1";
  COMMON_ASSIGN_OR_RETURN(common::Statement statement, db.prepare(sql));
  COMMON_TRY(statement.bind_text(1, id));
  // A single step is enough because id is the primary key, so at most one row matches.
  COMMON_ASSIGN_OR_RETURN(const bool found, statement.step());
  if (!found) return fail("Profile field not found");
  return field_to_json(statement);
}

Result<ProfileField> field_to_json(const common::Statement& row) {
  JsonValue field = JsonValue::object();
  for (int i = 0; i < static_cast<int>(std::size(kTextKeys)); ++i) {
    // The first column of the wrong kind stops the conversion, and its error becomes the result.
    COMMON_ASSIGN_OR_RETURN(field[kTextKeys[i]], row.column_text(i));
  }
  COMMON_ASSIGN_OR_RETURN(field["updatedAt"], row.column_int64(kUpdatedAtColumn));
  // The type is checked first, so a NULL archived_at becomes JSON null instead of going through
  // column_int64.
  if (row.column_type(kArchivedAtColumn) == common::ColumnType::kNull) {
    field["archivedAt"] = nullptr;
  } else {
    COMMON_ASSIGN_OR_RETURN(field["archivedAt"], row.column_int64(kArchivedAtColumn));
  }
  return field;
}

}  // namespace keepsake
