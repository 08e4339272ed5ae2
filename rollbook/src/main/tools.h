// Rollbook's MCP tools: open, status, search and fetch. Each checks its own
// arguments, sends at most one history command and adds reader links (and,
// for fetch, the agent's text budget) to what comes back.
#ifndef ROLLBOOK_MAIN_TOOLS_H_
#define ROLLBOOK_MAIN_TOOLS_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/json.h"
#include "common/mcp/mcp.h"
#include "common/result.h"

namespace rollbook {

// What every tool call gets besides its arguments. Fixed before the first
// message is read and never changed.
struct ToolContext {
  std::string data_home;
  std::string base_url;      // "http://127.0.0.1:PORT", no trailing slash
  std::string access_token;  // 64 lowercase hex digits
};

// The tools/list result: {"tools": [descriptor, ...]} in catalogue order
// (open, status, search, fetch). Built afresh on every call; cannot fail.
common::JsonValue tool_list();

// Runs the tool `name` with `arguments` (null when absent); nullopt when
// `name` is none of rollbook's tools. Every failure is a message text.
std::optional<common::mcp::ToolOutcome> call_tool(const ToolContext& context,
                                                  const std::string& name,
                                                  const common::JsonValue& arguments);

// `base_url` + "/?token=" + `access_token`, then "#" + `ref` when a reference
// is given. Nothing is escaped: references are hex, a colon and digits.
std::string reader_link(std::string_view base_url, std::string_view access_token,
                        std::optional<std::string_view> ref = std::nullopt);

// The agent's text budget for fetch results.
inline constexpr std::size_t kRequestedPassageBytes = 20000;
inline constexpr std::size_t kOtherPassageBytes = 10000;
inline constexpr std::size_t kOtherPassagesBudget = 80000;
// Appended to every cut text; not counted against the budget.
inline constexpr std::string_view kTruncationMarker =
    "\n[Truncated for agent output; open the local reader for full text]";

}  // namespace rollbook

#endif  // ROLLBOOK_MAIN_TOOLS_H_
