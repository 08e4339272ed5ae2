// Rollbook's MCP server: its identity and its tools, bound to one context.
#ifndef ROLLBOOK_MAIN_MCP_SERVER_H_
#define ROLLBOOK_MAIN_MCP_SERVER_H_

#include "common/mcp/mcp.h"
#include "rollbook/src/main/tools.h"

namespace rollbook {

// The server that answers initialize, ping, tools/list and tools/call with
// rollbook's catalogue; `context` is copied into it.
common::mcp::McpServer make_mcp_server(const ToolContext& context);

}  // namespace rollbook

#endif  // ROLLBOOK_MAIN_MCP_SERVER_H_
