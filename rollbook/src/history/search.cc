// Placeholder until the search command lands.
#include "rollbook/src/history/commands.h"

namespace rollbook::history {
common::Result<common::JsonValue> search_passages(common::Database&, const common::JsonValue&, const common::JsonValue&) {
  return common::fail("search is not available yet");
}
}  // namespace rollbook::history
