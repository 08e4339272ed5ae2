// Keepsake's catalogue and routing.
#include "keepsake/src/main/server.h"

#include <utility>

#include "keepsake/src/main/archive.h"
#include "keepsake/src/main/fields.h"
#include "keepsake/src/main/save.h"
#include "keepsake/src/main/search.h"

namespace keepsake {
namespace {

using common::JsonValue;
using common::mcp::tool_descriptor;
using common::mcp::ToolHints;
using common::mcp::type_schema;

// Search and get only read. Save and restore write but are not marked destructive. Archive is
// marked destructive because it hides a field, even though it erases nothing.
constexpr ToolHints kReads = {.read_only = true, .destructive = false};
constexpr ToolHints kWrites = {.read_only = false, .destructive = false};
constexpr ToolHints kHides = {.read_only = false, .destructive = true};

// The two keys every change of an existing field needs.
JsonValue id_and_version_properties() {
  JsonValue properties = JsonValue::object();
  properties["id"] = type_schema("string");
  properties["expectedUpdatedAt"] = type_schema("integer");
  return properties;
}

// The limit's bounds come from the same constants search_fields checks, so the schema and the
// handler state one range.
JsonValue search_properties() {
  JsonValue limit = type_schema("integer");
  limit["minimum"] = kMinSearchLimit;
  limit["maximum"] = kMaxSearchLimit;
  JsonValue properties = JsonValue::object();
  properties["query"] = type_schema("string");
  properties["limit"] = std::move(limit);
  properties["includeArchived"] = type_schema("boolean");
  return properties;
}

// The category enum follows kFieldCategories order. Lengths and the sensitive-label rule are not
// in the schema; save_field enforces them.
JsonValue save_properties() {
  JsonValue category = type_schema("string");
  category["enum"] = JsonValue::array();
  for (std::string_view name : kFieldCategories) category["enum"].push_back(name);
  JsonValue properties = id_and_version_properties();
  properties["category"] = std::move(category);
  for (const char* key : {"label", "value", "context", "source"}) {
    properties[key] = type_schema("string");
  }
  return properties;
}

// The id text that get_profile_field reads: anything but a JSON string
// becomes the empty text, which the identifier check then refuses.
std::string id_argument(const JsonValue& arguments) {
  const std::string* id = common::json_as_string(common::json_member(arguments, "id"));
  return id != nullptr ? *id : std::string();
}

}  // namespace

common::mcp::ServerIdentity server_identity() {
  return {"Helmora Keepsake", "0.3.0",
          "This is the user's local, editable Keepsake card for the AI. Use narrow lookup. Save "
          "only details the user asks to record; preserve their context and source. Do not store "
          "credentials or sensitive identifiers. Rollbook search is a separate source of past "
          "statements, not this saved card."};
}

JsonValue tool_list() {
  JsonValue get_properties = JsonValue::object();
  get_properties["id"] = type_schema("string");
  JsonValue tools = JsonValue::array();
  // The schema lists query as required, but search_fields itself reads an absent query as empty.
  tools.push_back(tool_descriptor(
      "search_profile_fields",
      "Find labels and categories in the user's local Keepsake card. Values are omitted; use "
      "get_profile_field for the needed value.",
      search_properties(), {"query"}, kReads));
  tools.push_back(tool_descriptor("get_profile_field",
                                  "Read one specific local Keepsake field by its ID.",
                                  std::move(get_properties), {"id"}, kReads));
  tools.push_back(tool_descriptor(
      "save_profile_field",
      "Create or update a user-controlled field on the AI's local card for the user. For an "
      "update supply id and expectedUpdatedAt from a recent read. Omitted fields retain their "
      "values. Do not store credentials, security codes, government IDs, payment cards, or "
      "insurance member IDs.",
      save_properties(), {}, kWrites));
  tools.push_back(tool_descriptor(
      "archive_profile_field",
      "Hide a local Keepsake field without erasing it. Requires id and expectedUpdatedAt from a "
      "recent read; it can be restored.",
      id_and_version_properties(), {"id", "expectedUpdatedAt"}, kHides));
  tools.push_back(tool_descriptor(
      "restore_profile_field", "Restore a previously archived local Keepsake field.",
      id_and_version_properties(), {"id", "expectedUpdatedAt"}, kWrites));
  return tools;
}

std::optional<common::mcp::ToolOutcome> call_tool(common::Database& db, const std::string& name,
                                                  const JsonValue& arguments) {
  // Names are compared exactly. Archive and restore share one handler, told apart by the restore
  // flag.
  if (name == "search_profile_fields") return search_fields(db, arguments);
  // get_profile_field alone goes through id_argument, which turns a non-string id into empty text.
  if (name == "get_profile_field") return read_field(db, id_argument(arguments));
  if (name == "save_profile_field") return save_field(db, arguments);
  if (name == "archive_profile_field") return set_archived(db, arguments, false);
  if (name == "restore_profile_field") return set_archived(db, arguments, true);
  // Any other name gives nullopt, leaving the reply for an unknown tool to the caller.
  return std::nullopt;
}

common::mcp::McpServer make_mcp_server(common::Database& db) {
  common::mcp::McpServer server;
  server.identity = server_identity();
  // The catalogue is built once, wrapped under "tools" as the list reply carries it.
  server.tool_list = JsonValue{{"tools", tool_list()}};
  // The lambda captures db by reference, which is why db must outlive the server.
  server.call_tool = [&db](const std::string& name, const JsonValue& arguments) {
    return call_tool(db, name, arguments);
  };
  return server;
}

}  // namespace keepsake
