// Placeholder until the pins and status commands land.
#include "rollbook/src/history/commands.h"

namespace rollbook::history {
using common::Database;
using common::JsonValue;
using common::Result;
Result<JsonValue> list_pins(Database&) { return common::fail("pins are not available yet"); }
Result<JsonValue> pin_passage(Database&, const std::string&) { return common::fail("pins are not available yet"); }
Result<JsonValue> unpin_passage(Database&, const std::string&) { return common::fail("pins are not available yet"); }
Result<JsonValue> index_status(Database&, const std::string&, const JsonValue&) { return common::fail("status is not available yet"); }
}  // namespace rollbook::history
