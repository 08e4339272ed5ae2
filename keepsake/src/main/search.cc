// Searching the card without values.
#include "keepsake/src/main/search.h"

#include <cstdint>
#include <string>
#include <utility>

#include "common/text/text.h"
#include "keepsake/src/main/card_db.h"
#include "keepsake/src/main/fields.h"
#include "keepsake/src/main/text_arg.h"

namespace keepsake {
namespace {

using common::JsonValue;

// Renaming kLowerFunction without changing the condition SQL fails the build here. Columns are
// lowered by that function and the query by common::to_lower, so this keeps the two mappings from
// drifting apart.
static_assert(kSearchConditionSql.find(kLowerFunction) != std::string_view::npos);

}  // namespace

common::mcp::ToolOutcome search_fields(common::Database& db, const JsonValue& arguments) {
  // An absent or null query reads as empty text. The condition treats an empty ?1 as matching
  // every row. For example, "  Email " is trimmed to "Email" and bound as "email".
  COMMON_ASSIGN_OR_RETURN(const std::string query, text_arg(common::json_member(arguments, "query"),
                                                            "query", kMaxQueryChars, true));
  const std::string lowered = common::to_lower(query);
  const bool include_archived =
      common::json_is_true(common::json_member(arguments, "includeArchived"));
  // Any non-integer, including a string such as "5", falls back to the default. An integer 0 or 51
  // is refused by the range check below.
  const int64_t limit =
      common::json_as_i64(common::json_member(arguments, "limit")).value_or(kDefaultSearchLimit);
  if (limit < kMinSearchLimit || limit > kMaxSearchLimit) {
    return common::fail("limit must be " + std::to_string(kMinSearchLimit) + "\u2013" +
                        std::to_string(kMaxSearchLimit));
  }

  // The condition's placeholders are bound in order: lowered query, archived flag, limit.
  std::string sql(kSelectFieldsSql);
  sql += kSearchConditionSql;
  COMMON_ASSIGN_OR_RETURN(common::Statement statement, db.prepare(sql));
  COMMON_TRY(statement.bind_text(1, lowered));
  COMMON_TRY(statement.bind_int64(2, include_archived ? 1 : 0));
  COMMON_TRY(statement.bind_int64(3, limit));

  JsonValue fields = JsonValue::array();
  while (true) {
    // Any step or conversion error returns its message at once, dropping the fields gathered so
    // far.
    COMMON_ASSIGN_OR_RETURN(const bool row, statement.step());
    if (!row) break;
    COMMON_ASSIGN_OR_RETURN(ProfileField field, field_to_json(statement));
    // The value is removed before listing, so values leave the card only through
    // get_profile_field.
    field.erase("value");
    fields.push_back(std::move(field));
  }
  JsonValue result = JsonValue::object();
  result["count"] = static_cast<uint64_t>(fields.size());
  result["fields"] = std::move(fields);
  result["localOnly"] = true;
  result["valuesOmitted"] = true;
  return result;
}

}  // namespace keepsake
