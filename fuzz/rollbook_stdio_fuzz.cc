// One stdio input of rollbook (one or more lines) through the JSON reader and
// the MCP dispatcher with rollbook's own tools, on a small Codex home and a
// data home of its own. Every reply must be one compact line of valid UTF-8
// JSON, and a tool's text item must be its structured value as compact JSON.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/mcp/mcp.h"
#include "fuzz/fuzz_support.h"
#include "rollbook/src/main/mcp_server.h"

namespace {

using common::JsonValue;

constexpr std::string_view kThread = "0193a1b2-0c3d-7e4f-8a5b-6c7d8e9f0a1b";

constexpr std::string_view kRollout =
    R"({"payload":{"cwd":"/home/user/project","id":"0193a1b2-0c3d-7e4f-8a5b-6c7d8e9f0a1b","originator":"codex_cli","timestamp":"2025-01-02T03:04:05.000Z"},"timestamp":"2025-01-02T03:04:05.000Z","type":"session_meta"})"
    "\n"
    R"({"payload":{"turn_id":"turn-1","type":"task_started"},"timestamp":"2025-01-02T03:04:06.000Z","type":"event_msg"})"
    "\n"
    R"({"payload":{"content":[{"text":"How do I rotate the logs? caf\u00e9 \u00c9cole","type":"input_text"}],"role":"user","type":"message"},"timestamp":"2025-01-02T03:04:07.000Z","type":"response_item"})"
    "\n"
    R"({"payload":{"arguments":"{\"cmd\":\"ls /var/log\"}","call_id":"call_1","name":"shell","type":"function_call"},"timestamp":"2025-01-02T03:04:08.000Z","type":"response_item"})"
    "\n"
    R"({"payload":{"call_id":"call_1","output":"syslog\nauth.log","type":"function_call_output"},"timestamp":"2025-01-02T03:04:09.000Z","type":"response_item"})"
    "\n"
    R"({"payload":{"content":[{"text":"Use logrotate with a weekly rule.","type":"output_text"}],"role":"assistant","type":"message"},"timestamp":"2025-01-02T03:04:10.000Z","type":"response_item"})"
    "\n";

const common::mcp::McpServer* server = nullptr;

// References hold a hash of the rollout's path, which lies in a new folder
// at every run; "@ref@" in an input stands for a passage of the fixture.
constexpr std::string_view kRefPlaceholder = "@ref@";
std::string fixture_ref;

std::string with_fixture_ref(std::string_view input) {
  std::string text(input);
  for (std::size_t at = text.find(kRefPlaceholder); at != std::string::npos;
       at = text.find(kRefPlaceholder, at + fixture_ref.size())) {
    text.replace(at, kRefPlaceholder.size(), fixture_ref);
  }
  return text;
}

std::optional<JsonValue> handle(const JsonValue& message) {
  std::optional<JsonValue> reply = common::mcp::handle_mcp_message(*server, message);
  if (!reply) return reply;
  const JsonValue* result = common::json_member(*reply, "result");
  const JsonValue* structured =
      result == nullptr ? nullptr : common::json_member(*result, "structuredContent");
  if (structured != nullptr) {
    const JsonValue& text = (*result)["content"][0]["text"];
    fuzz::require(text.is_string() && text.get<std::string>() == common::write_json(*structured),
                  "tool text is not its structured value", common::write_json(*reply));
  }
  // An exception inside a history command marks the history lock for good;
  // the input before this one threw it.
  fuzz::require(common::write_json(*reply).find("poisoned lock") == std::string::npos,
                "a history command threw", common::write_json(*reply));
  return reply;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string root = fuzz::make_temp_folder();
  const std::string codex = root + "/codex";
  fuzz::write_file(
      codex + "/sessions/2025/01/02/rollout-2025-01-02T03-04-05-" + std::string(kThread) + ".jsonl",
      kRollout);
  fuzz::write_file(codex + "/session_index.jsonl",
                   R"({"id":"0193a1b2-0c3d-7e4f-8a5b-6c7d8e9f0a1b","thread_name":"Log rotation"})"
                   "\n");
  ::setenv("CODEX_HOME", codex.c_str(), 1);
  static const common::mcp::McpServer rollbook_server =
      rollbook::make_mcp_server({root + "/data", "http://127.0.0.1:9", std::string(64, 'a')});
  server = &rollbook_server;

  std::optional<JsonValue> found = common::mcp::handle_mcp_message(
      *server, *common::parse_json(R"({"id":1,"method":"tools/call","params":{"name":"search",)"
                                   R"("arguments":{"query":"logrotate"}}})"));
  const JsonValue& results = (*found)["result"]["structuredContent"]["results"];
  fuzz::require(results.is_array() && !results.empty(), "the fixture is not indexed",
                common::write_json(*found));
  fixture_ref = results[0]["ref"].get<std::string>();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::serve_lines(with_fixture_ref(fuzz::as_text(data, size)), handle);
  return 0;
}
