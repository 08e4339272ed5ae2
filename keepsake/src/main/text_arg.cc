// Text arguments: trimmed, counted in characters, refused with the limit.
#include "keepsake/src/main/text_arg.h"

#include "common/text/text.h"

namespace keepsake {
namespace {

// For example, ("query", 120, true) gives "query must be text up to 120 characters". Leaving out
// "nonempty" tells the caller empty text is allowed.
std::string limit_message(std::string_view name, std::size_t max_chars, bool may_be_empty) {
  std::string message(name);
  message += " must be ";
  if (!may_be_empty) message += "nonempty ";
  message += "text up to " + std::to_string(max_chars) + " characters";
  return message;
}

}  // namespace

common::Result<std::string> text_arg(const common::JsonValue* value, std::string_view name,
                                     std::size_t max_chars, bool may_be_empty) {
  std::string_view text;
  // Absent and null both leave text empty, so they meet the same emptiness rule as an all-blank
  // string.
  if (value != nullptr && !value->is_null()) {
    const std::string* string = common::json_as_string(value);
    if (string == nullptr) return common::fail(std::string(name) + " must be text");
    // Trimming comes before counting, so surrounding white space never counts against max_chars.
    text = common::trim(*string);
  }
  // The count is in characters, not bytes.
  if ((text.empty() && !may_be_empty) || common::count_chars(text) > max_chars) {
    return common::fail(limit_message(name, max_chars, may_be_empty));
  }
  // The result is copied out because text views into the argument's string.
  return std::string(text);
}

}  // namespace keepsake
