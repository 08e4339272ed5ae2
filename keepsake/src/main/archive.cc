// Archiving and restoring fields.
#include "keepsake/src/main/archive.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "keepsake/src/main/clock.h"
#include "keepsake/src/main/fields.h"

namespace keepsake {
namespace {

using common::fail;
using common::JsonValue;

// Archive and restore both move updated_at forward, and the updated_at=?4 condition makes the
// write a compare-and-set: a row changed since it was read matches nothing.
constexpr std::string_view kArchiveSql =
    "UPDATE profile_fields SET archived_at=?1,updated_at=?2 WHERE id=?3 AND updated_at=?4";

}  // namespace

common::mcp::ToolOutcome set_archived(common::Database& db, const JsonValue& arguments,
                                      bool restore) {
  const std::string* id = common::json_as_string(common::json_member(arguments, "id"));
  if (id == nullptr) return fail("id is required");
  // The id is checked and the field read before expectedUpdatedAt is looked at, so an unknown id
  // reports not found even when no version was given.
  COMMON_ASSIGN_OR_RETURN(const ProfileField stored, read_field(db, *id));
  std::optional<int64_t> expected =
      common::json_as_i64(common::json_member(arguments, "expectedUpdatedAt"));
  if (!expected) return fail("expectedUpdatedAt is required");
  if (common::json_as_i64(common::json_member(stored, "updatedAt")) != expected) {
    return fail(std::string(kStaleFieldMessage));
  }
  // field_to_json always sets archivedAt, either to null or to an integer, so the member is
  // present.
  const bool archived = !common::json_member(stored, "archivedAt")->is_null();
  if (restore && !archived) return fail("Profile field is not archived");
  if (!restore && archived) return fail("Profile field is already archived");

  COMMON_ASSIGN_OR_RETURN(const int64_t now, now_millis());
  // Example: expected 5000 with the clock at 4990 gives 5001, so the version still rises when the
  // clock lags behind the stored time.
  const int64_t write_time = std::max(version_after(*expected), now);

  COMMON_ASSIGN_OR_RETURN(common::Statement statement, db.prepare(kArchiveSql));
  if (restore) {
    COMMON_TRY(statement.bind_null(1));
  } else {
    COMMON_TRY(statement.bind_int64(1, write_time));
  }
  COMMON_TRY(statement.bind_int64(2, write_time));
  COMMON_TRY(statement.bind_text(3, *id));
  COMMON_TRY(statement.bind_int64(4, *expected));
  COMMON_ASSIGN_OR_RETURN(const int64_t changed, statement.execute());
  // Zero rows means another writer changed the row between the read above and this write.
  if (changed == 0) return fail(std::string(kStaleFieldMessage));
  return read_field(db, *id);
}

}  // namespace keepsake
