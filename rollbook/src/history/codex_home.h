// Where Codex keeps its files for this process.
#ifndef ROLLBOOK_HISTORY_CODEX_HOME_H_
#define ROLLBOOK_HISTORY_CODEX_HOME_H_

#include <string>

namespace rollbook::history {

// Codex's home for this call: CODEX_HOME as it is; else USERPROFILE, else
// HOME, else "", joined with ".codex". A variable set to "" counts as set.
std::string resolve_codex_home();

}  // namespace rollbook::history

#endif  // ROLLBOOK_HISTORY_CODEX_HOME_H_
