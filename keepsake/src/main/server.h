// Keepsake's MCP server: its identity, its catalogue of five tools and the
// routing of tool calls to their handlers, over the shared dispatcher.
#ifndef KEEPSAKE_MAIN_SERVER_H_
#define KEEPSAKE_MAIN_SERVER_H_

#include <optional>
#include <string>

#include "common/json/json.h"
#include "common/mcp/mcp.h"
#include "common/sqlite/sqlite.h"

namespace keepsake {

// The name, version and instructions that `initialize` announces.
common::mcp::ServerIdentity server_identity();

// The five descriptors as a bare array, in catalogue order.
common::JsonValue tool_list();

// Runs the tool `name` on `db` with `arguments` exactly as the call gave
// them (null when absent); nullopt when `name` is none of the five. No
// argument is checked here: each handler has its own rules.
std::optional<common::mcp::ToolOutcome> call_tool(common::Database& db, const std::string& name,
                                                  const common::JsonValue& arguments);

// The server that answers initialize, ping, tools/list and tools/call with
// keepsake's catalogue, its tools working on `db`. Built once at start; `db`
// must outlive it.
common::mcp::McpServer make_mcp_server(common::Database& db);

}  // namespace keepsake

#endif  // KEEPSAKE_MAIN_SERVER_H_
