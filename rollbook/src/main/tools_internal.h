// The steps of rollbook's MCP tools below call_tool, for the tools' own unit
// tests: argument checks and readers, the commands built from arguments, and
// what is added to or cut from the history module's results.
#ifndef ROLLBOOK_MAIN_TOOLS_INTERNAL_H_
#define ROLLBOOK_MAIN_TOOLS_INTERNAL_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/json/json.h"
#include "common/result.h"

namespace rollbook::internal {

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
common::Result<common::JsonValue> search_tool_command(const common::JsonValue& arguments);

// The read command for the `fetch` tool's `arguments`, after its checks
// (keys, then id), with before/after clamped to history::kWindowMaxSide.
common::Result<common::JsonValue> fetch_tool_command(const common::JsonValue& arguments);

// Sets `url` on every element of a search page's `results` array: the link to
// that element's `ref` (the plain link when `ref` is no string).
void add_result_links(common::JsonValue& page, std::string_view base_url,
                      std::string_view access_token);

// Cuts the texts of a read result's `passages` in place: the passage whose
// `ref` equals `requested` keeps at most kRequestedPassageBytes; every other
// passage at most kOtherPassageBytes and never more than what is left of
// kOtherPassagesBudget shared bytes. Cuts fall on character boundaries and
// get the marker and `truncated`; the result then gets `truncatedForAgent`.
// Anything that is not a passage text is left alone.
void truncate_for_agent(common::JsonValue& result, std::string_view requested);

}  // namespace rollbook::internal

#endif  // ROLLBOOK_MAIN_TOOLS_INTERNAL_H_
