/*
 * Checks handle_mcp_message and tool_descriptor by comparing the compact JSON text they produce
 * with exact expected strings. A small echo server supplies the identity, tool list and tool
 * calls. Each request string is parsed and handed straight to the dispatcher, so line handling and
 * the stdio loop are not run here. Because write_json writes object keys sorted, expected replies
 * list keys alphabetically, whatever order the code builds them in.
 */
#include "common/mcp/mcp.h"

#include <gtest/gtest.h>

namespace common::mcp {
namespace {

// echo answers with its arguments under args beside a fixed z, so a case shows both how arguments
// arrive (null when absent) and that keys come out sorted. fail gives a failure outcome. Any other
// name gives nullopt, which the dispatcher turns into Unknown tool.
McpServer echo_server() {
  McpServer server;
  server.identity = {"Echo", "1.0", "Say it back."};
  server.tool_list = {{"tools", JsonValue::array()}};
  server.call_tool = [](const std::string& name,
                        const JsonValue& arguments) -> std::optional<ToolOutcome> {
    if (name == "echo") return ToolOutcome(JsonValue{{"z", 1}, {"args", arguments}});
    if (name == "fail") return ToolOutcome(fail("it broke"));
    return std::nullopt;
  };
  return server;
}

std::string reply_to(std::string_view line) {
  std::optional<JsonValue> reply = handle_mcp_message(echo_server(), *parse_json(line));
  return reply ? write_json(*reply) : "<none>";
}

TEST(McpDispatchTest, Replies) {
  struct Case {
    const char* request;
    const char* reply;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"id":7,"jsonrpc":"2.0","result":{}})"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", "<none>"},
      {R"({"method":"ping"})", "<none>"},
      {R"({"id":null,"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":1})",
       R"({"error":{"code":-32601,"message":"Method not found"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"id":1,"method":"PING"})",
       R"({"error":{"code":-32601,"message":"Method not found"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"id":1,"method":" ping"})",
       R"({"error":{"code":-32601,"message":"Method not found"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"id":1,"method":5})",
       R"({"error":{"code":-32601,"message":"Method not found"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"id":"\u0061","method":"ping","jsonrpc":"1.0"})",
       R"({"id":"a","jsonrpc":"2.0","result":{}})"},
      {R"({"id":1.50,"method":"ping"})", R"({"id":1.5,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":{"b":1,"a":2},"method":"ping"})",
       R"({"id":{"a":2,"b":1},"jsonrpc":"2.0","result":{}})"},
      {R"({"id":2,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})",
       R"({"id":2,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"instructions":"Say it back.","protocolVersion":"2025-06-18","serverInfo":{"name":"Echo","version":"1.0"}}})"},
      {R"({"id":3,"method":"tools/list","params":[]})",
       R"({"id":3,"jsonrpc":"2.0","result":{"tools":[]}})"},
      {R"({"id":4,"method":"tools/call"})",
       R"({"id":4,"jsonrpc":"2.0","result":{"content":[{"text":"Unknown tool","type":"text"}],"isError":true}})"},
      {R"({"id":4,"method":"tools/call","params":[]})",
       R"({"id":4,"jsonrpc":"2.0","result":{"content":[{"text":"Unknown tool","type":"text"}],"isError":true}})"},
      {R"({"id":4,"method":"tools/call","params":{"name":5}})",
       R"({"id":4,"jsonrpc":"2.0","result":{"content":[{"text":"Unknown tool","type":"text"}],"isError":true}})"},
      {R"({"id":4,"method":"tools/call","params":{"name":"Echo"}})",
       R"({"id":4,"jsonrpc":"2.0","result":{"content":[{"text":"Unknown tool","type":"text"}],"isError":true}})"},
      {R"({"id":5,"method":"tools/call","params":{"name":"echo"}})",
       R"({"id":5,"jsonrpc":"2.0","result":{"content":[{"text":"{\"args\":null,\"z\":1}","type":"text"}],"isError":false,"structuredContent":{"args":null,"z":1}}})"},
      {R"({"id":6,"method":"tools/call","params":{"name":"echo","arguments":[1]}})",
       R"({"id":6,"jsonrpc":"2.0","result":{"content":[{"text":"{\"args\":[1],\"z\":1}","type":"text"}],"isError":false,"structuredContent":{"args":[1],"z":1}}})"},
      {R"({"id":7,"method":"tools/call","params":{"name":"fail"}})",
       R"({"id":7,"jsonrpc":"2.0","result":{"content":[{"text":"it broke","type":"text"}],"isError":true}})"},
  };
  // Streaming the request makes a failing case name itself in the test output.
  for (const Case& c : cases) EXPECT_EQ(reply_to(c.request), c.reply) << c.request;
}

// A lambda builds the properties because tool_descriptor takes them by value and moves them into
// the schema, so each call needs a fresh object. They are given as b then a but written a then b,
// while the required list in the second call keeps b before a.
TEST(ToolDescriptorTest, SchemaAndHints) {
  auto properties = [] {
    return JsonValue{{"b", type_schema("boolean")}, {"a", type_schema("string")}};
  };
  EXPECT_EQ(
      write_json(tool_descriptor("do", "Does it.", properties(), {})),
      R"({"annotations":{"destructiveHint":false,"openWorldHint":false,"readOnlyHint":true},"description":"Does it.","inputSchema":{"additionalProperties":false,"properties":{"a":{"type":"string"},"b":{"type":"boolean"}},"required":[],"type":"object"},"name":"do"})");
  // Required names keep the caller's order; the hints are taken as given.
  EXPECT_EQ(
      write_json(tool_descriptor("do", "Does it.", properties(), {"b", "a"},
                                 {.read_only = false, .destructive = true})),
      R"({"annotations":{"destructiveHint":true,"openWorldHint":false,"readOnlyHint":false},"description":"Does it.","inputSchema":{"additionalProperties":false,"properties":{"a":{"type":"string"},"b":{"type":"boolean"}},"required":["b","a"],"type":"object"},"name":"do"})");
}

}  // namespace
}  // namespace common::mcp
