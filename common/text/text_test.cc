#include "common/text/text.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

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

// case_context against what to_lower does, for every Unicode scalar value:
// a sigma looking past the character forwards (after "ΑΣ") and backwards
// (before "Σ"), with nothing or a cased letter beyond it, sees it as
// case_context says; and the character itself lowers the same beside a
// cased letter, a sigma or nothing.
TEST(TextTest, CaseContextIsHowFinalSigmaReadsEveryCharacter) {
  const std::string alpha_sigma = "\xCE\x91\xCE\xA3";  // ΑΣ
  const std::string sigma = "\xCE\xA3";                // Σ
  const std::string small = "\xCF\x83";                // σ
  const std::string final_small = "\xCF\x82";          // ς
  int faults = 0;
  std::string c_text;
  for (char32_t c = 0; c <= 0x10FFFF && faults < 10; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    c_text.clear();
    append_utf8(c_text, c);
    const CaseContext context = case_context(c);
    const bool stops = context != CaseContext::kIgnorable;
    const bool cased = context == CaseContext::kCased;
    const std::string alone = to_lower(c_text);
    // ΑΣc and ΑΣca: the sigma is final unless a cased letter follows past
    // case-ignorable characters.
    const std::string forward = to_lower(alpha_sigma + c_text);
    const std::string forward_a = to_lower(alpha_sigma + c_text + "a");
    // cΣ and acΣ: the sigma is final when a cased letter comes before it.
    const std::string backward = to_lower(c_text + sigma);
    const std::string backward_a = to_lower("a" + c_text + sigma);
    const bool as_said =
        forward.substr(2, 2) == (cased ? small : final_small) &&
        forward_a.substr(2, 2) == (cased || !stops ? small : final_small) &&
        backward.substr(backward.size() - 2) == (cased ? final_small : small) &&
        backward_a.substr(backward_a.size() - 2) == (cased || !stops ? final_small : small);
    // Apart from a sigma, the character's own mapping is the same each time.
    const bool same = c == 0x03A3 || (forward.substr(4) == alone &&
                                      forward_a.substr(4, forward_a.size() - 5) == alone &&
                                      backward.substr(0, backward.size() - 2) == alone &&
                                      backward_a.substr(1, backward_a.size() - 3) == alone);
    if (!as_said || !same) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<uint32_t>(c) << " context "
                    << static_cast<int>(context) << (as_said ? "" : ", sigma reads it otherwise")
                    << (same ? "" : ", lowers otherwise beside others");
      ++faults;
    }
  }
  EXPECT_EQ(case_context(U'a'), CaseContext::kCased);
  EXPECT_EQ(case_context(U' '), CaseContext::kUncased);
  EXPECT_EQ(case_context(U'\''), CaseContext::kIgnorable);
  EXPECT_EQ(case_context(0x0345), CaseContext::kIgnorable);  // cased too, but passed over
  EXPECT_EQ(case_context(0x4E2D), CaseContext::kUncased);    // 中
  EXPECT_EQ(case_context(0xFFFD), CaseContext::kUncased);
}

// Every text of up to five characters drawn from cased letters, sigmas,
// uncased and case-ignorable characters (one both cased and case-ignorable)
// and a letter whose lowercase is longer, cut anywhere into three pieces
// lowered apart with their contexts, lowers to what the whole lowers to.
TEST(TextTest, LowerInContextPieceByPiece) {
  const std::vector<std::string> alphabet = {"A",
                                             "\xCE\xA3" /* Σ */,
                                             " ",
                                             "'",
                                             "\xCC\x81" /* U+0301 */,
                                             "\xCD\x85" /* U+0345 */,
                                             "\xE4\xB8\xAD" /* 中 */,
                                             "\xC4\xB0" /* İ */};
  const auto cased_before = [](const std::vector<char32_t>& chars, std::size_t end) {
    for (std::size_t i = end; i-- > 0;) {
      const CaseContext context = case_context(chars[i]);
      if (context != CaseContext::kIgnorable) return context == CaseContext::kCased;
    }
    return false;
  };
  const auto cased_after = [](const std::vector<char32_t>& chars, std::size_t start) {
    for (std::size_t i = start; i < chars.size(); ++i) {
      const CaseContext context = case_context(chars[i]);
      if (context != CaseContext::kIgnorable) return context == CaseContext::kCased;
    }
    return false;
  };
  int faults = 0;
  std::vector<std::size_t> digits;
  for (std::size_t length = 1; length <= 5; ++length) {
    digits.assign(length, 0);
    while (faults < 10) {
      std::vector<std::string> pieces;
      std::vector<char32_t> chars;
      std::string text;
      for (std::size_t d : digits) {
        pieces.push_back(alphabet[d]);
        std::size_t pos = 0;
        chars.push_back(decode_utf8(alphabet[d], pos));
        text += alphabet[d];
      }
      const std::string whole = to_lower(text);
      for (std::size_t i = 0; i <= length; ++i) {
        for (std::size_t j = i; j <= length; ++j) {
          std::string parts[3];
          for (std::size_t k = 0; k < length; ++k) parts[k < i ? 0 : k < j ? 1 : 2] += pieces[k];
          std::string lowered = "x";  // appended to, not replaced
          append_lower_in_context(parts[0], false, cased_after(chars, i), lowered);
          append_lower_in_context(parts[1], cased_before(chars, i), cased_after(chars, j), lowered);
          append_lower_in_context(parts[2], cased_before(chars, j), false, lowered);
          lowered.erase(0, 1);
          if (lowered != whole) {
            ADD_FAILURE() << "\"" << text << "\" cut at characters " << i << " and " << j;
            ++faults;
          }
        }
      }
      std::size_t d = 0;
      while (d < length && ++digits[d] == alphabet.size()) digits[d++] = 0;
      if (d == length) break;
    }
  }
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
