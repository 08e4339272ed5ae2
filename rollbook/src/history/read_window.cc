// Placeholder until the read command lands.
#include "rollbook/src/history/commands.h"

namespace rollbook::history {
common::Result<common::JsonValue> read_passage(common::Database&, const common::JsonValue&, const common::JsonValue&) {
  return common::fail("read is not available yet");
}
}  // namespace rollbook::history
