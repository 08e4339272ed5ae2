// Saving a field: validation, the guard, the write and the read-back.
#include "keepsake/src/main/save.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/text/text.h"
#include "keepsake/src/main/clock.h"
#include "keepsake/src/main/field_id.h"
#include "keepsake/src/main/text_arg.h"

namespace keepsake {
namespace {

using common::fail;
using common::JsonValue;
using common::Result;

// Triggered by the label alone, through is_sensitive_label; the value is not checked against these
// phrases.
constexpr std::string_view kSensitiveMessage =
    "Do not store passwords, security codes, government IDs, payment cards, or insurance member "
    "IDs in Keepsake";

// The longest text of each field, in characters.
constexpr std::size_t kMaxCategoryChars = 32;
constexpr std::size_t kMaxLabelChars = 120;
constexpr std::size_t kMaxValueChars = 2000;
constexpr std::size_t kMaxContextChars = 500;
constexpr std::size_t kMaxSourceChars = 300;

// The archived_at IS NULL condition makes an update that races with an archive match no row and
// report stale, instead of editing the archived field.
constexpr std::string_view kUpdateSql =
    "UPDATE profile_fields SET category=?1,label=?2,value=?3,context=?4,source=?5,updated_at=?6 "
    "WHERE id=?7 AND updated_at=?8 AND archived_at IS NULL";
// The positional VALUES follow the column order of kSchemaSql's table: id first, and archived_at
// last and NULL on creation.
constexpr std::string_view kInsertSql =
    "INSERT INTO profile_fields VALUES (?1,?2,?3,?4,?5,?6,?7,NULL)";

// The five texts of a field as they will be stored.
struct FieldTexts {
  std::string category;
  std::string label;
  std::string value;
  std::string context;
  std::string source;
};

// The suffix separates a stale save from a stale archive or restore, which use kStaleFieldMessage
// alone.
common::Failure<std::string> stale_failure() {
  return fail(std::string(kStaleFieldMessage) + " before updating");
}

// "category must be name, email, ..., or other", from kFieldCategories.
std::string category_message() {
  std::string message = "category must be ";
  for (std::size_t i = 0; i < kFieldCategories.size(); ++i) {
    // Example with categories a, b and c: "category must be a, b, or c"; with a single category,
    // just "category must be a".
    if (i > 0) message += i + 1 == kFieldCategories.size() ? ", or " : ", ";
    message += kFieldCategories[i];
  }
  return message;
}

bool is_field_category(std::string_view category) {
  return std::find(kFieldCategories.begin(), kFieldCategories.end(), category) !=
         kFieldCategories.end();
}

std::optional<int64_t> existing_updated_at(const ProfileField* existing) {
  if (existing == nullptr) return std::nullopt;
  return common::json_as_i64(common::json_member(*existing, "updatedAt"));
}

// The texts to store, each read from the arguments or, for a key an update
// leaves out, from the stored record, and checked in the order of the
// fields: the first failing check is the save's message.
Result<FieldTexts> read_texts(const JsonValue& arguments, const ProfileField* existing) {
  // On an update, each key falls back to the stored value, so a partial update still runs every
  // check using the old texts.
  auto text = [&](std::string_view key, std::size_t max_chars, bool may_be_empty) {
    return text_arg(arg_or_existing(arguments, existing, key), key, max_chars, may_be_empty);
  };
  FieldTexts texts;
  COMMON_ASSIGN_OR_RETURN(const std::string category, text("category", kMaxCategoryChars, false));
  // The lowercased form is the one checked and the one stored, so the argument's letter case does
  // not matter.
  texts.category = common::to_lower(category);
  if (!is_field_category(texts.category)) return fail(category_message());
  COMMON_ASSIGN_OR_RETURN(texts.label, text("label", kMaxLabelChars, false));
  // Checked after the length check, so an over-long label reports its length before any sensitive
  // phrase.
  if (is_sensitive_label(texts.label)) return fail(std::string(kSensitiveMessage));
  COMMON_ASSIGN_OR_RETURN(texts.value, text("value", kMaxValueChars, false));
  COMMON_ASSIGN_OR_RETURN(texts.context, text("context", kMaxContextChars, true));
  COMMON_ASSIGN_OR_RETURN(texts.source, text("source", kMaxSourceChars, true));
  return texts;
}

// first is the parameter number of category; the update binds from 1, and the insert binds from 2,
// after the id.
common::Status bind_texts(common::Statement& statement, int first, const FieldTexts& texts) {
  COMMON_TRY(statement.bind_text(first, texts.category));
  COMMON_TRY(statement.bind_text(first + 1, texts.label));
  COMMON_TRY(statement.bind_text(first + 2, texts.value));
  COMMON_TRY(statement.bind_text(first + 3, texts.context));
  COMMON_TRY(statement.bind_text(first + 4, texts.source));
  return {};
}

common::mcp::ToolOutcome update_field(common::Database& db, const JsonValue& arguments,
                                      const ProfileField& existing, const FieldTexts& texts,
                                      int64_t write_time) {
  std::optional<int64_t> expected =
      common::json_as_i64(common::json_member(arguments, "expectedUpdatedAt"));
  // Only updates read the version; a create never looks at it.
  if (!expected) return fail("expectedUpdatedAt is required for an update");
  // Refusing before the write means a save that reports a stale version has
  // never touched the row; the statement's own condition still catches a
  // change that another process makes after our read.
  if (existing_updated_at(&existing) != expected) return stale_failure();
  // existing came from field_to_json, which always sets id from the row's text column.
  const std::string id = existing["id"].get<std::string>();

  COMMON_ASSIGN_OR_RETURN(common::Statement statement, db.prepare(kUpdateSql));
  COMMON_TRY(bind_texts(statement, 1, texts));
  COMMON_TRY(statement.bind_int64(6, write_time));
  COMMON_TRY(statement.bind_text(7, id));
  COMMON_TRY(statement.bind_int64(8, *expected));
  COMMON_ASSIGN_OR_RETURN(const int64_t changed, statement.execute());
  // Zero rows means another process changed or archived the row after the read.
  if (changed == 0) return stale_failure();
  return read_field(db, id);
}

common::mcp::ToolOutcome create_field(common::Database& db, const std::string& id,
                                      const FieldTexts& texts, int64_t write_time) {
  COMMON_ASSIGN_OR_RETURN(common::Statement statement, db.prepare(kInsertSql));
  COMMON_TRY(statement.bind_text(1, id));
  COMMON_TRY(bind_texts(statement, 2, texts));
  COMMON_TRY(statement.bind_int64(7, write_time));
  COMMON_TRY(statement.execute());
  return read_field(db, id);
}

}  // namespace

const JsonValue* arg_or_existing(const JsonValue& arguments, const ProfileField* existing,
                                 std::string_view key) {
  // A key present in the arguments wins even when it is null or not a string; text_arg then judges
  // it, so an explicit null is never replaced by the stored value.
  if (const JsonValue* given = common::json_member(arguments, key)) return given;
  if (existing == nullptr) return nullptr;
  return common::json_member(*existing, key);
}

bool is_sensitive_label(std::string_view label) {
  // The match is a substring search on the lowercased label, so a phrase inside a longer label
  // also counts.
  const std::string lowered = common::to_lower(label);
  return std::any_of(
      kSensitiveLabelPhrases.begin(), kSensitiveLabelPhrases.end(),
      [&](std::string_view phrase) { return lowered.find(phrase) != std::string::npos; });
}

common::mcp::ToolOutcome save_field(common::Database& db, const JsonValue& arguments) {
  if (!arguments.is_object()) return fail("Profile field must be an object");

  std::optional<ProfileField> existing;
  // A present id makes the save an update of that field, and an absent id makes it a create; a
  // present id that is not a string is refused.
  if (const JsonValue* id = common::json_member(arguments, "id")) {
    const std::string* id_text = common::json_as_string(id);
    if (id_text == nullptr) return fail("Invalid profile field ID");
    // read_field refuses a malformed or unknown id, so an update never creates a row under an id
    // the caller chose.
    COMMON_ASSIGN_OR_RETURN(existing, read_field(db, *id_text));
    // An archived field must be restored first; the UPDATE would also match nothing, but this
    // check gives a clearer message.
    if (common::json_member(*existing, "archivedAt")->is_number_integer()) {
      return fail("Restore this archived field before editing it");
    }
  }
  const ProfileField* stored = existing ? &*existing : nullptr;

  // All validation runs before the id, the clock and the write, so a refused save leaves nothing
  // behind.
  COMMON_ASSIGN_OR_RETURN(const FieldTexts texts, read_texts(arguments, stored));

  // Drawn for updates too, so a broken random source shows on every save.
  COMMON_ASSIGN_OR_RETURN(const std::string new_id, new_field_id());
  COMMON_ASSIGN_OR_RETURN(const int64_t now, now_millis());
  // For a create the floor is version_after(0) = 1; for an update stored at 5000 with the clock at
  // 4990 it is 5001.
  const int64_t write_time = std::max(now, version_after(existing_updated_at(stored).value_or(0)));

  // On an update, new_id is drawn but never used.
  if (stored != nullptr) return update_field(db, arguments, *stored, texts, write_time);
  return create_field(db, new_id, texts, write_time);
}

}  // namespace keepsake
