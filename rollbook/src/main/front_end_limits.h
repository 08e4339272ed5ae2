// The limits and defaults of rollbook's two front ends, the MCP tools and the
// reader API, defined here once so that each check and its message agree.
//
// The window defaults (kDefaultBefore, kDefaultAfter) and the search defaults
// are what the front ends put into every command they send. The history
// module has defaults of its own for a command that leaves a key out (a
// window of 2 before and 4 after) and applies its own bounds; the two sets
// differ by design, so do not make one follow the other.
#ifndef ROLLBOOK_MAIN_FRONT_END_LIMITS_H_
#define ROLLBOOK_MAIN_FRONT_END_LIMITS_H_

#include <cstddef>
#include <cstdint>

namespace rollbook {

// The longest texts a front end passes on, in bytes.
inline constexpr std::size_t kMaxQueryBytes = 10000;
inline constexpr std::size_t kMaxThreadBytes = 200;
inline constexpr std::size_t kMaxPassageIdBytes = 200;

// Search paging: the MCP tool clamps to these; the reader API passes its
// numbers through and only fills in the default limit.
inline constexpr uint64_t kMaxOffset = 100000;
inline constexpr uint64_t kMaxLimit = 100;
inline constexpr uint64_t kDefaultLimit = 30;

// The passages read around the requested one, on each side.
inline constexpr uint64_t kMaxContext = 30;
inline constexpr uint64_t kDefaultBefore = 3;
inline constexpr uint64_t kDefaultAfter = 5;

// The largest POST body the reader keeps. The page sends well under 300
// bytes.
inline constexpr std::size_t kMaxBodyBytes = 64 * 1024;

}  // namespace rollbook

#endif  // ROLLBOOK_MAIN_FRONT_END_LIMITS_H_
