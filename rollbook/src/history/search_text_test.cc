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

// The excerpt rule applied to the whole text lowercased at once.
std::string expected_excerpt(const std::string& text, const std::string& word) {
  const std::size_t found = common::to_lower(text).find(common::to_lower(word));
  std::size_t start = found == std::string::npos ? 0 : std::min(found, text.size());
  start = start <= kExcerptLead ? 0 : start - kExcerptLead;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  std::size_t end = std::min(start + kExcerptBytes, text.size());
  while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return (start > 0 ? "\xE2\x80\xA6" : "") + text.substr(start, end - start) +
         (end < text.size() ? "\xE2\x80\xA6" : "");
}

// Long texts are lowercased piece by piece: wherever the word or a final
// sigma falls against the cuts, the excerpt is the one that lowercasing the
// whole text gives.
TEST(HitExcerpt, LongTextsFindTheWordAcrossPieces) {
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

// A text read in blocks gives the excerpt of the whole text wherever the
// word, a multi-byte character, a final sigma or a length-changing
// lowercase mapping falls against the blocks, with or without spaces or
// ASCII in it, and reads no block past the one that completes the word (and
// the excerpt's bytes after it).
TEST(HitExcerpt, ReadInBlocksAsTheWholeText) {
  constexpr std::size_t kBlock = kExcerptBlockBytes;
  const auto padded = [](std::size_t size, const std::string& filler) {
    std::string text;
    while (text.size() + filler.size() <= size) text += filler;
    return text + std::string(size - text.size(), ' ');
  };
  const std::string tail = padded(4 * kBlock, "z ");  // read no further than its first block
  const std::string dotted_i = "\xC4\xB0";            // İ: two bytes, three lowercased
  const std::string kelvin = "\xE2\x84\xAA";          // K: three bytes, one lowercased
  // `piece` over and over to at least `size` bytes, without anything else.
  const auto repeated = [](std::size_t size, const std::string& piece) {
    std::string text;
    while (text.size() < size) text += piece;
    return text;
  };
  const std::string han = "\xE4\xB8\xAD\xE6\x96\x87";  // 中文
  const std::string emoji = "\xF0\x9F\x98\x80";        // U+1F600
  const std::string alpha_sigma = "\xCE\x91\xCE\xA3";  // ΑΣ
  const std::string acute = "\xCC\x81";                // U+0301, case-ignorable
  struct Case {
    const char* name;
    std::string text;
    std::string word;
  };
  const Case cases[] = {
      {"word across the first block end", padded(kBlock - 3, "ab ") + "needle" + tail, "NEEDLE"},
      {"word ends the first block", padded(kBlock - 6, "ab ") + "needle" + tail, "needle"},
      {"word cut inside across the block end", padded(kBlock - 5, "ab ") + "path/to/file" + tail,
       "PATH/TO"},
      {"word starts the second block", padded(kBlock, "ab ") + "needle" + tail, "needle"},
      {"character across the block end",
       padded(kBlock - 1, "x ") +
           "\xC3\x89"
           "cole" +
           " " + tail,
       "\xC3\xA9"
       "cole"},
      {"three-byte character across the block end",
       padded(kBlock - 2, "x ") +
           "\xE2\x82\xAC"
           "uro" +
           tail,
       "\xE2\x82\xACuro"},
      {"final sigma ends the block, a letter follows",
       padded(kBlock - 4, "x ") +
           "\xCE\x91\xCE\xA3"
           "b " +
           tail,
       "\xCF\x83"
       "b"},
      {"final sigma ends the block, a space follows",
       padded(kBlock - 4, "x ") +
           "\xCE\x91\xCE\xA3"
           " " +
           tail,
       "\xCF\x82"},
      {"no cut in the first block", std::string(kBlock + 500, 'q') + "word" + tail, "WORD"},
      {"longer lowercase before the word",
       padded(2000, dotted_i + " ") + padded(kBlock, "ab ") + "needle" + tail, "needle"},
      {"shorter lowercase before the word",
       padded(3000, kelvin + " ") + padded(kBlock, "ab ") + "needle" + tail, "needle"},
      {"lowercased position past the text's end", padded(600, dotted_i) + "x", "x"},
      {"word not found", padded(2 * kBlock + 77, "ab "), "needle"},
      {"empty word", padded(3 * kBlock, "ab "), ""},
      {"four-byte character at the excerpt's start",
       std::string(867, 'x') + "\xF0\x9F\x98\x80" + std::string(129, 'x') + "needle" + tail,
       "needle"},
      {"character across the excerpt's end", std::string(649, 'c') + "\xC3\xA9" + tail, ""},
      {"text of the excerpt's size", padded(kExcerptBytes, "ab "), ""},
      {"text one byte longer", padded(kExcerptBytes + 1, "ab "), ""},
      // Texts unbroken over several blocks: letters with no space, CJK and
      // four-byte characters with no ASCII, sigmas and case-ignorable
      // characters at and across the block ends.
      {"letters without a space, word in the fourth block",
       std::string(3 * kBlock + 1001, 'q') + "Needle" + std::string(2 * kBlock, 'q'), "needle"},
      {"letters without a space, word not found", std::string(4 * kBlock + 17, 'Q'), "needle"},
      {"CJK without ASCII, word in the third block",
       repeated(2 * kBlock + 500, han) + "\xE5\xAD\x97\xE4\xB8\xAD" + repeated(kBlock, han),
       "\xE5\xAD\x97\xE4\xB8\xAD"},  // 字中, after 中文 over and over
      {"CJK without ASCII, word not found", repeated(3 * kBlock + 7, han), "needle"},
      {"four-byte characters over the block ends",
       "x" + repeated(2 * kBlock, emoji) + "\xC3\x89" + repeated(kBlock, emoji),
       "\xF0\x9F\x98\x80\xC3\xA9"},
      // ΑΣ over and over puts a sigma at every block end, followed by a
      // letter at the next block's start: only the last one is final.
      {"sigmas at the block ends", repeated(3 * kBlock, alpha_sigma) + " " + tail,
       "\xCE\xB1\xCF\x82"},  // ας
      // After four bytes, the first block ends after a mark, the second
      // after a sigma.
      {"sigmas with combining marks over the block ends",
       "xxxx" + repeated(3 * kBlock, alpha_sigma + acute) + " " + tail, "\xCF\x82"},
      {"a sigma, case-ignorables beyond a block, then a letter",
       padded(1000, "x ") + alpha_sigma + repeated(kBlock + 100, "'" + acute) + "b" + tail,
       "\xCF\x82"},
      {"a sigma, case-ignorables beyond a block, then a space",
       padded(1000, "x ") + alpha_sigma + repeated(kBlock + 100, "'" + acute) + " " + tail,
       "\xCF\x82"},
      // Case-ignorable characters over two blocks: the second block holds
      // nothing else, and the sigma held before it waits on to the third.
      // Its form is known only there, past what a word found at it may read,
      // so the word is the other form, that of a later sigma.
      {"a sigma, case-ignorables beyond two blocks, then a letter",
       padded(1000, "x ") + alpha_sigma + repeated(2 * kBlock + 100, "'" + acute) + "b " +
           alpha_sigma + " " + tail,
       "\xCF\x82"},
      {"a sigma, case-ignorables beyond two blocks, then a space",
       padded(1000, "x ") + alpha_sigma + repeated(2 * kBlock + 100, "'" + acute) + " " +
           alpha_sigma + "b " + tail,
       "\xCF\x83"},
      {"a letter, case-ignorables beyond a block, then a sigma",
       "b" + repeated(kBlock + 100, ".:") + "\xCE\xA3 " + tail, "\xCF\x82"},
      // The letter's case is carried over the second block, which holds
      // case-ignorable characters alone.
      {"a letter, case-ignorables beyond two blocks, then a sigma",
       "b" + repeated(2 * kBlock + 100, ".:") + "\xCE\xA3 " + tail, "\xCF\x82"},
      {"a space, case-ignorables beyond a block, then a sigma",
       " " + repeated(kBlock + 100, ".:") + "\xCE\xA3 " + tail, "\xCF\x82"},
      {"sigmas only", repeated(2 * kBlock + 2, "\xCE\xA3") + " " + tail, "\xCF\x83\xCF\x82"},
      {"combining marks around the block ends",
       repeated(2 * kBlock + 1, "e" + acute + acute) + "\xC3\x89" + repeated(kBlock, "e" + acute),
       "\xC3\xA9"},
      {"a length-changing letter at every block end", repeated(2 * kBlock, dotted_i) + "x", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t read_to = 0;
    std::string block;  // a copy, as a database gives it: no byte past it is at hand
    const TextReader read = [&](std::size_t offset, std::size_t count) {
      block = c.text.substr(offset, count);
      read_to = std::max(read_to, offset + block.size());
      return common::Result<std::string_view>(block);
    };
    const common::Result<std::string> excerpt = hit_excerpt(c.text.size(), read, c.word);
    ASSERT_TRUE(excerpt.ok()) << excerpt.error();
    EXPECT_EQ(*excerpt, expected_excerpt(c.text, c.word));

    // What the rule needs: the block after the word (where a piece may end)
    // and the excerpt's bytes; for the empty word the excerpt's alone.
    const std::size_t found = common::to_lower(c.text).find(common::to_lower(c.word));
    std::size_t needed = c.text.size();
    if (found != std::string::npos) {
      needed = std::max(found + kExcerptBytes + 1, c.word.empty() ? 0 : found + 2 * kBlock);
    }
    EXPECT_LE(read_to, std::min(needed, c.text.size()));
  }
}

TEST(HitExcerpt, AFailedReadIsTheFailure) {
  const std::string text(3 * kExcerptBlockBytes, 'a');
  const TextReader read = [&](std::size_t offset,
                              std::size_t count) -> common::Result<std::string_view> {
    if (offset >= kExcerptBlockBytes) return common::fail("disk I/O error");
    return std::string_view(text).substr(offset, count);
  };
  EXPECT_EQ(hit_excerpt(text.size(), read, "zzz").error(), "disk I/O error");
  EXPECT_EQ(*hit_excerpt(text.size(), read, ""), text.substr(0, kExcerptBytes) + kEllipsis);
}

}  // namespace
}  // namespace rollbook::history
