/*
 * Picks the data directory from the first of four environment variables that is set, in a fixed
 * order, and cannot fail.
 */
#include "rollbook/src/main/data_home.h"

#include "common/platform/platform.h"

namespace rollbook {

std::string resolve_data_home() {
  using common::get_env;
  using common::join_path;
  if (auto home = get_env("ROLLBOOK_DATA_HOME")) return *home;
  if (auto local = get_env("LOCALAPPDATA")) return join_path(*local, "Rollbook");
  if (auto state = get_env("XDG_STATE_HOME")) return join_path(*state, "rollbook");
  // With HOME unset, the path comes out relative.
  return join_path(get_env("HOME").value_or(""), ".local/state/rollbook");
}

}  // namespace rollbook
