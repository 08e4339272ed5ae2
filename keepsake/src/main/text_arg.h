// Reading one text argument of a tool call, with keepsake's trimming and
// character limits. Shared by the save and the search.
#ifndef KEEPSAKE_MAIN_TEXT_ARG_H_
#define KEEPSAKE_MAIN_TEXT_ARG_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "common/json/json.h"
#include "common/result.h"

namespace keepsake {

// Reads one text argument. `value` is the argument (nullptr: absent); absent
// and null read as the empty text, another non-string type fails with
// `name` + " must be text". The text is trimmed of Unicode white space; an
// empty result when `may_be_empty` is false, or more than `max_chars`
// characters, fails with the limit message, e.g. "label must be nonempty
// text up to 120 characters" or "context must be text up to 500 characters".
common::Result<std::string> text_arg(const common::JsonValue* value, std::string_view name,
                                     std::size_t max_chars, bool may_be_empty);

}  // namespace keepsake

#endif  // KEEPSAKE_MAIN_TEXT_ARG_H_
