// How the loopback reader turns one raw HTTP request into its answer: target
// parsing, the access-token check, the routes, and the fixed headers every
// answer carries.
#ifndef ROLLBOOK_MAIN_READER_ROUTES_H_
#define ROLLBOOK_MAIN_READER_ROUTES_H_

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/json.h"
#include "common/result.h"
#include "rollbook/src/main/http_server.h"

namespace rollbook {

// The decoded query parameters of one request; a later piece with the same
// name replaces the earlier value.
using QueryMap = std::map<std::string, std::string, std::less<>>;

// How the reader runs a history command; history_command in the program, a
// stand-in in tests.
using HistoryRunner = std::function<common::Result<common::JsonValue>(
    const std::string& data_home, const common::JsonValue& command)>;

// What the reader thread holds for its whole life besides the server.
struct ReaderContext {
  std::string access_token;
  std::string data_home;
  HistoryRunner run_history;
};

// The request target split at its first "?": the path exactly as sent and
// the query pieces decoded. Empty pieces and pieces whose name or value
// cannot be decoded are dropped.
struct ParsedTarget {
  std::string path;
  QueryMap query;
};
ParsedTarget parse_query(std::string_view target);

// Decodes one query name or value: "%XY" (either case) gives that byte, "+"
// a space, every other byte itself. nullopt for a "%" without two hex digits
// after it, or when the bytes are not valid UTF-8.
std::optional<std::string> percent_decode(std::string_view component);

// True when `query` holds `token` with exactly `access_token` as its value.
// Compares in constant time for tokens of the expected length, so the answer
// time says nothing about how much of a guess was right.
bool token_admits(const QueryMap& query, std::string_view access_token);

// A response header from two constant texts. Both must be printable ASCII;
// anything else is a programming error that stops the program.
HttpHeader fixed_header(std::string_view name, std::string_view value);

// The headers every answer carries after its one Content-Type, in order.
extern const std::array<HttpHeader, 4> kReaderHeaders;

inline constexpr std::string_view kPlainText = "text/plain";
inline constexpr std::string_view kHtml = "text/html; charset=utf-8";
inline constexpr std::string_view kJson = "application/json; charset=utf-8";

// An answer: the status, one Content-Type header, kReaderHeaders, the body.
HttpResponse reader_response(unsigned status, std::string_view content_type, std::string body);

// Decides the answer to `request`: the token check first (403), then POST
// /api/pin, other methods (405), the page at "/", the API under "/api/", and
// 404 for every other path.
HttpResponse route_request(const HttpRequest& request, const ReaderContext& context);

}  // namespace rollbook

#endif  // ROLLBOOK_MAIN_READER_ROUTES_H_
