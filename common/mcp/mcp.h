// The MCP server both programs run: the JSON-RPC dispatcher with its reply
// and tool-result shapes, and the stdio loop that reads one message per line
// and writes one reply per line.
#ifndef COMMON_MCP_MCP_H_
#define COMMON_MCP_MCP_H_

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/json.h"
#include "common/platform/io_error.h"
#include "common/result.h"

namespace common::mcp {

inline constexpr std::string_view kProtocolVersion = "2025-06-18";
inline constexpr int64_t kParseError = -32700;
inline constexpr int64_t kMethodNotFound = -32601;

// What a tool gives back: a value on success, the message the agent reads on
// failure.
using ToolOutcome = Result<JsonValue>;

// {"id":id,"jsonrpc":"2.0","result":result}
JsonValue result_reply(const JsonValue& id, JsonValue result);

// {"error":{"code":code,"message":message},"id":id,"jsonrpc":"2.0"}
JsonValue error_reply(const JsonValue& id, int64_t code, std::string_view message);

// The `result` of a tools/call reply: the value as compact JSON text plus
// structuredContent, or the failure message with isError true.
JsonValue tool_call_result(const ToolOutcome& outcome);

// The annotations of one tool. No tool of either program reaches beyond
// this computer, so every descriptor says openWorldHint false.
struct ToolHints {
  bool read_only = true;
  bool destructive = false;
};

// {"type": type}: the schema of a plain property ("string", "boolean", ...).
JsonValue type_schema(std::string_view type);

// One tools/list entry: `name`, `description`, the input schema (type
// "object", `properties`, `required` in the given order and always present,
// additionalProperties false) and the annotations readOnlyHint,
// destructiveHint and openWorldHint from `hints`.
JsonValue tool_descriptor(std::string_view name, std::string_view description, JsonValue properties,
                          std::initializer_list<std::string_view> required, ToolHints hints = {});

// The per-program values of the initialize result.
struct ServerIdentity {
  std::string name;
  std::string version;
  std::string instructions;
};

// One program's MCP server: who it is, its tools/list result, and how to run
// a tool by name. `call_tool` gives nullopt for a name that is none of the
// program's tools (answered "Unknown tool").
struct McpServer {
  ServerIdentity identity;
  JsonValue tool_list;
  std::function<std::optional<ToolOutcome>(const std::string& name, const JsonValue& arguments)>
      call_tool;
};

// One parsed message in, at most one reply out. Never fails: every problem of
// a message is answered inside the reply. Non-objects and notifications (no
// `id`) give nothing.
std::optional<JsonValue> handle_mcp_message(const McpServer& server, const JsonValue& message);

// The handling of one line of the stdio loop, UTF-8 already checked: the
// ending LF, and then one CR before it, are removed; a blank line gives
// nothing; a line that is no JSON is answered "Invalid JSON"; any other is
// handed to `handle`.
std::optional<JsonValue> reply_to_line(
    std::string_view line,
    const std::function<std::optional<JsonValue>(const JsonValue& message)>& handle);

// Runs the stdio loop until standard input ends: each line (LF, then one CR
// before it, removed) that is not blank is parsed and handed to `handle`; a
// reply is written as one compact line. Returns nullopt when the input ended
// (end of file, closed pipe, no input handle), or the error that ended the
// loop: a failed read, a line that is not UTF-8, a failed write. The caller
// decides how to end on it.
std::optional<IoError> serve_stdio(
    const std::function<std::optional<JsonValue>(const JsonValue& message)>& handle);

}  // namespace common::mcp

#endif  // COMMON_MCP_MCP_H_
