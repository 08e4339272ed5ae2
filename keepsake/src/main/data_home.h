// Where keepsake keeps its card: the data-home rule, read once at start from
// the environment.
#ifndef KEEPSAKE_MAIN_DATA_HOME_H_
#define KEEPSAKE_MAIN_DATA_HOME_H_

#include <optional>
#include <string>

namespace keepsake {

// The data home for the given values of KEEPSAKE_DATA_HOME, LOCALAPPDATA and
// HOME (nullopt: not set; an empty value counts as set). KEEPSAKE_DATA_HOME
// is taken unchanged; otherwise the first set base of the other two (or the
// empty path) gets "Helmora/Keepsake" joined on. Values are never trimmed or
// expanded, so an empty base gives the relative path Helmora/Keepsake.
std::string data_home_from(const std::optional<std::string>& keepsake_data_home,
                           const std::optional<std::string>& local_app_data,
                           const std::optional<std::string>& home);

// data_home_from with the process's environment. Touches no file.
std::string resolve_data_home();

}  // namespace keepsake

#endif  // KEEPSAKE_MAIN_DATA_HOME_H_
