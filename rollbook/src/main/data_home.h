// Where rollbook keeps its data: chosen once at start from the environment.
#ifndef ROLLBOOK_MAIN_DATA_HOME_H_
#define ROLLBOOK_MAIN_DATA_HOME_H_

#include <string>

namespace rollbook {

// The first rule that applies decides (an empty variable counts as set):
// ROLLBOOK_DATA_HOME as it is; LOCALAPPDATA + "/Rollbook";
// XDG_STATE_HOME + "/rollbook"; HOME (or "") + "/.local/state/rollbook".
// Touches no file and cannot fail.
std::string resolve_data_home();

}  // namespace rollbook

#endif  // ROLLBOOK_MAIN_DATA_HOME_H_
