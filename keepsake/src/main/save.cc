// Saving a field: validation, the guard, the write and the read-back.
#include "keepsake/src/main/save.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "common/text/text.h"

namespace keepsake {
namespace {

using common::fail;
using common::JsonValue;
using common::Result;

constexpr std::string_view kStaleMessage =
    "Profile field changed since it was read; read it again before updating";
constexpr std::string_view kSensitiveMessage =
    "Do not store passwords, security codes, government IDs, payment cards, or insurance member "
    "IDs in Keepsake";
constexpr std::string_view kCategoryMessage =
    "category must be name, email, phone, address, birthday, account, preference, or other";

constexpr std::string_view kUpdateSql =
    "UPDATE profile_fields SET category=?1,label=?2,value=?3,context=?4,source=?5,updated_at=?6 "
    "WHERE id=?7 AND updated_at=?8 AND archived_at IS NULL";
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

std::string limit_message(std::string_view name, std::size_t max_chars, bool may_be_empty) {
  std::string message(name);
  message += " must be ";
  if (!may_be_empty) message += "nonempty ";
  message += "text up to " + std::to_string(max_chars) + " characters";
  return message;
}

bool is_field_category(std::string_view category) {
  return std::find(FIELD_CATEGORIES.begin(), FIELD_CATEGORIES.end(), category) !=
         FIELD_CATEGORIES.end();
}

std::optional<std::string> existing_id(const ProfileField* existing) {
  if (existing == nullptr) return std::nullopt;
  const std::string* id = common::json_as_string(common::json_member(*existing, "id"));
  if (id == nullptr) return std::nullopt;
  return *id;
}

std::optional<int64_t> existing_updated_at(const ProfileField* existing) {
  if (existing == nullptr) return std::nullopt;
  return common::json_as_i64(common::json_member(*existing, "updatedAt"));
}

common::Failure<std::string> expected_missing_error() {
  return fail("expectedUpdatedAt is required for an update");
}

// Steps 3 to 7 of a save: each text read from the arguments or, for an
// absent key of an update, from the stored record, and checked in turn.
Result<FieldTexts> read_texts(const JsonValue& arguments, const ProfileField* existing) {
  FieldTexts texts;
  Result<std::string> category =
      text_arg(arg_or_existing(arguments, existing, "category"), "category", 32, false);
  if (!category.ok()) return fail(category.error());
  texts.category = common::to_lower(*category);
  if (!is_field_category(texts.category)) return fail(std::string(kCategoryMessage));

  Result<std::string> label =
      text_arg(arg_or_existing(arguments, existing, "label"), "label", 120, false);
  if (!label.ok()) return fail(label.error());
  if (is_sensitive_label(*label)) return fail(std::string(kSensitiveMessage));
  texts.label = std::move(*label);

  Result<std::string> value =
      text_arg(arg_or_existing(arguments, existing, "value"), "value", 2000, false);
  if (!value.ok()) return fail(value.error());
  texts.value = std::move(*value);

  Result<std::string> context =
      text_arg(arg_or_existing(arguments, existing, "context"), "context", 500, true);
  if (!context.ok()) return fail(context.error());
  texts.context = std::move(*context);

  Result<std::string> source =
      text_arg(arg_or_existing(arguments, existing, "source"), "source", 300, true);
  if (!source.ok()) return fail(source.error());
  texts.source = std::move(*source);
  return texts;
}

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
  if (!expected) return expected_missing_error();
  // Refusing before the write means a save that reports a stale version has
  // never touched the row; the statement's own condition still catches a
  // change that another process makes after our read.
  if (existing_updated_at(&existing) != expected) return fail(std::string(kStaleMessage));
  const std::string id = *existing_id(&existing);

  Result<common::Statement> statement = db.prepare(kUpdateSql);
  if (!statement.ok()) return fail(statement.error());
  COMMON_TRY(bind_texts(*statement, 1, texts));
  COMMON_TRY(statement->bind_int64(6, write_time));
  COMMON_TRY(statement->bind_text(7, id));
  COMMON_TRY(statement->bind_int64(8, *expected));
  Result<int64_t> changed = sql_result_text(db, *statement);
  if (!changed.ok()) return fail(changed.error());
  if (*changed == 0) return fail(std::string(kStaleMessage));
  return read_field(db, id);
}

common::mcp::ToolOutcome create_field(common::Database& db, const std::string& id,
                                      const FieldTexts& texts, int64_t write_time) {
  Result<common::Statement> statement = db.prepare(kInsertSql);
  if (!statement.ok()) return fail(statement.error());
  COMMON_TRY(statement->bind_text(1, id));
  COMMON_TRY(bind_texts(*statement, 2, texts));
  COMMON_TRY(statement->bind_int64(7, write_time));
  Result<int64_t> changed = sql_result_text(db, *statement);
  if (!changed.ok()) return fail(changed.error());
  return read_field(db, id);
}

}  // namespace

Result<std::string> text_arg(const JsonValue* value, std::string_view name, std::size_t max_chars,
                             bool may_be_empty) {
  std::string_view text;
  if (value != nullptr && !value->is_null()) {
    const std::string* string = common::json_as_string(value);
    if (string == nullptr) return fail(std::string(name) + " must be text");
    text = common::trim(*string);
  }
  if ((text.empty() && !may_be_empty) || common::count_chars(text) > max_chars) {
    return fail(limit_message(name, max_chars, may_be_empty));
  }
  return std::string(text);
}

const JsonValue* arg_or_existing(const JsonValue& arguments, const ProfileField* existing,
                                 std::string_view key) {
  if (const JsonValue* given = common::json_member(arguments, key)) return given;
  if (existing == nullptr) return nullptr;
  return common::json_member(*existing, key);
}

bool is_sensitive_label(std::string_view label) {
  const std::string lowered = common::to_lower(label);
  return std::any_of(
      SENSITIVE_LABEL_PHRASES.begin(), SENSITIVE_LABEL_PHRASES.end(),
      [&](std::string_view phrase) { return lowered.find(phrase) != std::string::npos; });
}

common::mcp::ToolOutcome save_field(common::Database& db, const JsonValue& arguments) {
  if (!arguments.is_object()) return fail("Profile field must be an object");

  std::optional<ProfileField> existing;
  if (const JsonValue* id = common::json_member(arguments, "id")) {
    const std::string* id_text = common::json_as_string(id);
    if (id_text == nullptr) return fail("Invalid profile field ID");
    common::mcp::ToolOutcome record = read_field(db, *id_text);
    if (!record.ok()) return record;
    if (common::json_member(*record, "archivedAt")->is_number_integer()) {
      return fail("Restore this archived field before editing it");
    }
    existing = std::move(*record);
  }
  const ProfileField* stored = existing ? &*existing : nullptr;

  Result<FieldTexts> texts = read_texts(arguments, stored);
  if (!texts.ok()) return fail(texts.error());

  // Drawn for updates too, so a broken random source shows on every save.
  Result<std::string> new_id = new_field_id();
  if (!new_id.ok()) return fail(new_id.error());
  Result<int64_t> now = now_millis();
  if (!now.ok()) return fail(now.error());
  const int64_t write_time = std::max(*now, version_after(existing_updated_at(stored).value_or(0)));

  if (stored != nullptr) return update_field(db, arguments, *stored, *texts, write_time);
  return create_field(db, *new_id, *texts, write_time);
}

}  // namespace keepsake
