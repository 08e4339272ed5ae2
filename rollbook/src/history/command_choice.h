// Which command a command object asks for, and the run of the chosen one on
// an open index.
#ifndef ROLLBOOK_HISTORY_COMMAND_CHOICE_H_
#define ROLLBOOK_HISTORY_COMMAND_CHOICE_H_

#include <string>

#include "common/json/json.h"
#include "common/result.h"
#include "common/sqlite/sqlite.h"

namespace rollbook::history {

// Which command a command object asks for, by the first matching key.
enum class CommandChoice {
  kPins,              // pins is true
  kPin,               // pin is a string of 1 to kMaxReferenceBytes bytes
  kUnpin,             // ... and remove is true
  kInvalidReference,  // pin is a string of 0 or more than kMaxReferenceBytes
  kStatus,            // status is true
  kRead,              // read is a string
  kSearch,            // anything else, null included
};
CommandChoice choose_command(const common::JsonValue& command);

// Runs the chosen command on `db`; status, read and search refresh the index
// from `codex_home` first and fail with the refresh's text when it fails.
common::Result<common::JsonValue> dispatch_command(common::Database& db,
                                                   const std::string& codex_home,
                                                   const common::JsonValue& command);

}  // namespace rollbook::history

#endif  // ROLLBOOK_HISTORY_COMMAND_CHOICE_H_
