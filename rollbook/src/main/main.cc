// Rollbook: the MCP server on the standard streams, with the loopback reader
// beside it. Start-up order: data home, reader, stdio loop.
#include "common/mcp/mcp.h"
#include "common/platform/platform.h"
#include "common/text/text.h"
#include "rollbook/src/main/data_home.h"
#include "rollbook/src/main/mcp_server.h"
#include "rollbook/src/main/reader.h"

namespace {

// Writes the one "Error: " line and gives the exit status. The error may
// carry text from the system (a path of the data home) that is not UTF-8;
// the line is repaired so that a host reading it as text gets valid UTF-8.
int exit_with_error_line(const common::IoError& error) {
  common::write_stderr(common::to_valid_utf8("Error: " + common::describe_io_error(error)) + "\n");
  return 1;
}

int run() {
  // Before anything opens a descriptor: the reader's socket must never take
  // the place of a missing standard stream.
  common::ensure_standard_streams();
  // Idle reader connections and the index's files share one descriptor
  // budget; take all the system allows.
  common::raise_open_file_limit();
  common::ignore_broken_pipe_signal();
  const std::string data_home = rollbook::resolve_data_home();

  common::Result<rollbook::ReaderAccess> reader = rollbook::start_reader(data_home);
  if (!reader.ok()) {
    return exit_with_error_line(
        common::IoError::custom(common::IoErrorKind::Other, reader.error()));
  }

  const common::mcp::McpServer server =
      rollbook::make_mcp_server({data_home, reader->base_url, reader->access_token});
  std::optional<common::IoError> error =
      common::mcp::serve_stdio([&server](const common::JsonValue& message) {
        return common::mcp::handle_mcp_message(server, message);
      });
  if (error) return exit_with_error_line(*error);
  return 0;
}

}  // namespace

int main() {
  // The reader thread is never stopped or waited for, and may be in the
  // middle of a request: the process ends without tearing down the static
  // objects it may still be using.
  common::exit_process(run());
}
