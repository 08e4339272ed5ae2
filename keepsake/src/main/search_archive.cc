// Searching the card without values, and moving fields in and out of the
// archive.
#include "keepsake/src/main/search_archive.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/text/text.h"
#include "keepsake/src/main/card_db.h"
#include "keepsake/src/main/fields.h"
#include "keepsake/src/main/save.h"

namespace keepsake {
namespace {

using common::fail;
using common::JsonValue;
using common::Result;

// Renaming kLowerFunction without changing SEARCH_CONDITION_SQL fails the build, which keeps the
// query's and the columns' lowering the same.
static_assert(SEARCH_CONDITION_SQL.find(kLowerFunction) != std::string_view::npos);

constexpr int64_t kDefaultLimit = 20;
constexpr int64_t kMaxLimit = 50;

// One text for both a version mismatch caught before the write and an update that matched no row,
// so a caller reacts to either race the same way.
constexpr std::string_view kStaleMessage = "Profile field changed since it was read; read it again";

// Matching on updated_at=?4 means a write landing between the read and this statement makes the
// update change no row instead of overwriting it. ?1 is archived_at, null on restore.
constexpr std::string_view kArchiveSql =
    "UPDATE profile_fields SET archived_at=?1,updated_at=?2 WHERE id=?3 AND updated_at=?4";

}  // namespace

common::mcp::ToolOutcome search_fields(common::Database& db, const JsonValue& arguments) {
  Result<std::string> query = text_arg(common::json_member(arguments, "query"), "query", 120, true);
  if (!query.ok()) return fail(query.error());
  const std::string lowered = common::to_lower(*query);
  const bool include_archived =
      common::json_is_true(common::json_member(arguments, "includeArchived"));
  const int64_t limit =
      common::json_as_i64(common::json_member(arguments, "limit")).value_or(kDefaultLimit);
  // The lower bound of 1 is written inline, so a limit of 0 or any negative value fails with this
  // message.
  if (limit < 1 || limit > kMaxLimit) return fail("limit must be 1\u201350");

  std::string sql(SELECT_FIELDS_SQL);
  sql += SEARCH_CONDITION_SQL;
  Result<common::Statement> statement = db.prepare(sql);
  if (!statement.ok()) return fail(statement.error());
  COMMON_TRY(statement->bind_text(1, lowered));
  COMMON_TRY(statement->bind_int64(2, include_archived ? 1 : 0));
  COMMON_TRY(statement->bind_int64(3, limit));

  JsonValue fields = JsonValue::array();
  while (true) {
    Result<bool> row = statement->step();
    if (!row.ok()) return fail(row.error());
    if (!*row) break;
    Result<ProfileField> field = field_to_json(*statement);
    if (!field.ok()) return fail(field.error());
    field->erase("value");
    fields.push_back(std::move(*field));
  }
  JsonValue result = JsonValue::object();
  result["count"] = static_cast<uint64_t>(fields.size());
  result["fields"] = std::move(fields);
  result["localOnly"] = true;
  result["valuesOmitted"] = true;
  return result;
}

common::mcp::ToolOutcome set_archived(common::Database& db, const JsonValue& arguments,
                                      bool restore) {
  // A non-string id is refused before any read.
  const std::string* id = common::json_as_string(common::json_member(arguments, "id"));
  if (id == nullptr) return fail("id is required");
  // A failed read, such as an unknown id, is returned unchanged.
  common::mcp::ToolOutcome stored = read_field(db, *id);
  if (!stored.ok()) return stored;
  std::optional<int64_t> expected =
      common::json_as_i64(common::json_member(arguments, "expectedUpdatedAt"));
  if (!expected) return fail("expectedUpdatedAt is required");
  // Both sides are optionals, so a stored updatedAt that is not an integer compares unequal and is
  // reported as stale.
  if (common::json_as_i64(common::json_member(*stored, "updatedAt")) != expected) {
    return fail(std::string(kStaleMessage));
  }
  const bool archived = !common::json_member(*stored, "archivedAt")->is_null();
  if (restore && !archived) return fail("Profile field is not archived");
  if (!restore && archived) return fail("Profile field is already archived");

  Result<int64_t> now = now_millis();
  if (!now.ok()) return fail(now.error());
  // The clock reading is used unless version_after(expected) is larger, for example when the clock
  // reads earlier than the stored time.
  const int64_t write_time = std::max(version_after(*expected), *now);

  Result<common::Statement> statement = db.prepare(kArchiveSql);
  if (!statement.ok()) return fail(statement.error());
  // Archiving writes the same time into archived_at and updated_at. Restoring nulls archived_at
  // but still advances updated_at, so the old expectedUpdatedAt goes stale either way.
  if (restore) {
    COMMON_TRY(statement->bind_null(1));
  } else {
    COMMON_TRY(statement->bind_int64(1, write_time));
  }
  COMMON_TRY(statement->bind_int64(2, write_time));
  COMMON_TRY(statement->bind_text(3, *id));
  COMMON_TRY(statement->bind_int64(4, *expected));
  Result<int64_t> changed = sql_result_text(db, *statement);
  if (!changed.ok()) return fail(changed.error());
  // Zero changed rows means updated_at moved after the check above.
  if (*changed == 0) return fail(std::string(kStaleMessage));
  // The row is read again so the reply carries the new updatedAt that the next call must send.
  return read_field(db, *id);
}

}  // namespace keepsake
