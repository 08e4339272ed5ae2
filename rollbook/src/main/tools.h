// Rollbook's MCP tools: open, status, search and fetch. Each checks its own
// arguments, sends at most one history command and adds reader links (and,
// for fetch, the agent's text budget) to what comes back.
#ifndef ROLLBOOK_MAIN_TOOLS_H_
#define ROLLBOOK_MAIN_TOOLS_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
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

// One catalogue entry: `properties` is the object of property schemas and
// `required` the required argument names in order. The annotations are the
// same read-only, closed-world, non-destructive hints for every tool.
common::JsonValue tool_descriptor(std::string_view name, std::string_view description,
                                  common::JsonValue properties,
                                  std::initializer_list<std::string_view> required);

// Runs the tool `name` with `arguments` (null when absent); nullopt when
// `name` is none of rollbook's tools. Every failure is a message text.
std::optional<common::mcp::ToolOutcome> call_tool(const ToolContext& context,
                                                  const std::string& name,
                                                  const common::JsonValue& arguments);

// The check every tool starts with: `arguments` must be an object whose keys
// are all in `allowed`. Fails with "Expected an argument object" or
// "Unexpected argument"; values are not looked at.
common::Status check_argument_keys(const common::JsonValue& arguments,
                                   std::span<const std::string_view> allowed);

// The argument readers. A missing key and a value of any other JSON type read
// as absent; nothing is converted.
//
// read_text: the member `key` when it is a JSON string, else nullptr.
const std::string* read_text(const common::JsonValue& arguments, std::string_view key);
// read_flag: true only for the JSON value true.
bool read_flag(const common::JsonValue& arguments, std::string_view key);
// read_count: the member `key` when it is a JSON integer from 0 up that fits
// 64 bits; nullopt for negatives, fractions, exponents, strings and the rest.
std::optional<uint64_t> read_count(const common::JsonValue& arguments, std::string_view key);

// The search command for the `search` tool's `arguments`, after every check
// of that tool in its order (keys, query, kind, thread), with every key of
// the command present and the counts clamped.
common::Result<common::JsonValue> search_command(const common::JsonValue& arguments);

// The read command for the `fetch` tool's `arguments`, after its checks
// (keys, then id), with before/after clamped to 30.
common::Result<common::JsonValue> fetch_command(const common::JsonValue& arguments);

// `base_url` + "/?token=" + `access_token`, then "#" + `ref` when a reference
// is given. Nothing is escaped: references are hex, a colon and digits.
std::string reader_link(std::string_view base_url, std::string_view access_token,
                        std::optional<std::string_view> ref = std::nullopt);

// Sets `url` on every element of a search page's `results` array: the link to
// that element's `ref` (the plain link when `ref` is no string).
void add_result_links(common::JsonValue& page, std::string_view base_url,
                      std::string_view access_token);

// The agent's text budget for fetch results.
inline constexpr std::size_t kRequestedPassageBytes = 20000;
inline constexpr std::size_t kOtherPassageBytes = 10000;
inline constexpr std::size_t kOtherPassagesBudget = 80000;
// Appended to every cut text; not counted against the budget.
inline constexpr std::string_view kTruncationMarker =
    "\n[Truncated for agent output; open the local reader for full text]";

// Cuts the texts of a read result's `passages` in place: the passage whose
// `ref` equals `requested` keeps at most 20000 bytes; every other passage at
// most 10000 and never more than what is left of 80000 shared bytes. Cuts
// fall on character boundaries and get the marker and `truncated`; the result
// then gets `truncatedForAgent`. Anything that is not a passage text is left
// alone.
void truncate_for_agent(common::JsonValue& result, std::string_view requested);

}  // namespace rollbook

#endif  // ROLLBOOK_MAIN_TOOLS_H_
