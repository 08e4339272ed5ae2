// The tool save_profile_field: creating and updating a field of the card with
// its text rules, the category list, the sensitive-label guard and
// optimistic concurrency on `updatedAt`.
#ifndef KEEPSAKE_MAIN_SAVE_H_
#define KEEPSAKE_MAIN_SAVE_H_

#include <array>
#include <string_view>

#include "common/json/json.h"
#include "common/mcp/mcp.h"
#include "common/sqlite/sqlite.h"
#include "keepsake/src/main/fields.h"

namespace keepsake {

// The categories a field may have, in the order the messages list them.
inline constexpr std::array<std::string_view, 8> kFieldCategories = {
    "name", "email", "phone", "address", "birthday", "account", "preference", "other"};

// Phrases that a lowercased label may not contain anywhere, inside longer
// words too: labels naming credentials or sensitive identifiers.
inline constexpr std::array<std::string_view, 14> kSensitiveLabelPhrases = {
    "password",       "passphrase",  "secret",          "api key",      "token",
    "one-time",       "otp",         "social security", "ssn",          "passport",
    "driver license", "credit card", "member id",       "member number"};

// The member `key` of `arguments` when present there (null included), else
// that of `existing` (the stored record of an update; nullptr for a create),
// else nullptr. The result points into one of the two.
const common::JsonValue* arg_or_existing(const common::JsonValue& arguments,
                                         const ProfileField* existing, std::string_view key);

// True when the full-Unicode lowercase form of `label` contains one of
// kSensitiveLabelPhrases.
bool is_sensitive_label(std::string_view label);

// The handler of save_profile_field. Without `id` it creates a field; with
// `id` it updates the stored one, keeping stored values for absent keys, and
// requires `expectedUpdatedAt` to equal the stored `updatedAt`. Every write
// time is later than the stored one. Gives the field as stored afterwards
// (all eight keys) or the first failing check's message; nothing is written
// when a check fails.
common::mcp::ToolOutcome save_field(common::Database& db, const common::JsonValue& arguments);

}  // namespace keepsake

#endif  // KEEPSAKE_MAIN_SAVE_H_
