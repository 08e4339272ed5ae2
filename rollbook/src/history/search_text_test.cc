#include "rollbook/src/history/search_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "common/text/text.h"

namespace rollbook::history {
namespace {

const std::string kEllipsis = "\xE2\x80\xA6";

TEST(MatchExpressionTest, QuotesEveryTermAndJoinsThem) {
  struct Case {
    const char* name;
    std::string query;
    bool any;
    std::string expected;
  };
  const Case cases[] = {
      {"leading quote", "\"a b", false, "\"\"\"a\" AND \"b\""},
      {"any joins with OR", "alpha beta", true, "\"alpha\" OR \"beta\""},
      {"single term", "alpha", false, "\"alpha\""},
      {"unicode white space splits",
       "a\t\xE3\x80\x80"
       "b\xC2\x85"
       "c",
       false, "\"a\" AND \"b\" AND \"c\""},
      {"operators stay phrases", "NEAR(a b) OR body:x*", false,
       "\"NEAR(a\" AND \"b)\" AND \"OR\" AND \"body:x*\""},
      {"inner quotes doubled", "say\"hi\"", false, "\"say\"\"hi\"\"\""},
      {"only white space", " \t ", false, ""},
      {"NUL kept in its term", std::string("a\0b", 3), false, std::string("\"a\0b\"", 5)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(match_expression(c.query, c.any), c.expected) << c.name;
  }
}

TEST(MatchExpressionTest, NextQuotedTermAdvancesPastEachTerm) {
  std::string_view rest = "  one\xE2\x80\x83two  ";
  EXPECT_EQ(next_quoted_term(rest), "\"one\"");
  EXPECT_EQ(next_quoted_term(rest), "\"two\"");
  EXPECT_EQ(next_quoted_term(rest), std::nullopt);
  EXPECT_EQ(next_quoted_term(rest), std::nullopt);
}

TEST(HitExcerptTest, CutsAroundTheFirstWord) {
  const std::string before_word(1000, 'x');
  const std::string tail(2000, 'y');
  const std::string text = before_word + "needle" + tail;
  // The word at byte 1000 starts the excerpt 130 bytes earlier.
  EXPECT_EQ(hit_excerpt(text, "NEEDLE"), kEllipsis + text.substr(870, 650) + kEllipsis);

  // When byte 870 falls inside a character, the excerpt starts on its first
  // byte; the word's position is taken from the lowercased copy unchanged.
  std::string multibyte = std::string(869, 'x') + "\xC3\xA9" + std::string(129, 'x') + "needle";
  ASSERT_EQ(multibyte.find("needle"), 1000u);
  std::string excerpt = hit_excerpt(multibyte, "needle");
  EXPECT_EQ(excerpt, kEllipsis + multibyte.substr(869));
}

TEST(HitExcerptTest, ShowsTheStartWhenTheWordIsNotFar) {
  struct Case {
    const char* name;
    std::string text;
    std::string word;
    std::string expected;
  };
  const std::string ascii650(650, 'a');
  const std::string ascii651(651, 'a');
  const Case cases[] = {
      {"650 bytes whole", ascii650, "", ascii650},
      {"651 bytes cut", ascii651, "", ascii650 + kEllipsis},
      {"word missing", std::string(1000, 'a'), "zzz", ascii650 + kEllipsis},
      {"quoted word missing", "alpha beta", "\"alpha", "alpha beta"},
      {"word at 130 keeps start", std::string(130, 'b') + "word", "word",
       std::string(130, 'b') + "word"},
      {"word at 131 drops a byte", std::string(131, 'b') + "word", "word",
       kEllipsis + std::string(130, 'b') + "word"},
      {"full case mapping",
       std::string(200, '.') + "\xC3\x89"
                               "COLE",
       "\xC3\xA9"
       "cole",
       kEllipsis + std::string(130, '.') +
           "\xC3\x89"
           "COLE"},
      // 649 ASCII bytes and a two-byte character across the 650 mark: the
      // end moves back before the character.
      {"end off a character", std::string(649, 'c') + "\xC3\xA9" + "z", "",
       std::string(649, 'c') + kEllipsis},
      {"empty text", "", "word", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hit_excerpt(c.text, c.word), c.expected) << c.name;
  }
}

// Long texts are lowercased piece by piece: wherever the word or a final
// sigma falls against the cuts, the excerpt is the one that lowercasing the
// whole text gives.
TEST(HitExcerpt, LongTextsFindTheWordAcrossPieces) {
  const auto expected_excerpt = [](const std::string& text, const std::string& word) {
    const std::size_t found = common::to_lower(text).find(common::to_lower(word));
    std::size_t start =
        found == std::string::npos || found <= kExcerptLead ? 0 : found - kExcerptLead;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t end = std::min(start + kExcerptBytes, text.size());
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return (start > 0 ? "\xE2\x80\xA6" : "") + text.substr(start, end - start) +
           (end < text.size() ? "\xE2\x80\xA6" : "");
  };
  const std::string sigma_word = "\xCE\x91\xCE\xA3";  // ΑΣ: its Σ is final
  for (std::size_t at = 65520; at < 65545; at += 3) {
    for (const std::string& filler :
         {std::string("ab "), std::string("a"), std::string("\xC3\x89")}) {
      std::string text;
      while (text.size() < at) text += filler;
      for (const std::string& word : {std::string("Needle"), sigma_word}) {
        const std::string whole = text + word + " tail " + std::string(800, 'z');
        SCOPED_TRACE("at " + std::to_string(at) + " filler " + filler);
        EXPECT_EQ(hit_excerpt(whole, word), expected_excerpt(whole, word));
        EXPECT_EQ(hit_excerpt(whole, "\xCF\x82"), expected_excerpt(whole, "\xCF\x82"));
      }
    }
  }
  const std::string letters(200000, 'q');
  EXPECT_EQ(hit_excerpt(letters + "word", "WORD"), expected_excerpt(letters + "word", "WORD"));
}

}  // namespace
}  // namespace rollbook::history
