// The JSON value every message, command and result is made of, with the
// reading and writing rules both programs share.
//
// Objects are std::map-backed, so keys are unique and always written in
// ascending byte order, whatever order they were inserted in.
#ifndef COMMON_JSON_JSON_H_
#define COMMON_JSON_JSON_H_

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace common {

using JsonValue = nlohmann::json;

// The deepest nesting of arrays and objects that parse_json accepts.
inline constexpr int kMaxJsonNesting = 127;

// Parses `text` as exactly one JSON value. Space, tab, CR and LF may surround
// it; anything else outside it (a second value, a byte-order mark, a NUL
// byte) fails.
// Integers that fit read as unsigned (non-negative) or signed 64-bit; any
// other number, and every number with a fraction or exponent, as a double.
// A repeated key keeps its last value. On failure the text is a description
// followed by " at line " L " column " C (only the description at line 0).
Result<JsonValue> parse_json(std::string_view text);

// Strings at least this long (between their quotes, as written) are decoded
// by parse_json_value itself rather than by the parser.
inline constexpr std::size_t kLongJsonStringBytes = 64 << 10;

// Accepts exactly the texts parse_json accepts and gives the same value, or
// nullopt where parse_json fails, without its error text. Made for lines that
// may hold one string of hundreds of megabytes: such a string is checked and
// decoded straight from `text` into its place in the value, and a text that
// fails is never copied into an error.
// Strings of `long_string_bytes` or more (as written) take that path; the
// others are left to the parser. Tests and the fuzz target pass 1 so that
// both ways of reading a string meet the same inputs.
std::optional<JsonValue> parse_json_value(std::string_view text,
                                          std::size_t long_string_bytes = kLongJsonStringBytes);

// Writes `value` compactly: no spaces, keys in byte order, strings escaping
// only '"', '\\' and control characters, doubles in the shortest form that
// reads back (whole numbers keep ".0"). The text is always valid UTF-8: in a
// string or key that is not, each maximal ill-formed subsequence is written
// as one U+FFFD.
std::string write_json(const JsonValue& value);

// Appends `s` escaped as the writer escapes strings, without the quotes and
// without repairing UTF-8: for callers that stream one long string in pieces.
void append_json_string_contents(std::string& out, std::string_view s);

// Exact-type readers: each gives nullopt for a missing member or a value of
// another JSON type, so callers fall back to their defaults.
//
// json_member: the member `key` of `object`, or nullptr when `object` is no
// object or has no such member.
const JsonValue* json_member(const JsonValue& object, std::string_view key);
// A JSON integer that fits an unsigned 64-bit value (never a double).
std::optional<uint64_t> json_as_u64(const JsonValue* value);
// A JSON integer that fits a signed 64-bit value (never a double).
std::optional<int64_t> json_as_i64(const JsonValue* value);
// A JSON string.
const std::string* json_as_string(const JsonValue* value);
// The string member `key` of `object` as a view into it, or "" when `object`
// is no object, has no such member or it is no string: what a missing text
// reads as. Valid while `object` is unchanged. Never a null view, so it
// binds to SQL as the empty text, not as NULL.
std::string_view json_member_text(const JsonValue& object, std::string_view key);
// True only for the JSON value true.
bool json_is_true(const JsonValue* value);

}  // namespace common

#endif  // COMMON_JSON_JSON_H_
