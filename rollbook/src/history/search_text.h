// How a search text becomes an FTS5 match expression, and how a hit's text
// is cut down to an excerpt around the first search word. Kept apart from
// the search command so both can be tested without a database.
#ifndef ROLLBOOK_HISTORY_SEARCH_TEXT_H_
#define ROLLBOOK_HISTORY_SEARCH_TEXT_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace rollbook::history {

// The longest piece of a passage text that an excerpt shows, in bytes.
inline constexpr std::size_t kExcerptBytes = 650;
// How many bytes of text an excerpt keeps before the first search word.
inline constexpr std::size_t kExcerptLead = 130;
// How many bytes of a text an excerpt reads at a time while it looks for
// the first search word.
inline constexpr std::size_t kExcerptBlockBytes = std::size_t{1} << 16;

// Takes the next term of `rest` (a run of characters without Unicode white
// space, after skipping any white space before it) and advances `rest` past
// it. The term comes back as one FTS5 phrase: every '"' doubled and the
// whole wrapped in '"', so no text of the user's is ever read as FTS5 query
// syntax. Nothing else is changed: a NUL stays, and FTS5, which reads its
// query only up to a NUL, then refuses the phrase as unterminated. nullopt
// when `rest` holds no further term. `rest` must be valid UTF-8.
std::optional<std::string> next_quoted_term(std::string_view& rest);

// Every term of `query` quoted as next_quoted_term does, joined by " OR "
// when `any`, else by " AND ". Empty only when `query` holds no term.
std::string match_expression(std::string_view query, bool any);

// The excerpt of `text` shown for a hit: at most kExcerptBytes bytes of it,
// starting kExcerptLead bytes before the first occurrence of `first_word`
// (both compared lowercased, full Unicode mapping), never cut inside a
// character, with "…" where text was left out at either end. A word that
// is not found (or is empty) shows the start of the text. `text` must be
// valid UTF-8.
std::string hit_excerpt(std::string_view text, std::string_view first_word);

// Reads a text by position: the bytes from `offset` (at most the text's
// size) up to `offset` + `count` or the end, all of them. The view lasts
// until the next read.
using TextReader =
    std::function<common::Result<std::string_view>(std::size_t offset, std::size_t count)>;

// hit_excerpt of the valid UTF-8 text of `size` bytes that `read` gives,
// read in blocks only as far as the excerpt needs: to the first occurrence
// of the word and the excerpt's bytes after it, or to the end when the word
// is not found; the empty word reads only the excerpt's bytes. The first
// failure of `read` is the failure. The time is linear in the bytes read,
// and what is held is about one block, whatever the text (spaces or none,
// any script); only a U+03A3 followed by case-ignorable characters is held
// with them until the next character that is not case-ignorable.
common::Result<std::string> hit_excerpt(std::size_t size, const TextReader& read,
                                        std::string_view first_word);

}  // namespace rollbook::history

#endif  // ROLLBOOK_HISTORY_SEARCH_TEXT_H_
