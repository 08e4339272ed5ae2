// Placeholder until the tools land: an empty catalogue.
#include "rollbook/src/main/tools.h"

namespace rollbook {
common::JsonValue tool_list() { return {{"tools", common::JsonValue::array()}}; }
std::optional<common::mcp::ToolOutcome> call_tool(const ToolContext&, const std::string&,
                                                  const common::JsonValue&) {
  return std::nullopt;
}
}  // namespace rollbook
