// Keepsake's clock: write times in milliseconds since the Unix epoch, and
// the versions that keep every write later than the one before it.
#ifndef KEEPSAKE_MAIN_CLOCK_H_
#define KEEPSAKE_MAIN_CLOCK_H_

#include <cstdint>

#include "common/result.h"

namespace keepsake {

// The current time in milliseconds since the Unix epoch.
common::Result<int64_t> now_millis();

// `intervals` (100 ns since 1601-01-01 UTC) as whole milliseconds since the
// Unix epoch; fails with "second time provided was later than self" for a
// time before the epoch.
common::Result<int64_t> millis_since_epoch(uint64_t intervals);

// The least write time that makes a field newer than `updated_at`: one
// millisecond later, held at the largest value so a row stamped there by
// another program cannot overflow it.
int64_t version_after(int64_t updated_at);

}  // namespace keepsake

#endif  // KEEPSAKE_MAIN_CLOCK_H_
