// The data-home rule of keepsake.
#include "keepsake/src/main/data_home.h"

#include "common/platform/platform.h"

namespace keepsake {

std::string data_home_from(const std::optional<std::string>& keepsake_data_home,
                           const std::optional<std::string>& local_app_data,
                           const std::optional<std::string>& home) {
  // Any set value wins, even the empty one, which then names the working folder.
  if (keepsake_data_home) return *keepsake_data_home;
  // LOCALAPPDATA comes before HOME, and an empty but set LOCALAPPDATA still wins, yielding the
  // relative Helmora/Keepsake.
  std::string base = local_app_data ? *local_app_data : home ? *home : std::string();
  // join_path absorbs a trailing slash: "/local/" gives /local/Helmora/Keepsake.
  return common::join_path(common::join_path(base, "Helmora"), "Keepsake");
}

std::string resolve_data_home() {
  return data_home_from(common::get_env("KEEPSAKE_DATA_HOME"), common::get_env("LOCALAPPDATA"),
                        common::get_env("HOME"));
}

}  // namespace keepsake
