// Placeholder until the reader server lands: a token, no server yet.
#include "rollbook/src/main/reader.h"

#include <array>
#include <cstdint>

#include "common/platform/platform.h"

namespace rollbook {
common::Result<ReaderAccess> start_reader(const std::string&) {
  std::array<uint8_t, 32> bytes{};
  COMMON_TRY(common::fill_random(bytes));
  return ReaderAccess{common::lower_hex(bytes), "http://127.0.0.1:0/"};
}
}  // namespace rollbook
