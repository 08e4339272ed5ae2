// Picks a command by the first of its keys that counts, in a fixed order, and
// runs it. Only the pin commands skip the refresh, so pinning never waits for
// a walk of Codex's folders.
#include "rollbook/src/history/command_choice.h"

#include "rollbook/src/history/commands.h"
#include "rollbook/src/history/limits.h"
#include "rollbook/src/history/refresh.h"
#include "rollbook/src/history/texts.h"

namespace rollbook::history {

using common::Database;
using common::JsonValue;
using common::Result;

// The first match wins in this order. For example, {"pins": true, "pin": "x"} is kPins, and
// {"pin": "x", "status": true} is kPin.
CommandChoice choose_command(const JsonValue& command) {
  if (common::json_is_true(common::json_member(command, "pins"))) return CommandChoice::kPins;
  // A pin that is not a string is ignored here, so the choice falls through to status, read or
  // search.
  if (const std::string* ref = common::json_as_string(common::json_member(command, "pin"))) {
    // The limit is checked in bytes, not characters. An empty string is refused as well as an
    // overlong one.
    if (ref->empty() || ref->size() > kMaxReferenceBytes) return CommandChoice::kInvalidReference;
    return common::json_is_true(common::json_member(command, "remove")) ? CommandChoice::kUnpin
                                                                        : CommandChoice::kPin;
  }
  if (common::json_is_true(common::json_member(command, "status"))) return CommandChoice::kStatus;
  // Any string counts, the empty one included; its content is left to read_passage.
  if (common::json_as_string(common::json_member(command, "read"))) return CommandChoice::kRead;
  // The default covers a null or non-object command too.
  return CommandChoice::kSearch;
}

Result<JsonValue> dispatch_command(Database& db, const std::string& codex_home,
                                   const JsonValue& command) {
  const CommandChoice choice = choose_command(command);
  // The pin commands return from inside the switch, before any refresh.
  switch (choice) {
    case CommandChoice::kPins:
      return list_pins(db);
    case CommandChoice::kInvalidReference:
      return common::fail(std::string(kInvalidReferenceText));
    case CommandChoice::kPin:
      // choose_command gives kPin and kUnpin only when pin is a string, so this pointer is
      // non-null.
      return pin_passage(db, *common::json_as_string(common::json_member(command, "pin")));
    case CommandChoice::kUnpin:
      return unpin_passage(db, *common::json_as_string(common::json_member(command, "pin")));
    case CommandChoice::kStatus:
    case CommandChoice::kRead:
    case CommandChoice::kSearch:
      break;
  }
  // A failed refresh ends the call with its error. Otherwise its counts go to each of the
  // remaining commands as stats.
  COMMON_ASSIGN_OR_RETURN(const RefreshStats refreshed, refresh_index(db, codex_home));
  const JsonValue stats = stats_object(refreshed);
  if (choice == CommandChoice::kStatus) return index_status(db, codex_home, stats);
  if (choice == CommandChoice::kRead) return read_passage(db, command, stats);
  return search_passages(db, command, stats);
}

}  // namespace rollbook::history
