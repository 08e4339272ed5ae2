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

// Where `lower_word` first occurs in the lowercased `text`, counted in bytes
// of the lowercased text, found piece by piece so that no lowercased copy
// of the whole text is made.
std::size_t find_lowercased(std::string_view text, std::string_view lower_word) {
  if (lower_word.empty()) return 0;
  constexpr std::size_t kPiece = std::size_t{1} << 16;
  std::string window;    // the end of the text lowered so far
  std::size_t base = 0;  // the lowered position of window[0]
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = std::min(pos + kPiece, text.size());
    if (end < text.size()) {
      std::size_t cut = end;
      while (cut > pos && !ends_case_context(text[cut - 1])) --cut;
      if (cut == pos) {
        cut = end;
        while (cut < text.size() && !ends_case_context(text[cut - 1])) ++cut;
      }
      end = cut;
    }
    window += common::to_lower(text.substr(pos, end - pos));
    const std::size_t found = window.find(lower_word);
    if (found != std::string::npos) return base + found;
    const std::size_t keep = std::min(window.size(), lower_word.size() - 1);
    base += window.size() - keep;
    window.erase(0, window.size() - keep);
    pos = end;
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
  // The match is found in lowercased copies, but its position is used in the
  // original text as it is: lowercasing may change byte lengths, and the
  // boundary fix-ups below keep the cut valid UTF-8 either way.
  std::size_t start = 0;
  const std::size_t found = find_lowercased(text, common::to_lower(first_word));
  if (found != std::string::npos) {
    const std::size_t at = std::min(found, text.size());
    if (at > kExcerptLead) start = at - kExcerptLead;
  }
  start = common::floor_char_boundary(text, start);
  const std::size_t end = common::floor_char_boundary(text, start + kExcerptBytes);

  std::string excerpt;
  excerpt.reserve(end - start + 2 * kEllipsis.size());
  if (start > 0) excerpt += kEllipsis;
  excerpt += text.substr(start, end - start);
  if (end < text.size()) excerpt += kEllipsis;
  return excerpt;
}

}  // namespace rollbook::history
