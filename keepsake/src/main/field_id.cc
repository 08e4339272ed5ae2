// Drawing field identifiers.
#include "keepsake/src/main/field_id.h"

#include <cstddef>

#include "common/platform/platform.h"

namespace keepsake {

common::Result<std::string> new_field_id() {
  std::array<uint8_t, 16> bytes{};
  COMMON_TRY(common::fill_random(bytes));
  return field_id_from_bytes(bytes);
}

std::string field_id_from_bytes(std::array<uint8_t, 16> bytes) {
  // The high four bits become 4, so a byte of 0xff gives 0x4f.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  // The top two bits become 10, so the digit is 8, 9, a or b.
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  std::string hex = common::lower_hex(bytes);
  // Each position counts the dashes already inserted, so inserting in ascending order yields
  // 8-4-4-4-12 groups.
  for (std::size_t dash : {8, 13, 18, 23}) hex.insert(dash, 1, '-');
  return hex;
}

}  // namespace keepsake
