// keepsake: the profile card server. Opens the card database, then answers
// MCP messages on the standard streams until the input ends.
#include <string>

#include "common/mcp/mcp.h"
#include "common/platform/platform.h"
#include "common/text/text.h"
#include "keepsake/src/main/card_db.h"
#include "keepsake/src/main/data_home.h"
#include "keepsake/src/main/server.h"

int main() {
  common::ensure_standard_streams();  // a missing stream reads as empty and drops what is written
  common::ignore_broken_pipe_signal();
  common::Result<common::Database> db = keepsake::open_card_database(keepsake::resolve_data_home());
  if (!db.ok()) {
    // A host or a person must see that the server never started. The text
    // may hold a data-home path that is not UTF-8; the line is repaired.
    common::write_stderr(common::to_valid_utf8("Keepsake database: " + db.error()) + "\n");
    return 1;
  }
  // Once serving, every way the streams end is a normal end: the host went
  // away or sent something that is no MCP, and nobody is left to tell.
  const common::mcp::McpServer server = keepsake::make_mcp_server(*db);
  (void)common::mcp::serve_stdio([&server](const common::JsonValue& message) {
    return common::mcp::handle_mcp_message(server, message);
  });
  return 0;
}
