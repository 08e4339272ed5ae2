// Placeholder until the index lands.
#include "rollbook/src/history/history.h"

namespace rollbook::history {
common::Result<common::JsonValue> history_command(const std::string&, const common::JsonValue&) {
  return common::fail("the history index is not available yet");
}
}  // namespace rollbook::history
