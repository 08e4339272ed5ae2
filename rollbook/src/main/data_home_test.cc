/*
 * Checks, row by row, that resolve_data_home takes the first variable that is set and joins its
 * suffix.
 */
#include "rollbook/src/main/data_home.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace rollbook {
namespace {

TEST(DataHomeTest, FirstSetVariableDecides) {
  // A nullptr field leaves the variable unset, while "" sets it empty, so the first row's empty
  // ROLLBOOK_DATA_HOME still wins.
  struct Case {
    const char* rollbook;
    const char* local;
    const char* xdg;
    const char* home;
    const char* expected;
  } cases[] = {
      {"", "/data", "/x", "/h", ""},
      {"/r", "/data", "/x", "/h", "/r"},
      {nullptr, "/data/", "/x", "/h", "/data/Rollbook"},
      {nullptr, "", "/x", "/h", "Rollbook"},
      {nullptr, nullptr, "/x", "/h", "/x/rollbook"},
      {nullptr, nullptr, nullptr, "/h", "/h/.local/state/rollbook"},
      {nullptr, nullptr, nullptr, nullptr, ".local/state/rollbook"},
  };
  auto set = [](const char* name, const char* value) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  };
  // All four variables are set or cleared on each pass, so no value leaks in from an earlier row.
  for (const Case& c : cases) {
    set("ROLLBOOK_DATA_HOME", c.rollbook);
    set("LOCALAPPDATA", c.local);
    set("XDG_STATE_HOME", c.xdg);
    set("HOME", c.home);
    EXPECT_EQ(resolve_data_home(), c.expected);
  }
}

}  // namespace
}  // namespace rollbook
