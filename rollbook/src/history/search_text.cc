// Search terms as FTS5 phrases, and excerpts of hit texts.
#include "rollbook/src/history/search_text.h"

#include <algorithm>

#include "common/text/text.h"

namespace rollbook::history {
namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

// True for the ASCII bytes that are neither cased nor case-ignorable: no
// lowercasing looks across them (final sigma looks for cased letters past
// case-ignorable ones), so a text may be lowercased in pieces cut after one.
bool ends_case_context(char byte) {
  const auto c = static_cast<unsigned char>(byte);
  if (c >= 0x80) return false;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return false;
  return c != '\'' && c != '.' && c != ':' && c != '^' && c != '`';
}

// Where `lower_word` first occurs in the lowercased text of `size` bytes
// that `read` gives, counted in bytes of the lowercased text. The text is
// read a block at a time and lowercased in pieces, each cut after a byte that
// ends every case context, so that the pieces lower to what the whole text
// lowers to; no lowercased copy of the whole text is made, and reading stops
// at the block that completes the first occurrence.
common::Result<std::size_t> find_lowercased(std::size_t size, const TextReader& read,
                                            std::string_view lower_word) {
  if (lower_word.empty()) return std::size_t{0};
  std::string unlowered;  // read, but after the last cut
  std::string window;     // the end of the text lowered so far
  std::size_t base = 0;   // the lowered position of window[0]
  for (std::size_t pos = 0; pos < size;) {
    COMMON_ASSIGN_OR_RETURN(const std::string_view block, read(pos, kExcerptBlockBytes));
    pos += block.size();
    std::string_view piece = block;
    if (!unlowered.empty()) piece = unlowered.append(block);
    std::size_t cut = piece.size();
    if (pos < size) {
      while (cut > 0 && !ends_case_context(piece[cut - 1])) --cut;
    }
    window += common::to_lower(piece.substr(0, cut));
    // What follows the cut (all of the piece when it has none yet) waits for
    // the next block.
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

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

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
