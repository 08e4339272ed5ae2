// Any bytes through both JSON readers: parse_json_value must accept exactly
// what parse_json accepts and give the same value, also when its own string
// decoder (long_string_bytes of 1) reads every string instead of the parser.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/json/json.h"
#include "fuzz/fuzz_support.h"

namespace {

// Requires that `lean` (parse_json_value's reading of `text`) is `full`
// (parse_json's). operator== takes 5 and 5.0 as equal, the written text
// does not; together they compare type and contents.
void require_same(const common::Result<common::JsonValue>& full,
                  const std::optional<common::JsonValue>& lean, std::string_view text,
                  std::string_view how) {
  if (lean.has_value() != full.ok()) {
    fuzz::require(false,
                  lean ? "parse_json_value accepts what parse_json refuses"
                       : "parse_json_value refuses what parse_json accepts",
                  std::string(how) + ": " + std::string(text));
  }
  if (lean && (*lean != *full || common::write_json(*lean) != common::write_json(*full))) {
    fuzz::require(false, "parse_json_value reads another value than parse_json",
                  std::string(how) + ": " + std::string(text));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const common::Result<common::JsonValue> full = common::parse_json(text);
  require_same(full, common::parse_json_value(text, /*long_string_bytes=*/1), text,
               "every string decoded apart");
  require_same(full, common::parse_json_value(text), text, "long strings decoded apart");
  return 0;
}
