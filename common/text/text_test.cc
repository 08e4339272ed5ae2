#include "common/text/text.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(TextTest, TrimUsesUnicodeWhiteSpace) {
  EXPECT_EQ(trim("\xE3\x80\x80 a b\t\xC2\xA0\xC2\x85"), "a b");  // U+3000, U+00A0, U+0085
  EXPECT_EQ(trim("\xE2\x80\x8B"
                 "a"),
            "\xE2\x80\x8B"
            "a");  // U+200B is no white space
  EXPECT_EQ(trim(" \n\r\v\f"), "");
  EXPECT_EQ(trim_start("  a "), "a ");
  EXPECT_EQ(trim_end("  a "), "  a");
}

TEST(TextTest, SplitOnUnicodeWhiteSpace) {
  auto words = split_whitespace("  one\xE3\x80\x80two\xE2\x80\xA8three  ");
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[0], "one");
  EXPECT_EQ(words[1], "two");
  EXPECT_EQ(words[2], "three");
  EXPECT_TRUE(split_whitespace(" \t ").empty());
}

TEST(TextTest, FullLowercasing) {
  EXPECT_EQ(to_lower("ABC def"), "abc def");
  EXPECT_EQ(to_lower("\xC4\xB0"), "i\xCC\x87");  // İ -> i + combining dot above
  // Final sigma: ΟΔΟΣ -> οδος with ς at the end of the word only.
  EXPECT_EQ(to_lower("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82");
  EXPECT_EQ(to_lower("\xCE\xA3\xCE\x91"), "\xCF\x83\xCE\xB1");  // ΣΑ -> σα
  EXPECT_EQ(to_lower("\xC3\x89"
                     "cole"),
            "\xC3\xA9"
            "cole");  // École
}

TEST(TextTest, Utf8ValidationAndCounting) {
  EXPECT_TRUE(is_valid_utf8("plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"));
  for (const char* bad :
       {"\xFF", "\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "a\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  }
  EXPECT_EQ(count_chars("\xC3\xA9t\xC3\xA9"), 3u);
  EXPECT_EQ(count_chars(""), 0u);
}

TEST(TextTest, InvalidUtf8BecomesReplacementCharacters) {
  EXPECT_EQ(to_valid_utf8("a\xC3\xA9"
                          "b"),
            "a\xC3\xA9"
            "b");
  // One U+FFFD per maximal ill-formed subsequence: E2 82 is one, FF another.
  EXPECT_EQ(to_valid_utf8("x\xE2\x82\xFFy"), "x\xEF\xBF\xBD\xEF\xBF\xBDy");
  EXPECT_EQ(to_valid_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(to_valid_utf8("\xF0\x9F\x98"), "\xEF\xBF\xBD");
}

TEST(TextTest, CharBoundaries) {
  const std::string s =
      "a\xE2\x82\xAC"
      "b";  // a € b: € is bytes 1..3
  EXPECT_EQ(floor_char_boundary(s, 0), 0u);
  EXPECT_EQ(floor_char_boundary(s, 1), 1u);
  EXPECT_EQ(floor_char_boundary(s, 2), 1u);
  EXPECT_EQ(floor_char_boundary(s, 3), 1u);
  EXPECT_EQ(floor_char_boundary(s, 4), 4u);
  EXPECT_EQ(floor_char_boundary(s, 99), 5u);
  EXPECT_EQ(ceil_char_boundary(s, 2), 4u);
}

}  // namespace
}  // namespace common
