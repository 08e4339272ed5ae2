// Reading profile fields, identifiers and the clock.
#include "keepsake/src/main/fields.h"

#include <limits>
#include <span>
#include <utility>

#include "common/platform/platform.h"

namespace keepsake {
namespace {

using common::fail;
using common::JsonValue;
using common::Result;

constexpr uint64_t kUnixEpochIntervals = 116444736000000000ULL;
constexpr uint64_t kIntervalsPerSecond = 10000000ULL;

constexpr const char* kTextKeys[] = {"id", "category", "label", "value", "context", "source"};

bool is_id_char(char c) {
  return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool is_field_id_text(std::string_view id) {
  if (id.size() != 36) return false;
  for (char c : id) {
    if (!is_id_char(c)) return false;
  }
  return true;
}

common::mcp::ToolOutcome read_field(common::Database& db, std::string_view id) {
  if (!is_field_id_text(id)) return fail("Invalid profile field ID");
  std::string sql(SELECT_FIELDS_SQL);
  sql += " WHERE id=?1";
  Result<common::Statement> statement = db.prepare(sql);
  if (!statement.ok()) return fail(statement.error());
  COMMON_TRY(statement->bind_text(1, id));
  Result<bool> row = statement->step();
  if (!row.ok()) return fail(row.error());
  if (!*row) return fail("Profile field not found");
  return field_to_json(*statement);
}

Result<ProfileField> field_to_json(const common::Statement& row) {
  JsonValue field = JsonValue::object();
  for (int i = 0; i < 6; ++i) {
    Result<std::string> text = row.column_text(i);
    if (!text.ok()) return fail(text.error());
    field[kTextKeys[i]] = std::move(*text);
  }
  Result<int64_t> updated_at = row.column_int64(6);
  if (!updated_at.ok()) return fail(updated_at.error());
  field["updatedAt"] = *updated_at;
  if (row.column_type(7) == SQLITE_NULL) {
    field["archivedAt"] = nullptr;
  } else {
    Result<int64_t> archived_at = row.column_int64(7);
    if (!archived_at.ok()) return fail(archived_at.error());
    field["archivedAt"] = *archived_at;
  }
  return field;
}

Result<std::string> new_field_id() {
  std::array<uint8_t, 16> bytes{};
  COMMON_TRY(common::fill_random(bytes));
  return field_id_from_bytes(bytes);
}

std::string field_id_from_bytes(std::array<uint8_t, 16> bytes) {
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  std::string hex = common::lower_hex(bytes);
  for (std::size_t dash : {8, 13, 18, 23}) hex.insert(dash, 1, '-');
  return hex;
}

Result<int64_t> now_millis() { return millis_since_epoch(common::precise_system_time()); }

Result<int64_t> millis_since_epoch(uint64_t intervals) {
  if (intervals < kUnixEpochIntervals) return fail("second time provided was later than self");
  const uint64_t since_epoch = intervals - kUnixEpochIntervals;
  const uint64_t seconds = since_epoch / kIntervalsPerSecond;
  const uint64_t nanoseconds = (since_epoch % kIntervalsPerSecond) * 100;
  return static_cast<int64_t>(seconds * 1000 + nanoseconds / 1000000);
}

int64_t version_after(int64_t updated_at) {
  if (updated_at == std::numeric_limits<int64_t>::max()) return updated_at;
  return updated_at + 1;
}

Result<int64_t> sql_result_text(common::Database& db, common::Statement& statement) {
  while (true) {
    Result<bool> row = statement.step();
    if (!row.ok()) return fail(row.error());
    if (!*row) return db.changes();
  }
}

}  // namespace keepsake
