// Rollbook's four MCP tools and the catalogue that describes them to the host.
#include "rollbook/src/main/tools.h"

#include <algorithm>
#include <array>
#include <utility>

#include "common/text/text.h"
#include "rollbook/src/history/history.h"
#include "rollbook/src/history/limits.h"
#include "rollbook/src/history/passage_kinds.h"
#include "rollbook/src/main/front_end_limits.h"
#include "rollbook/src/main/tools_internal.h"

namespace rollbook {
namespace {

using common::JsonValue;
using common::mcp::type_schema;

// The only argument names the search tool accepts. Any other key fails check_argument_keys before
// a value is read.
constexpr std::array<std::string_view, 7> kSearchKeys = {"query",        "kind",   "thread", "any",
                                                         "includeTools", "offset", "limit"};
// The only argument names the fetch tool accepts.
constexpr std::array<std::string_view, 4> kFetchKeys = {"id", "before", "after", "includeTools"};

JsonValue string_schema() { return type_schema("string"); }
JsonValue boolean_schema() { return type_schema("boolean"); }

// Bounds are unsigned so the writer puts them out as integers, never 0.0.
JsonValue integer_schema(uint64_t minimum, std::optional<uint64_t> maximum = std::nullopt) {
  // Gives {"type":"integer","minimum":n}, plus "maximum" only when one is given; offset gets a
  // minimum alone.
  JsonValue schema = {{"type", "integer"}, {"minimum", minimum}};
  if (maximum) schema["maximum"] = *maximum;
  return schema;
}

JsonValue search_properties() {
  JsonValue kinds = JsonValue::array();
  // The enum lists the kinds in history's order. It omits the empty string, which
  // search_tool_command still accepts as no filter.
  for (std::string_view kind : history::kPassageKinds) kinds.push_back(kind);
  return {
      {"query", string_schema()},
      {"kind", {{"type", "string"}, {"enum", std::move(kinds)}}},
      {"thread", string_schema()},
      {"any", boolean_schema()},
      {"includeTools", boolean_schema()},
      {"offset", integer_schema(0)},
      {"limit", integer_schema(1, history::kSearchMaxLimit)},
  };
}

// before and after are both bounded by kWindowMaxSide, the same bound fetch_tool_command applies.
JsonValue fetch_properties() {
  return {
      {"id", string_schema()},
      {"before", integer_schema(0, history::kWindowMaxSide)},
      {"after", integer_schema(0, history::kWindowMaxSide)},
      {"includeTools", boolean_schema()},
  };
}

}  // namespace

namespace internal {

// A non-object fails first. An empty `allowed`, as open and status pass, admits only an empty
// object. Only names are checked here, never values.
common::Status check_argument_keys(const JsonValue& arguments,
                                   std::span<const std::string_view> allowed) {
  if (!arguments.is_object()) return common::fail("Expected an argument object");
  for (const auto& [key, value] : arguments.items()) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      return common::fail("Unexpected argument");
    }
  }
  return {};
}

// Callers treat a null result as no usable string, whether the key is missing or holds another
// type.
const std::string* read_text(const JsonValue& arguments, std::string_view key) {
  return common::json_as_string(common::json_member(arguments, key));
}

// A missing key reads as false.
bool read_flag(const JsonValue& arguments, std::string_view key) {
  return common::json_is_true(common::json_member(arguments, key));
}

// nullopt lets callers fall back to their defaults through value_or.
std::optional<uint64_t> read_count(const JsonValue& arguments, std::string_view key) {
  return common::json_as_u64(common::json_member(arguments, key));
}

