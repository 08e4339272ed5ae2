// Codex's home, worked out afresh for every history command, so a changed
// environment takes effect on the next call.
#include "rollbook/src/history/codex_home.h"

#include "common/platform/platform.h"

namespace rollbook::history {

std::string resolve_codex_home() {
  if (auto home = common::get_env("CODEX_HOME")) return *home;
  auto base = common::get_env("USERPROFILE");
  if (!base) base = common::get_env("HOME");
  return common::join_path(base.value_or(""), ".codex");
}

}  // namespace rollbook::history
