// Search terms as FTS5 phrases, and excerpts of hit texts.
#include "rollbook/src/history/search_text.h"

#include <algorithm>
#include <optional>

#include "common/text/text.h"

namespace rollbook::history {
namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

constexpr char32_t kCapitalSigma = 0x03A3;

// Where the whole characters of `text` end: before the last one when the
// text stops inside it (a block may end inside a character).
std::size_t whole_chars_end(std::string_view text) {
  std::size_t last = text.size();
  while (last > 0 && text.size() - last < 4 && is_continuation(text[last - 1])) --last;
  if (last == 0) return text.size();
  const auto lead = static_cast<unsigned char>(text[last - 1]);
  const std::size_t length = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  return text.size() - (last - 1) < length ? last - 1 : text.size();
}

// The nearest character that is not case-ignorable and ends at or before
// `end` of a piece being lowered: where it starts and what it is.
struct Significant {
  std::size_t start;
  char32_t c;
};

// Looks back from `end` for it, over case-ignorable characters, at most to
// the start of `piece`. When `ignorable_to` is not 0, `piece` starts with
// U+03A3 and every character after it up to `ignorable_to` is known to be
// case-ignorable, so the look stops there without reading them again.
std::optional<Significant> last_significant(std::string_view piece, std::size_t end,
                                            std::size_t ignorable_to) {
  while (end > 0) {
    if (end <= ignorable_to) return Significant{0, kCapitalSigma};
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && is_continuation(piece[start])) --start;
    std::size_t next = start;
    char32_t c = common::decode_utf8(piece, next);
    if (next != end) {
      // No well-formed character ends here: to_lower puts U+FFFD for it.
      start = end - 1;
      c = 0xFFFD;
    }
    if (common::case_context(c) != common::CaseContext::kIgnorable) return Significant{start, c};
    end = start;
  }
  return std::nullopt;
}

// Where `lower_word` first occurs in the lowercased text of `size` bytes
// that `read` gives, counted in bytes of the lowercased text. The text is
// read a block at a time and lowered in pieces, each with the context that
// final sigma, the one context-dependent mapping, reads across its ends
// (common::append_lower_in_context), so that the pieces lower to what the
// whole text lowers to. A piece ends with the last whole character of its
// block, unless the last character that is not case-ignorable is U+03A3: its
// mapping waits for the next such character, so the piece ends before it.
// Every byte is looked at a bounded number of times, and what waits for the
// next block is only the end of a character, or a sigma and the
// case-ignorable characters after it. No lowercased copy of the whole text
// is made, and reading stops at the block that completes the first
// occurrence.
common::Result<std::size_t> find_lowercased(std::size_t size, const TextReader& read,
                                            std::string_view lower_word) {
  if (lower_word.empty()) return std::size_t{0};
  std::string unlowered;         // read, but after the last cut
  std::size_t ignorable_to = 0;  // as last_significant reads it, for `unlowered`
  bool cased_before = false;     // the context before `unlowered`
  std::string window;            // the end of the text lowered so far
  std::size_t base = 0;          // the lowered position of window[0]
  for (std::size_t pos = 0; pos < size;) {
    COMMON_ASSIGN_OR_RETURN(const std::string_view block, read(pos, kExcerptBlockBytes));
    pos += block.size();
    std::string_view piece = block;
    if (!unlowered.empty()) piece = unlowered.append(block);
    std::size_t cut = piece.size();
    bool cased_after = false;
    std::optional<Significant> last;  // the last such character before the cut
    if (pos < size) {
      cut = whole_chars_end(piece);
      last = last_significant(piece, cut, ignorable_to);
      if (last && last->c == kCapitalSigma) {
        // The sigma and the case-ignorable characters after it wait; the
        // piece before the sigma is followed by it, a cased letter.
        ignorable_to = cut - last->start;
        cut = last->start;
        cased_after = true;
        last = last_significant(piece, cut, 0);
      } else {
        ignorable_to = 0;
      }
    }
    common::append_lower_in_context(piece.substr(0, cut), cased_before, cased_after, window);
    if (last) cased_before = common::case_context(last->c) == common::CaseContext::kCased;
    // What follows the cut waits for the next block.
    if (piece.data() == unlowered.data()) {
      unlowered.erase(0, cut);
    } else {
      unlowered.assign(piece.substr(cut));
    }
    const std::size_t found = window.find(lower_word);
    if (found != std::string::npos) return base + found;
    const std::size_t keep = std::min(window.size(), lower_word.size() - 1);
    base += window.size() - keep;
    window.erase(0, window.size() - keep);
  }
  return std::string::npos;
}

}  // namespace

