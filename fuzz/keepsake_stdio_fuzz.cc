// One stdio input of keepsake (one or more lines) through the JSON reader and
// the MCP dispatcher with keepsake's tools, on a card database in a data home
// of its own. The card is emptied after every input, so an input always
// starts from an empty card. Every reply must be one compact line of valid
// UTF-8 JSON.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/mcp/mcp.h"
#include "common/sqlite/sqlite.h"
#include "fuzz/fuzz_support.h"
#include "keepsake/src/main/card_db.h"
#include "keepsake/src/main/server.h"

namespace {

std::optional<common::Database> card;
std::optional<common::mcp::McpServer> server;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  common::Result<common::Database> db = keepsake::open_card_database(fuzz::make_temp_folder());
  fuzz::require(db.ok(), "cannot open the card database", db.ok() ? "" : db.error());
  card.emplace(std::move(*db));
  server.emplace(keepsake::make_mcp_server(*card));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::serve_lines(fuzz::as_text(data, size), [](const common::JsonValue& message) {
    return common::mcp::handle_mcp_message(*server, message);
  });
  common::Status emptied = card->execute_batch("DELETE FROM profile_fields");
  fuzz::require(emptied.ok(), "cannot empty the card", emptied.ok() ? "" : emptied.error());
  return 0;
}
