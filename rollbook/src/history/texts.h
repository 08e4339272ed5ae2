// The texts of the history module's own failures, each defined once here so
// that every command that fails the same way says it the same way.
#ifndef ROLLBOOK_HISTORY_TEXTS_H_
#define ROLLBOOK_HISTORY_TEXTS_H_

#include <string_view>

namespace rollbook::history {

// A command that is neither an object nor null.
inline constexpr std::string_view kBadCommandText =
    "history expects {search: words} or {read: passage-ref}";
// Every command after one that ended abnormally under the lock.
inline constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";
// A command that ended with something other than a std::exception.
inline constexpr std::string_view kUnexpectedFailureText = "history command failed unexpectedly";
// A pin reference that is empty or too long to be one.
inline constexpr std::string_view kInvalidReferenceText = "Invalid passage reference";
// A pin or read of a passage that cannot be found, whatever the cause.
inline constexpr std::string_view kNoLongerIndexedText = "Passage no longer indexed; search again";
// A read whose thread comes back in its own inherited history.
inline constexpr std::string_view kCycleText = "Cycle in inherited history";
// A read of a tool passage, or of none at all, without tool results.
inline constexpr std::string_view kHiddenText = "Passage hidden; enable tool results";

}  // namespace rollbook::history

#endif  // ROLLBOOK_HISTORY_TEXTS_H_