std::optional<std::string> next_quoted_term(std::string_view& rest) {
  std::size_t pos = 0;
  std::size_t term_start = rest.size();
  std::size_t term_end = rest.size();
  while (pos < rest.size()) {
    std::size_t char_start = pos;
    char32_t c = common::decode_utf8(rest, pos);
    bool space = common::is_unicode_space(c);
    if (term_start == rest.size()) {
      if (!space) term_start = char_start;
    } else if (space) {
      term_end = char_start;
      break;
    }
  }
  if (term_start == rest.size()) {
    rest = {};
    return std::nullopt;
  }
  std::string_view term = rest.substr(term_start, term_end - term_start);
  rest.remove_prefix(term_end);

  std::string quoted;
  quoted.reserve(term.size() + 2);
  quoted += '"';
  for (char byte : term) {
    if (byte == '"') quoted += '"';
    quoted += byte;
  }
  quoted += '"';
  return quoted;
}

std::string match_expression(std::string_view query, bool any) {
  const std::string_view separator = any ? " OR " : " AND ";
  std::string expression;
  while (std::optional<std::string> term = next_quoted_term(query)) {
    if (!expression.empty()) expression += separator;
    expression += *term;
  }
  return expression;
}

std::string hit_excerpt(std::string_view text, std::string_view first_word) {
  const TextReader read = [text](std::size_t offset, std::size_t count) {
    return common::Result<std::string_view>(text.substr(offset, count));
  };
  return *hit_excerpt(text.size(), read, first_word);
}

common::Result<std::string> hit_excerpt(std::size_t size, const TextReader& read,
                                        std::string_view first_word) {
  // The match is found in lowercased copies, but its position is used in the
  // original text as it is: lowercasing may change byte lengths, and the
  // boundary fix-ups below keep the cut valid UTF-8 either way.
  std::size_t start = 0;
  COMMON_ASSIGN_OR_RETURN(const std::size_t found,
                          find_lowercased(size, read, common::to_lower(first_word)));
  if (found != std::string::npos) {
    const std::size_t at = std::min(found, size);
    if (at > kExcerptLead) start = at - kExcerptLead;
  }
  // The bytes the cut looks at: a valid character has at most three
  // continuation bytes before `start`, and the end is decided by the byte
  // at `start` + kExcerptBytes at most.
  const std::size_t first = start - std::min<std::size_t>(start, 3);
  COMMON_ASSIGN_OR_RETURN(const std::string_view bytes,
                          read(first, std::min(size, start + kExcerptBytes + 1) - first));
  const auto byte_at = [&bytes, first](std::size_t pos) { return bytes[pos - first]; };
  while (start > first && is_continuation(byte_at(start))) --start;
  std::size_t end = std::min(start + kExcerptBytes, size);
  while (end < size && is_continuation(byte_at(end))) --end;

  std::string excerpt;
  excerpt.reserve(end - start + 2 * kEllipsis.size());
  if (start > 0) excerpt += kEllipsis;
  excerpt += bytes.substr(start - first, end - start);
  if (end < size) excerpt += kEllipsis;
  return excerpt;
}

}  // namespace rollbook::history
