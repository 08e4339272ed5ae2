#include "common/text/text.h"

#include <gtest/gtest.h>

#include <cctype>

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
  EXPECT_EQ(to_lower("AZaz@[`{"), "azaz@[`{");   // both ends of A-Z, and their neighbours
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

TEST(TextTest, FirstUtf8Fault) {
  struct Case {
    const char* bytes;
    std::size_t offset;  // npos: well-formed
    std::size_t length;
    bool truncated;
  } cases[] = {
      {"ok \xC3\xA9 \xF0\x9F\x98\x80", std::string_view::npos, 0, false},
      {"a\xFF", 1, 1, false},
      {"a\xC3", 1, 1, true},
      {"a\xF0\x9F\x98", 1, 3, true},
      {"\xE2\x82x", 0, 2, false},
      {"\xE0\x80", 0, 1, false},          // overlong: E0 takes A0-BF only
      {"\xED\xA0\x80", 0, 1, false},      // surrogate
      {"\xF4\x90\x80\x80", 0, 1, false},  // above U+10FFFF
      {"\xC0\xAF", 0, 1, false},
      {"\x80", 0, 1, false},
  };
  for (const Case& c : cases) {
    std::optional<Utf8Fault> fault = first_utf8_fault(c.bytes);
    if (c.offset == std::string_view::npos) {
      EXPECT_FALSE(fault) << c.bytes;
      continue;
    }
    ASSERT_TRUE(fault) << c.bytes;
    EXPECT_EQ(fault->offset, c.offset) << c.bytes;
    EXPECT_EQ(fault->length, c.length) << c.bytes;
    EXPECT_EQ(fault->truncated, c.truncated) << c.bytes;
  }
}

TEST(TextTest, DecodeAndAppend) {
  // A byte that starts no character is passed over alone, so callers that
  // copy what they decoded keep every byte.
  const std::string text = "\xE2\x82x\xF0\x9F\x98\x80";
  std::size_t pos = 0;
  EXPECT_EQ(decode_utf8(text, pos), U'\uFFFD');
  EXPECT_EQ(pos, 1u);
  EXPECT_EQ(decode_utf8(text, pos), U'\uFFFD');
  EXPECT_EQ(pos, 2u);
  EXPECT_EQ(decode_utf8(text, pos), U'x');
  EXPECT_EQ(decode_utf8(text, pos), U'\U0001F600');
  EXPECT_EQ(pos, text.size());
  std::string out;
  for (char32_t c : {U'a', U'\u00E9', U'\u20AC', U'\U0001F600'}) append_utf8(out, c);
  EXPECT_EQ(out, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

TEST(TextTest, HexDigits) {
  for (int value = 0; value < 16; ++value) {
    const char digit = kLowerHexDigits[static_cast<std::size_t>(value)];
    EXPECT_EQ(hex_digit_value(digit), value) << digit;
    EXPECT_EQ(hex_digit_value(static_cast<char>(std::toupper(digit))), value) << digit;
  }
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\xFF'}) {
    EXPECT_EQ(hex_digit_value(c), -1) << static_cast<int>(c);
  }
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
