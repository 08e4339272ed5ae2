// The reader's JSON API: the five endpoints the page calls, each turned into
// one history command whose result is answered unchanged. Reached only after
// the access token has been checked.
#ifndef ROLLBOOK_MAIN_READER_API_H_
#define ROLLBOOK_MAIN_READER_API_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/json.h"
#include "common/result.h"
#include "rollbook/src/main/front_end_limits.h"
#include "rollbook/src/main/http_server.h"
#include "rollbook/src/main/reader_routes.h"

namespace rollbook {

// The refusal of a POST body over kMaxBodyBytes: "Request body is larger
// than " N " bytes" with N = kMaxBodyBytes.
std::string body_too_large_message();

// The history command for the API request `path` (POST /api/pin or a GET
// under "/api/"), or the API's own message: "Unknown endpoint", "Search input
// is too long", "Invalid passage ID" and the pin-body messages. Numbers are
// passed unclamped and the kind unchecked: the history module bounds them.
common::Result<common::JsonValue> api_command(std::string_view path, const QueryMap& query,
                                              const HttpRequest& request);

// Runs the API request: api_command, then one history command through
// `context`; its value or error text comes back unchanged.
common::Result<common::JsonValue> handle_api(std::string_view path, const QueryMap& query,
                                             const HttpRequest& request,
                                             const ReaderContext& context);

// A query number: `value` (nullptr when the parameter is missing) read as an
// optional "+" and one or more ASCII digits that fit 64 bits; anything else
// gives `fallback`.
uint64_t parse_count(const std::string* value, uint64_t fallback);

// The pin command from a POST body: {"pin": id, "remove": flag}. Checks in
// order: the body was read whole (else `read_error`), UTF-8, one JSON value,
// `id` a string of 1 to kMaxPassageIdBytes bytes ("Invalid passage
// reference"). `remove`
// counts only as a JSON boolean.
common::Result<common::JsonValue> parse_pin_body(std::string_view body,
                                                 const std::optional<std::string>& read_error);

}  // namespace rollbook

#endif  // ROLLBOOK_MAIN_READER_API_H_