// Names are checked first, then query, kind and thread, and any of these can fail. Numbers are
// never refused, only clamped.
common::Result<JsonValue> search_tool_command(const JsonValue& arguments) {
  COMMON_TRY(check_argument_keys(arguments, kSearchKeys));
  const std::string* query = read_text(arguments, "query");
  // query is required even when it is empty. The bound counts bytes, not characters.
  if (query == nullptr || query->size() > kMaxQueryBytes) {
    return common::fail("Supply query as a string up to " + std::to_string(kMaxQueryBytes) +
                        " bytes");
  }
  const std::string* kind = read_text(arguments, "kind");
  // An empty kind passes as no filter, like the page's first option.
  if (kind != nullptr && !kind->empty() && !history::is_passage_kind(*kind)) {
    return common::fail("Unknown passage kind");
  }
  const std::string* thread = read_text(arguments, "thread");
  if (thread != nullptr && thread->size() > kMaxThreadBytes) {
    return common::fail("Thread ID is too long");
  }
  const std::string kind_text = kind != nullptr ? *kind : std::string();
  // A missing limit takes kFrontEndDefaultLimit, and any value is then forced into
  // 1..kSearchMaxLimit. So a limit of 0 becomes 1, and an oversized one becomes the maximum.
  const uint64_t limit = std::clamp<uint64_t>(
      read_count(arguments, "limit").value_or(kFrontEndDefaultLimit), 1, history::kSearchMaxLimit);
  // An offset above kSearchMaxOffset is cut to it rather than refused.
  const uint64_t offset =
      std::min(read_count(arguments, "offset").value_or(0), history::kSearchMaxOffset);
  // "tools" is forced true when the kind filter names the tool kind, even without includeTools.
  return JsonValue{
      {"search", *query},
      {"kind", kind_text},
      {"thread", thread != nullptr ? *thread : std::string()},
      {"any", read_flag(arguments, "any")},
      {"tools", read_flag(arguments, "includeTools") ||
                    kind_text == history::kind_name(history::PassageKind::kTool)},
      {"offset", offset},
      {"limit", limit},
  };
}

common::Result<JsonValue> fetch_tool_command(const JsonValue& arguments) {
  COMMON_TRY(check_argument_keys(arguments, kFetchKeys));
  const std::string* id = read_text(arguments, "id");
  // Missing, empty and oversized ids all get the same message.
  if (id == nullptr || id->empty() || id->size() > kMaxPassageIdBytes) {
    return common::fail("Supply a passage ID");
  }
  // A missing before or after takes the front-end default. Larger values are cut to
  // kWindowMaxSide.
  return JsonValue{
      {"read", *id},
      {"before", std::min(read_count(arguments, "before").value_or(kFrontEndDefaultBefore),
                          history::kWindowMaxSide)},
      {"after", std::min(read_count(arguments, "after").value_or(kFrontEndDefaultAfter),
                         history::kWindowMaxSide)},
      {"tools", read_flag(arguments, "includeTools")},
  };
}

// A hit whose "ref" is a string gets a link with that ref as fragment. Any other object hit gets
// the plain reader link. Anything other than an object holding a "results" array is left alone, as
// are non-object hits.
void add_result_links(JsonValue& page, std::string_view base_url, std::string_view access_token) {
  if (!page.is_object()) return;
  auto results = page.find("results");
  if (results == page.end() || !results->is_array()) return;
  for (JsonValue& hit : *results) {
    if (!hit.is_object()) continue;
    const std::string* ref = common::json_as_string(common::json_member(hit, "ref"));
    hit["url"] = ref != nullptr ? reader_link(base_url, access_token, *ref)
                                : reader_link(base_url, access_token);
  }
}

// The requested passage may keep kRequestedPassageBytes. The others share kOtherPassagesBudget,
// each capped at kOtherPassageBytes. The budget is spent in array order, so later passages get
// whatever remains.
void truncate_for_agent(JsonValue& result, std::string_view requested) {
  if (!result.is_object()) return;
  auto passages = result.find("passages");
  if (passages == result.end() || !passages->is_array() || passages->empty()) return;

  std::size_t budget = kOtherPassagesBudget;
  bool cut_any = false;
  for (JsonValue& passage : *passages) {
    if (!passage.is_object()) continue;
    const std::string* ref = common::json_as_string(common::json_member(passage, "ref"));
    const bool is_requested = ref != nullptr && *ref == requested;
    // Another passage's allowance is the smaller of its cap and what is left of the shared budget.
    const std::size_t allowance =
        is_requested ? kRequestedPassageBytes : std::min(kOtherPassageBytes, budget);
    auto text = passage.find("text");
    if (text == passage.end() || !text->is_string()) continue;
    std::string& body = text->get_ref<std::string&>();
    if (body.size() <= allowance) {
      // A whole passage is charged its full size against the shared budget; the requested passage
      // is never charged.
      if (!is_requested) budget -= body.size();
      continue;
    }
    // Cuts back to a character boundary so no UTF-8 sequence is split. The marker is added after
    // the kept bytes.
    const std::size_t kept = common::floor_char_boundary(body, allowance);
    body.resize(kept);
    body.append(kTruncationMarker);
    passage["truncated"] = true;
    // Only the kept bytes are charged, not the marker.
    if (!is_requested) budget -= kept;
    cut_any = true;
  }
  // A top-level flag tells the caller that at least one passage was cut; each cut passage also
  // carries its own "truncated".
  if (cut_any) result["truncatedForAgent"] = true;
}

}  // namespace internal

