// The reader page's kind filter offers every passage kind the history
// module knows, after the choice of no filter, in the history module's
// order, and nothing else.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "rollbook/src/history/passage_kinds.h"
#include "rollbook/src/main/reader_page.h"

namespace rollbook {
namespace {

// The value of every <option> of the <select> whose id is `id` in `page`,
// in order.
std::vector<std::string> option_values(std::string_view page, std::string_view id) {
  std::vector<std::string> values;
  const std::size_t select = page.find("<select id=\"" + std::string(id) + "\"");
  if (select == std::string_view::npos) return values;
  const std::size_t end = page.find("</select>", select);
  const std::string_view body = page.substr(select, end - select);
  constexpr std::string_view kOption = "<option value=\"";
  for (std::size_t at = body.find(kOption); at != std::string_view::npos;
       at = body.find(kOption, at)) {
    at += kOption.size();
    const std::size_t quote = body.find('"', at);
    values.emplace_back(body.substr(at, quote - at));
  }
  return values;
}

TEST(ReaderPageKindsTest, KindFilterOffersEveryKindInOrder) {
  std::vector<std::string> expected = {""};
  for (std::string_view kind : history::kPassageKinds) expected.emplace_back(kind);
  EXPECT_EQ(option_values(kReaderPage, "kind"), expected);
}

}  // namespace
}  // namespace rollbook
