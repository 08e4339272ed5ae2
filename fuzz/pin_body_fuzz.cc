// A POST /api/pin body through parse_pin_body. A body that is taken must be
// exactly one JSON value in UTF-8 (so never one holding a NUL byte), and the
// command made of it exactly {"pin": 1 to 200 bytes, "remove": a boolean}.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "rollbook/src/main/reader_api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::as_text(data, size);
  common::Result<common::JsonValue> command = rollbook::parse_pin_body(body, std::nullopt);
  if (!command.ok()) return 0;
  fuzz::require(body.find('\0') == std::string_view::npos, "a body with a NUL was taken");
  fuzz::require(common::parse_json(body).ok(), "a body that is no JSON value was taken");
  const std::string text = common::write_json(*command);
  fuzz::check_reply(text);
  const common::JsonValue& value = *command;
  fuzz::require(value.is_object() && value.size() == 2, "command has other members", text);
  const std::string* pin = common::json_as_string(common::json_member(value, "pin"));
  const common::JsonValue* remove = common::json_member(value, "remove");
  fuzz::require(pin != nullptr && !pin->empty() && pin->size() <= rollbook::kMaxPassageIdBytes,
                "pin is out of bounds", text);
  fuzz::require(remove != nullptr && remove->is_boolean(), "remove is no boolean", text);
  return 0;
}
