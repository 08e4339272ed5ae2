// The clock behind every write time.
#include "keepsake/src/main/clock.h"

#include <limits>

#include "common/platform/platform.h"

namespace keepsake {
namespace {

constexpr uint64_t kUnixEpochIntervals = 116444736000000000ULL;
constexpr uint64_t kIntervalsPerSecond = 10000000ULL;

}  // namespace

common::Result<int64_t> now_millis() { return millis_since_epoch(common::precise_system_time()); }

common::Result<int64_t> millis_since_epoch(uint64_t intervals) {
  // Checked first because the unsigned subtraction below would wrap for an earlier time.
  if (intervals < kUnixEpochIntervals) {
    return common::fail("second time provided was later than self");
  }
  const uint64_t since_epoch = intervals - kUnixEpochIntervals;
  const uint64_t seconds = since_epoch / kIntervalsPerSecond;
  // Only the leftover intervals become nanoseconds: 12345678 intervals are 1 s and 2345678
  // intervals, that is 234567800 ns, giving 1234 ms after truncation.
  const uint64_t nanoseconds = (since_epoch % kIntervalsPerSecond) * 100;
  return static_cast<int64_t>(seconds * 1000 + nanoseconds / 1000000);
}

int64_t version_after(int64_t updated_at) {
  // The maximum is returned unchanged, so the result is not greater there, but it never wraps to a
  // negative value.
  if (updated_at == std::numeric_limits<int64_t>::max()) return updated_at;
  return updated_at + 1;
}

}  // namespace keepsake
