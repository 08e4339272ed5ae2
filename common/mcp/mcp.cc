// The JSON-RPC dispatcher and the stdio loop shared by both programs.
#include "common/mcp/mcp.h"

#include "common/platform/platform.h"
#include "common/text/text.h"

namespace common::mcp {

// The id is echoed exactly as the request gave it, whatever its JSON type, null included. Key
// order here does not affect the written reply, since write_json writes object keys sorted.
JsonValue result_reply(const JsonValue& id, JsonValue result) {
  return JsonValue{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

// Also used with a null id when a line cannot be parsed, because no id can be read then.
JsonValue error_reply(const JsonValue& id, int64_t code, std::string_view message) {
  JsonValue error = JsonValue::object();
  error["code"] = code;
  error["message"] = std::string(message);
  JsonValue reply = JsonValue::object();
  reply["error"] = std::move(error);
  reply["id"] = id;
  reply["jsonrpc"] = "2.0";
  return reply;
}

// On success the value is sent twice: as compact JSON text in the single content item and as
// structuredContent, so {"z":1} also appears as the text {"z":1}. On failure only the message goes
// into the text item, and structuredContent is left out.
JsonValue tool_call_result(const ToolOutcome& outcome) {
  JsonValue result = JsonValue::object();
  JsonValue item = JsonValue::object();
  item["type"] = "text";
  if (outcome.ok()) {
    item["text"] = write_json(outcome.value());
    result["structuredContent"] = outcome.value();
    result["isError"] = false;
  } else {
    item["text"] = outcome.error();
    result["isError"] = true;
  }
  result["content"] = JsonValue::array({std::move(item)});
  return result;
}

JsonValue type_schema(std::string_view type) { return {{"type", type}}; }

// Required names are appended in the caller's order, with no check that each is a key of
// properties. An empty list still writes required as [].
JsonValue tool_descriptor(std::string_view name, std::string_view description, JsonValue properties,
                          std::initializer_list<std::string_view> required, ToolHints hints) {
  JsonValue required_names = JsonValue::array();
  for (std::string_view key : required) required_names.push_back(key);
  return {
      {"name", name},
      {"description", description},
      {"inputSchema",
       {{"type", "object"},
        {"properties", std::move(properties)},
        {"required", std::move(required_names)},
        {"additionalProperties", false}}},
      {"annotations",
       {{"readOnlyHint", hints.read_only},
        {"destructiveHint", hints.destructive},
        {"openWorldHint", false}}},
  };
}

std::optional<JsonValue> handle_mcp_message(const McpServer& server, const JsonValue& message) {
  // Anything but an object, such as a batch array, gets no reply at all.
  if (!message.is_object()) return std::nullopt;
  const JsonValue* id = json_member(message, "id");
  // Only a missing id marks a notification; an id that is present but null still gets a reply with
  // id null.
  if (id == nullptr) return std::nullopt;

  const std::string* method = json_as_string(json_member(message, "method"));
  // A method that is missing or not a string is answered like an unknown name, because the request
  // still has an id to reply to.
  if (method == nullptr) return error_reply(*id, kMethodNotFound, "Method not found");

  // Method names are matched exactly and case-sensitively. Neither jsonrpc nor params is checked,
  // so initialize always answers kProtocolVersion whatever version the client asked for.
  if (*method == "initialize") {
    JsonValue result = JsonValue::object();
    result["protocolVersion"] = std::string(kProtocolVersion);
    result["capabilities"] = {{"tools", JsonValue::object()}};
    result["serverInfo"] = {{"name", server.identity.name}, {"version", server.identity.version}};
    result["instructions"] = server.identity.instructions;
    return result_reply(*id, std::move(result));
  }
  if (*method == "ping") return result_reply(*id, JsonValue::object());
  if (*method == "tools/list") return result_reply(*id, server.tool_list);
  // Every failure here is reported inside a normal result with isError true, never as a JSON-RPC
  // error. Missing params, params that are not an object, a name that is not a string, and a name
  // call_tool does not know all end at Unknown tool.
  if (*method == "tools/call") {
    const JsonValue* params = json_member(message, "params");
    const std::string* name =
        params == nullptr ? nullptr : json_as_string(json_member(*params, "name"));
    std::optional<ToolOutcome> outcome;
    if (name != nullptr) {
      const JsonValue* arguments = json_member(*params, "arguments");
      // Absent arguments reach the tool as a null JsonValue; arguments of any type, even an array,
      // are passed on unchecked.
      outcome = server.call_tool(*name, arguments == nullptr ? JsonValue() : *arguments);
    }
    if (!outcome) outcome = ToolOutcome(fail("Unknown tool"));
    return result_reply(*id, tool_call_result(*outcome));
  }
  return error_reply(*id, kMethodNotFound, "Method not found");
}

// The CR is dropped only when it sits just before the final LF; a line ending in CR without LF
// keeps it for the parser.
std::optional<JsonValue> reply_to_line(
    std::string_view line,
    const std::function<std::optional<JsonValue>(const JsonValue& message)>& handle) {
  if (line.ends_with('\n')) {
    line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  if (trim(line).empty()) return std::nullopt;
  Result<JsonValue> message = parse_json(line);
  // The parse error carries a null id because no id could be read from the line.
  if (!message.ok()) return error_reply(JsonValue(), kParseError, "Invalid JSON");
  return handle(*message);
}

std::optional<IoError> serve_stdio(
    const std::function<std::optional<JsonValue>(const JsonValue& message)>& handle) {
  StdinLineReader reader;
  std::string line;
  IoError error;
  while (true) {
    switch (reader.read_line(line, error)) {
      case StdinLineReader::Outcome::kEnd:
        return std::nullopt;
      case StdinLineReader::Outcome::kError:
        return error;
      case StdinLineReader::Outcome::kLine:
        break;
    }
    // Bad UTF-8 ends the whole loop with InvalidData rather than answering the line, so a single
    // bad line stops the server.
    if (!is_valid_utf8(line)) {
      return IoError::simple(IoErrorKind::InvalidData, "stream did not contain valid UTF-8");
    }
    std::optional<JsonValue> reply = reply_to_line(line, handle);
    // Notifications and blank lines write nothing.
    if (!reply) continue;
    std::string text = write_json(*reply);
    text.push_back('\n');
    // A failed write ends the loop and is returned to the caller; it is not retried.
    if (std::optional<IoError> failure = write_stdout(text)) return failure;
  }
}

}  // namespace common::mcp
