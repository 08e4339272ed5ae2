// Rollbook's MCP tools: open, status, search and fetch.
#ifndef ROLLBOOK_MAIN_TOOLS_H_
#define ROLLBOOK_MAIN_TOOLS_H_

#include <optional>
#include <string>

#include "common/json/json.h"
#include "common/mcp/mcp.h"

namespace rollbook {

// What every tool call gets besides its arguments.
struct ToolContext {
  std::string data_home;
  std::string base_url;
  std::string access_token;
};

// The tools/list result: {"tools": [descriptor, ...]} in catalogue order.
common::JsonValue tool_list();

// Runs the tool `name` with `arguments` (null when absent); nullopt when
// `name` is none of rollbook's tools.
std::optional<common::mcp::ToolOutcome> call_tool(const ToolContext& context,
                                                  const std::string& name,
                                                  const common::JsonValue& arguments);

}  // namespace rollbook

#endif  // ROLLBOOK_MAIN_TOOLS_H_
