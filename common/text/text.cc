// Unicode helpers. Lowercasing uses ICU's full case mapping in the root
// locale, which applies the final-sigma rule and maps U+0130 to "i̇".
#include "common/text/text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdint>

namespace common {
namespace {

bool is_continuation(unsigned char c) { return U8_IS_TRAIL(c); }

// The one UTF-8 decoder behind every scan of this file: ICU's U8_NEXT, which
// refuses overlongs, surrogates and values above U+10FFFF. Gives the
// character at `pos` of `text`, or a negative value for an ill-formed
// sequence, and sets `pos` past it; an ill-formed sequence is passed over as
// its maximal subpart (the bytes that could start a well-formed character).
UChar32 next_char(std::string_view text, std::size_t& pos) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int64_t>(text.size());
  auto i = static_cast<int64_t>(pos);
  UChar32 c;
  U8_NEXT(bytes, i, length, c);
  pos = static_cast<std::size_t>(i);
  return c;
}

// The character that ends just before `end`, and its first byte in `start`.
char32_t decode_before(std::string_view text, std::size_t end, std::size_t& start) {
  start = end - 1;
  while (start > 0 && is_continuation(static_cast<unsigned char>(text[start]))) --start;
  std::size_t pos = start;
  return decode_utf8(text, pos);
}

}  // namespace

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    if (!is_unicode_space(decode_utf8(text, next))) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start;
    if (!is_unicode_space(decode_before(text, end, start))) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  std::size_t word_start = std::string_view::npos;
  while (pos < text.size()) {
    std::size_t next = pos;
    bool space = is_unicode_space(decode_utf8(text, next));
    if (space && word_start != std::string_view::npos) {
      words.push_back(text.substr(word_start, pos - word_start));
      word_start = std::string_view::npos;
    } else if (!space && word_start == std::string_view::npos) {
      word_start = pos;
    }
    pos = next;
  }
  if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
  return words;
}

namespace {

// Appends to_lower(text) to `out`.
void append_lower(std::string_view text, std::string& out) {
  bool ascii = true;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    const std::size_t start = out.size();
    out.append(text);
    for (std::size_t i = start; i < out.size(); ++i) {
      char& c = out[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  u.toUTF8String(out);
}

}  // namespace

std::string to_lower(std::string_view text) {
  std::string out;
  append_lower(text, out);
  return out;
}

CaseContext case_context(char32_t c) {
  // ICU's final-sigma look (isFollowedByCasedLetter in ucase.cpp) tests the
  // case-ignorable bit first and passes over such a character, then stops at
  // one whose case type is not "none"; u_hasBinaryProperty reads the same two
  // bits for UCHAR_CASE_IGNORABLE and UCHAR_CASED.
  const auto from_icu = [](char32_t code) {
    const auto u = static_cast<UChar32>(code);
    if (u_hasBinaryProperty(u, UCHAR_CASE_IGNORABLE)) return CaseContext::kIgnorable;
    return u_hasBinaryProperty(u, UCHAR_CASED) ? CaseContext::kCased : CaseContext::kUncased;
  };
  if (c < 0x80) {
    static const std::array<CaseContext, 0x80> ascii = [&from_icu] {
      std::array<CaseContext, 0x80> table{};
      for (char32_t a = 0; a < 0x80; ++a) table[a] = from_icu(a);
      return table;
    }();
    return ascii[c];
  }
  return from_icu(c);
}

void append_lower_in_context(std::string_view text, bool cased_before, bool cased_after,
                             std::string& out) {
  // The context reaches no mapping but that of a U+03A3 (CE A3) in `text`;
  // an end of the text is read as uncased anyway.
  if ((!cased_before && !cased_after) || text.find("\xCE\xA3") == std::string_view::npos) {
    append_lower(text, out);
    return;
  }
  // Otherwise a cased letter of one byte that lowers to itself stands in
  // for the cased context: a look from a sigma that passes over the
  // case-ignorable characters at that end of `text` meets it as it would
  // meet the nearest such character of the whole text.
  std::string framed;
  framed.reserve(text.size() + 2);
  if (cased_before) framed += 'a';
  framed += text;
  if (cased_after) framed += 'a';
  const std::size_t start = out.size();
  append_lower(framed, out);
  if (cased_after) out.pop_back();
  if (cased_before) out.erase(start, 1);
}

std::string to_valid_utf8(std::string_view bytes) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t start = pos;
    if (next_char(bytes, pos) < 0) {
      out += kReplacement;
    } else {
      out.append(bytes.substr(start, pos - start));
    }
  }
  return out;
}

std::optional<Utf8Fault> first_utf8_fault(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // Skip ASCII runs quickly: most text is ASCII.
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    if (next_char(bytes, pos) >= 0) continue;
    // A lead byte C2 to F4 whose maximal subpart runs to the end is the
    // beginning of a character whose remaining bytes are missing.
    const auto lead = static_cast<unsigned char>(bytes[start]);
    const bool truncated = pos == bytes.size() && lead >= 0xC2 && lead <= 0xF4;
    return Utf8Fault{start, pos - start, truncated};
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view text) { return !first_utf8_fault(text); }

std::size_t count_chars(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) {
    if (!is_continuation(static_cast<unsigned char>(c))) ++count;
  }
  return count;
}

std::size_t floor_char_boundary(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return text.size();
  while (pos > 0 && is_continuation(static_cast<unsigned char>(text[pos]))) --pos;
  return pos;
}

std::size_t ceil_char_boundary(std::string_view text, std::size_t pos) {
  while (pos < text.size() && is_continuation(static_cast<unsigned char>(text[pos]))) ++pos;
  return std::min(pos, text.size());
}

char32_t decode_utf8(std::string_view text, std::size_t& pos) {
  const std::size_t start = pos;
  const UChar32 c = next_char(text, pos);
  if (c >= 0) return static_cast<char32_t>(c);
  // Bytes that are no character count one at a time, so a caller that
  // copies them keeps every byte.
  pos = start + 1;
  return 0xFFFD;
}

void append_utf8(std::string& out, char32_t c) {
  uint8_t bytes[U8_MAX_LENGTH];
  int32_t length = 0;
  U8_APPEND_UNSAFE(bytes, length, c);
  out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace common
