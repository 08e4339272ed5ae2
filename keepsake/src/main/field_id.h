// Identifiers of new fields: version-4 UUID texts from random bytes.
#ifndef KEEPSAKE_MAIN_FIELD_ID_H_
#define KEEPSAKE_MAIN_FIELD_ID_H_

#include <array>
#include <cstdint>
#include <string>

#include "common/result.h"

namespace keepsake {

// A fresh version-4 UUID text from 16 random bytes; fails with the random
// source's message ("OS Error: " and a code).
common::Result<std::string> new_field_id();

// The UUID text of `bytes` with the version (4) and variant (10) bits set:
// lowercase hex in groups of 8, 4, 4, 4 and 12 digits joined by '-'.
std::string field_id_from_bytes(std::array<uint8_t, 16> bytes);

}  // namespace keepsake

#endif  // KEEPSAKE_MAIN_FIELD_ID_H_