namespace {

using common::mcp::tool_descriptor;
using internal::add_result_links;
using internal::check_argument_keys;
using internal::fetch_tool_command;
using internal::search_tool_command;
using internal::truncate_for_agent;

// Takes no arguments and never touches history. It returns the reader link with no fragment.
common::mcp::ToolOutcome open_tool(const ToolContext& context, const JsonValue& arguments) {
  COMMON_TRY(check_argument_keys(arguments, {}));
  return JsonValue{
      {"url", reader_link(context.base_url, context.access_token)},
      {"localOnly", true},
      {"instructions", "Open this link in the desktop browser. It reads this computer's Rollbook."},
  };
}

// Any argument fails the check, so only an empty object reaches history.
common::mcp::ToolOutcome status_tool(const ToolContext& context, const JsonValue& arguments) {
  COMMON_TRY(check_argument_keys(arguments, {}));
  return history::history_command(context.data_home, JsonValue{{"status", true}});
}

// Any failure in building or running the command returns early through the macros, before links
// are added.
common::mcp::ToolOutcome search_tool(const ToolContext& context, const JsonValue& arguments) {
  COMMON_ASSIGN_OR_RETURN(const JsonValue command, search_tool_command(arguments));
  COMMON_ASSIGN_OR_RETURN(JsonValue page, history::history_command(context.data_home, command));
  add_result_links(page, context.base_url, context.access_token);
  return page;
}

common::mcp::ToolOutcome fetch_tool(const ToolContext& context, const JsonValue& arguments) {
  COMMON_ASSIGN_OR_RETURN(const JsonValue command, fetch_tool_command(arguments));
  // The link names the passage the caller asked for, even when the index
  // centred the window on another one.
  const std::string requested = command["read"].get<std::string>();
  // A history failure returns here, before truncation or the link.
  COMMON_ASSIGN_OR_RETURN(JsonValue window, history::history_command(context.data_home, command));
  truncate_for_agent(window, requested);
  // A non-object answer is returned without a url.
  if (window.is_object()) {
    window["url"] = reader_link(context.base_url, context.access_token, requested);
  }
  return window;
}

}  // namespace

// Search requires query and fetch requires id, the same rules their command builders enforce.
JsonValue tool_list() {
  JsonValue tools = JsonValue::array();
  tools.push_back(tool_descriptor("open", "Open the local Rollbook reader on this computer.",
                                  JsonValue::object(), {}));
  tools.push_back(tool_descriptor(
      "status", "Refresh and describe the local Codex rollout inventory and search index.",
      JsonValue::object(), {}));
  tools.push_back(tool_descriptor(
      "search",
      "Search source passages. Empty query lists recent passages; filter by kind or thread. "
      "Returns exact source references.",
      search_properties(), {"query"}));
  tools.push_back(tool_descriptor(
      "fetch",
      "Read an exact passage with nearby conversation, inherited history, and source "
      "coordinates.",
      fetch_properties(), {"id"}));
  return {{"tools", std::move(tools)}};
}

// nullopt only for an unknown name. A known tool's failure is carried inside its outcome.
std::optional<common::mcp::ToolOutcome> call_tool(const ToolContext& context,
                                                  const std::string& name,
                                                  const JsonValue& arguments) {
  if (name == "open") return open_tool(context, arguments);
  if (name == "status") return status_tool(context, arguments);
  if (name == "search") return search_tool(context, arguments);
  if (name == "fetch") return fetch_tool(context, arguments);
  return std::nullopt;
}

// E.g. base "B", token "T", ref "a:1" give "B/?token=T#a:1". The token sits in the query, where
// route_request checks it. The ref follows "#" as a fragment.
std::string reader_link(std::string_view base_url, std::string_view access_token,
                        std::optional<std::string_view> ref) {
  std::string link;
  link.reserve(base_url.size() + access_token.size() + 9 + (ref ? ref->size() + 1 : 0));
  link.append(base_url).append("/?token=").append(access_token);
  if (ref) link.append("#").append(*ref);
  return link;
}

}  // namespace rollbook
