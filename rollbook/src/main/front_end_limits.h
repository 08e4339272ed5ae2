// The limits and defaults of rollbook's two front ends, the MCP tools and the
// reader API, defined here once so that each check and its message agree.
//
// The bounds on search paging and on a read's window are the history
// module's own (rollbook/src/history/limits.h), which the MCP tools apply
// before the command is sent. The defaults here (kFrontEndDefaultLimit,
// kFrontEndDefaultBefore, kFrontEndDefaultAfter) are what the front ends put
// into every command they send. The history module has defaults of its own
// for a command that leaves a key out (a window of 2 before and 4 after);
// the two sets differ by design, so do not make one follow the other.
#ifndef ROLLBOOK_MAIN_FRONT_END_LIMITS_H_
#define ROLLBOOK_MAIN_FRONT_END_LIMITS_H_

#include <cstddef>
#include <cstdint>

#include "rollbook/src/history/limits.h"

namespace rollbook {

// The longest texts a front end passes on, in bytes. The passage id bound
// holds for a read as for a pin; it is the history module's bound on a pin
// reference, so that no pin the front ends take is refused there for its
// length.
inline constexpr std::size_t kMaxQueryBytes = 10000;
inline constexpr std::size_t kMaxThreadBytes = 200;
inline constexpr std::size_t kMaxPassageIdBytes = 200;
static_assert(kMaxPassageIdBytes == history::kMaxReferenceBytes);

// The search limit a front end sends when the caller gives none; the
// reader API passes the caller's numbers through, the MCP tool clamps them
// to history::kSearchMaxLimit and history::kSearchMaxOffset.
inline constexpr uint64_t kFrontEndDefaultLimit = 30;

// The passages read around the requested one when the caller gives no
// number; the MCP tool clamps a number given to history::kWindowMaxSide.
inline constexpr uint64_t kFrontEndDefaultBefore = 3;
inline constexpr uint64_t kFrontEndDefaultAfter = 5;

// The largest POST body the reader keeps. The page sends well under 300
// bytes.
inline constexpr std::size_t kMaxBodyBytes = 64 * 1024;

}  // namespace rollbook

#endif  // ROLLBOOK_MAIN_FRONT_END_LIMITS_H_
