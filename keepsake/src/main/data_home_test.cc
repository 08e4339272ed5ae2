// The data-home rule, case by case.
#include "keepsake/src/main/data_home.h"

#include <gtest/gtest.h>

namespace keepsake {
namespace {

TEST(DataHomeFrom, FirstSetVariableDecides) {
  struct Case {
    const char* name;
    std::optional<std::string> keepsake_data_home, local_app_data, home;
    std::string expected;
  };
  // A named nullopt, so a row can mark a variable as not set, as distinct from the empty string,
  // which counts as set.
  const std::optional<std::string> unset;
  // Where a higher variable is set, the lower ones are given values too, to show that they are
  // passed over.
  const Case cases[] = {
      {"KeepsakeHomeUnchanged", "/data/card", "/local", "/home/al", "/data/card"},
      {"KeepsakeHomeNotTrimmed", " /data/ ", "/local", "/home/al", " /data/ "},
      {"EmptyKeepsakeHomeIsTheWorkingFolder", "", "/local", "/home/al", ""},
      {"LocalAppData", unset, "/local", "/home/al", "/local/Helmora/Keepsake"},
      {"LocalAppDataEndingInSlash", unset, "/local/", "/home/al", "/local/Helmora/Keepsake"},
      {"EmptyLocalAppDataWinsOverHome", unset, "", "/home/al", "Helmora/Keepsake"},
      {"Home", unset, unset, "/home/al", "/home/al/Helmora/Keepsake"},
      {"NothingSet", unset, unset, unset, "Helmora/Keepsake"},
  };
  for (const Case& c : cases) {
    // The case name is streamed into the failure so the failing row can be identified.
    EXPECT_EQ(data_home_from(c.keepsake_data_home, c.local_app_data, c.home), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace keepsake
