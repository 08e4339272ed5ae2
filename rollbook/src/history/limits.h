// The history module's limits and defaults, defined here once.
//
// These apply to the commands as history_command receives them: a key left
// out takes the default here, and a number past a bound is brought back to
// it. The front ends (rollbook/src/main/front_end_limits.h) apply the search
// and window bounds here too, but have defaults of their own and fill in
// every key they send; the two sets of defaults differ by design, so do not
// make one follow the other.
#ifndef ROLLBOOK_HISTORY_LIMITS_H_
#define ROLLBOOK_HISTORY_LIMITS_H_

#include <cstddef>
#include <cstdint>

namespace rollbook::history {

// How long a command waits for another rollbook process that holds the
// index, in milliseconds.
inline constexpr int kIndexBusyTimeoutMs = 30000;

// While Linux writes to a file it moves the file's modification time before
// its size, so a rollout that Codex is appending to can show its stored size
// with another time for a moment. A refresh looks again at every such file
// after each of these pauses, in milliseconds, until its size moves; only a
// file that keeps its size through the last look was rewritten in place. The
// pauses are shared by all such files, and the refresh holds the write lock
// while it waits, so one refresh waits their sum at most.
inline constexpr int kSecondLookPausesMs[] = {2, 8, 20};
inline constexpr int kSecondLookWaitMs = [] {
  int sum = 0;
  for (const int pause : kSecondLookPausesMs) sum += pause;
  return sum;
}();
static_assert(kSecondLookWaitMs <= kIndexBusyTimeoutMs / 100,
              "a refresh's pauses must stay far below what other processes wait for it");

// The longest pin reference taken as one, in bytes; longer ones (and the
// empty one) are invalid references.
inline constexpr std::size_t kMaxReferenceBytes = 200;

// The pins list: the most recently added pins, at most this many.
inline constexpr int64_t kListedPins = 30;

// Search paging: `limit` defaults to kSearchDefaultLimit and is clamped to
// 1..kSearchMaxLimit; `offset` is cut to kSearchMaxOffset.
inline constexpr uint64_t kSearchDefaultLimit = 30;
inline constexpr uint64_t kSearchMaxLimit = 100;
inline constexpr uint64_t kSearchMaxOffset = 100000;

// A search ranks up to kSearchMaxRanges ranges of row ids at once, each of
// at least kSearchMinRangeIds ids and on a thread and connection of its own
// (a small index is ranked whole, where a connection would cost more than
// it saves), and holds at most about kSearchMergedRows ranked rows from all
// of them (a deep page uses fewer ranges, down to one).
inline constexpr unsigned kSearchMaxRanges = 8;
inline constexpr uint64_t kSearchMinRangeIds = 32768;
inline constexpr uint64_t kSearchMergedRows = 65536;

// A read's window: `before` and `after` passages around the selected one,
// each cut to kWindowMaxSide.
inline constexpr uint64_t kWindowDefaultBefore = 2;
inline constexpr uint64_t kWindowDefaultAfter = 4;
inline constexpr uint64_t kWindowMaxSide = 30;

// A passage body of this many bytes or more is inserted by a statement of
// its own and put into the full-text table by another one after it (the
// insert trigger leaves such bodies alone), so that the row's record is gone
// before the body is tokenised: one long body is then held about twice, not
// three times. The schema's passage_ai trigger spells the number out.
inline constexpr std::size_t kLongBodyBytes = 1 << 20;

// The largest tool passage body that is indexed whole, in bytes; a longer
// one is cut there (on a character boundary) and marked as cut.
inline constexpr std::size_t kToolBodyLimit = 200000;

}  // namespace rollbook::history

#endif  // ROLLBOOK_HISTORY_LIMITS_H_
