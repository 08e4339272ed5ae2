// Unicode text helpers: white space, lowercasing, UTF-8 checks and character
// boundaries, and hexadecimal digits. All texts are UTF-8 byte strings.
#ifndef COMMON_TEXT_TEXT_H_
#define COMMON_TEXT_TEXT_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// True for the characters with the Unicode White_Space property: U+0009 to
// U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000.
bool is_unicode_space(char32_t c);

// `text` without Unicode white space at either end. `text` must be valid UTF-8.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// The non-empty runs of `text` between Unicode white space, in order.
std::vector<std::string_view> split_whitespace(std::string_view text);

// Full Unicode lowercase mapping (one character may become several), with the
// final-sigma rule. Invalid UTF-8 sequences become U+FFFD.
std::string to_lower(std::string_view text);

// How to_lower sees a character when it looks around one. Its only mapping
// that depends on the text around a character is final sigma: U+03A3 becomes
// U+03C2 when the nearest character before it that is not case-ignorable is
// cased and the nearest one after it is not (the ends of the text count as
// uncased); every other character lowers the same wherever it stands.
enum class CaseContext {
  kUncased,    // neither cased nor case-ignorable: a look stops here, finding no case
  kCased,      // cased and not case-ignorable: a look stops here, finding a case
  kIgnorable,  // case-ignorable (even when also cased, as U+0345): a look passes over it
};

// The ICU properties Case_Ignorable and Cased of `c`, as final sigma reads
// them. U+FFFD, which to_lower puts for invalid UTF-8, is kUncased.
CaseContext case_context(char32_t c);

// Appends to `out` to_lower(text) as it comes out as part of a longer text:
// `cased_before` tells whether the nearest character before `text` that is
// not case-ignorable is cased (false when there is none), and `cased_after`
// the same after it. Cut at character boundaries into pieces, each given its
// own context, a text lowers piece by piece to what to_lower gives for the
// whole. The contexts matter only to a U+03A3 with nothing but
// case-ignorable characters between it and that end of `text`.
void append_lower_in_context(std::string_view text, bool cased_before, bool cased_after,
                             std::string& out);

// True when `text` is well-formed UTF-8 (no surrogates, no overlongs).
bool is_valid_utf8(std::string_view text);

// The first ill-formed UTF-8 sequence of some bytes: where it starts, the
// length of its maximal subpart (the bytes that could begin a well-formed
// character, at least one), and whether it is a well-formed beginning cut
// short by the end of the bytes.
struct Utf8Fault {
  std::size_t offset;
  std::size_t length;
  bool truncated;
};

// The first fault of `bytes`, or nullopt when they are well-formed UTF-8.
std::optional<Utf8Fault> first_utf8_fault(std::string_view bytes);

// `bytes` with every maximal ill-formed UTF-8 subsequence replaced by U+FFFD,
// so that text from the system (paths, environment) can go into JSON.
std::string to_valid_utf8(std::string_view bytes);

// The number of Unicode scalar values in valid UTF-8 `text`. Any bytes are
// counted the same way, by the bytes that are no continuation byte.
std::size_t count_chars(std::string_view text);

// The largest character boundary of `text` that is <= `pos` (`pos` is
// clamped to the size). A boundary is never inside a multi-byte character.
std::size_t floor_char_boundary(std::string_view text, std::size_t pos);

// The smallest character boundary of `text` that is >= `pos`, or the size.
std::size_t ceil_char_boundary(std::string_view text, std::size_t pos);

// Decodes the character starting at `text[pos]` and advances `pos` past it.
// A byte that starts no well-formed character gives U+FFFD and advances
// `pos` by one.
char32_t decode_utf8(std::string_view text, std::size_t& pos);

// Appends the Unicode scalar value `c` to `out` as UTF-8.
void append_utf8(std::string& out, char32_t c);

// The hexadecimal digits in lower case, indexed by their value.
inline constexpr std::string_view kLowerHexDigits = "0123456789abcdef";

// The value 0-15 of the hexadecimal digit `c` in either case, or -1.
int hex_digit_value(char c);

// Hashes a std::string and a std::string_view of the same bytes alike. With
// std::equal_to<>, an unordered container of strings is then searched by a
// view, without copying it into a string first.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>()(text);
  }
};

}  // namespace common

#endif  // COMMON_TEXT_TEXT_H_
