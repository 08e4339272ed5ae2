// A request target through the reader: the query-string decoding, then the
// API command the search and fetch endpoints make of the decoded query, then
// the whole route with a stand-in history that echoes the command. Decoded
// names and values must be UTF-8, and every JSON body one compact line of
// valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/text/text.h"
#include "fuzz/fuzz_support.h"
#include "rollbook/src/main/reader_api.h"
#include "rollbook/src/main/reader_routes.h"

namespace {

using common::JsonValue;

const std::string kToken(64, 'a');

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view target = fuzz::as_text(data, size);

  if (std::optional<std::string> decoded = rollbook::percent_decode(target)) {
    fuzz::require(common::is_valid_utf8(*decoded), "decoded text is not UTF-8", *decoded);
  }
  const rollbook::ParsedTarget parsed = rollbook::parse_query(target);
  fuzz::require(parsed.path == target.substr(0, target.find('?')), "path is not the target's",
                parsed.path);
  for (const auto& [name, value] : parsed.query) {
    fuzz::require(common::is_valid_utf8(name) && common::is_valid_utf8(value),
                  "decoded query is not UTF-8", name + "=" + value);
  }

  rollbook::HttpRequest request{"GET", std::string(target), "", std::nullopt};
  for (std::string_view path : {"/api/search", "/api/fetch"}) {
    common::Result<JsonValue> command = rollbook::api_command(path, parsed.query, request);
    if (command.ok()) fuzz::check_reply(common::write_json(*command));
  }

  // The whole route, with the right token added so that the API is reached.
  const rollbook::ReaderContext context{kToken, "/nonexistent",
                                        [](const std::string&, const JsonValue& command) {
                                          return common::Result<JsonValue>(command);
                                        }};
  for (const std::string& with_token :
       {std::string(target), std::string(target) +
                                 (parsed.path.size() == target.size() ? "?" : "&") +
                                 "token=" + kToken}) {
    request.target = with_token;
    const rollbook::HttpResponse response = rollbook::route_request(request, context);
    bool json = false;
    for (const rollbook::HttpHeader& header : response.headers) {
      if (header.name == "Content-Type" && header.value == rollbook::kJson) json = true;
    }
    if (json) fuzz::check_reply(response.body);
  }
  return 0;
}
