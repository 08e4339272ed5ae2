// Keepsake's MCP server: its identity, its catalogue of five tools and the
// routing of tool calls to their handlers, over the shared dispatcher.
#ifndef KEEPSAKE_MAIN_SERVER_H_
#define KEEPSAKE_MAIN_SERVER_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.h"
#include "common/mcp/mcp.h"
#include "common/sqlite/sqlite.h"

namespace keepsake {

// The name, version and instructions that `initialize` announces.
common::mcp::ServerIdentity server_identity();

// One tools/list entry: the input schema (type "object", `properties`,
// `required` in the given order, always present, and additionalProperties
// false) and the annotations with the two given hints and openWorldHint
// false.
common::JsonValue tool_descriptor(std::string_view name, std::string_view description,
                                  common::JsonValue properties,
                                  const std::vector<std::string_view>& required,
                                  bool read_only_hint, bool destructive_hint);

// The five descriptors as a bare array, in catalogue order.
common::JsonValue tool_list();

// Runs the tool `name` on `db` with `arguments` exactly as the call gave
// them (null when absent); nullopt when `name` is none of the five. No
// argument is checked here: each handler has its own rules.
std::optional<common::mcp::ToolOutcome> call_tool(common::Database& db, const std::string& name,
                                                  const common::JsonValue& arguments);

// One parsed message in, at most one reply out, with the tools working on
// `db`. Never fails.
std::optional<common::JsonValue> handle_mcp_message(common::Database& db,
                                                    const common::JsonValue& message);

}  // namespace keepsake

#endif  // KEEPSAKE_MAIN_SERVER_H_
