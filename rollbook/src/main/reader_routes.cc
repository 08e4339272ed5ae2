// The loopback reader's routing: every request is routed from its raw target,
// never from the server library's decoded path or parameters, so that the
// token check sees exactly what the client sent and comes before everything.
#include "rollbook/src/main/reader_routes.h"

#include <cstdlib>
#include <utility>

#include "common/platform/platform.h"
#include "common/text/text.h"
#include "rollbook/src/main/reader_api.h"
#include "rollbook/src/main/reader_page.h"

namespace rollbook {
namespace {

// Admits only bytes 0x20 through 0x7e. Bytes of 0x80 and up fail one of the two tests whether char
// is signed or unsigned, so control bytes such as CR and LF are refused, and so is any non-ASCII
// text.
bool is_static_text(std::string_view text) {
  for (char c : text) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// A successful handle_api result is written as a 200 JSON body. Any failure becomes a 400 whose
// body is an object with one "error" member holding the message, e.g. {"error":"Unknown
// endpoint"}.
HttpResponse api_response(std::string_view path, const QueryMap& query, const HttpRequest& request,
                          const ReaderContext& context) {
  common::Result<common::JsonValue> result = handle_api(path, query, request, context);
  if (result.ok()) return reader_response(200, kJson, common::write_json(*result));
  return reader_response(400, kJson,
                         common::write_json(common::JsonValue{{"error", result.error()}}));
}

}  // namespace

// Built through fixed_header at static initialisation, so a bad byte in any of these texts aborts
// the program before it serves a request.
const std::array<HttpHeader, 4> kReaderHeaders = {
    fixed_header("Cache-Control", "no-store"),
    fixed_header("Referrer-Policy", "no-referrer"),
    fixed_header("Content-Security-Policy",
                 "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                 "connect-src 'self'; img-src 'self' data:; base-uri 'none'; form-action 'none'"),
    fixed_header("X-Content-Type-Options", "nosniff"),
};

std::optional<std::string> percent_decode(std::string_view component) {
  std::string decoded;
  decoded.reserve(component.size());
  for (std::size_t i = 0; i < component.size(); ++i) {
    const char c = component[i];
    if (c == '%') {
      // component.size() - i counts the "%" and every byte after it. Fewer than 3 means the escape
      // runs off the end, as in "%4" or "a%".
      if (component.size() - i < 3) return std::nullopt;
      const int high = common::hex_digit_value(component[i + 1]);
      const int low = common::hex_digit_value(component[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      // E.g. "%2B": high 2, low 11, 2*16+11 = 43, the byte '+'. It stays a literal plus, because
      // the '+' rule sees only raw bytes.
      decoded.push_back(static_cast<char>(high * 16 + low));
      // Skips the two hex digits; the loop's ++i then moves past the second.
      i += 2;
    } else if (c == '+') {
      decoded.push_back(' ');
    } else {
      decoded.push_back(c);
    }
  }
  // Checked on the decoded bytes, so "%ff" or a lone "%C3" decode but are then refused, just like
  // the raw byte "\xFF".
  if (!common::is_valid_utf8(decoded)) return std::nullopt;
  return decoded;
}

// The path is kept undecoded, so "/%61pi/status" never matches an "/api/" route. Pieces are split
// on the raw "&" and "=" before decoding, so an escaped "%26" or "%3D" stays data inside a name or
// value.
ParsedTarget parse_query(std::string_view target) {
  ParsedTarget parsed;
  // Only the first "?" splits, so "/x?a=?b" gives a = "?b".
  const std::size_t question = target.find('?');
  parsed.path = std::string(target.substr(0, question));
  if (question == std::string_view::npos) return parsed;
  std::string_view rest = target.substr(question + 1);
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    // With no "&" left, this piece is the last, and the emptied rest ends the loop.
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // Skips the empty pieces made by "&&" or by a leading or trailing "&".
    if (piece.empty()) continue;
    const std::size_t equals = piece.find('=');
    std::optional<std::string> name = percent_decode(piece.substr(0, equals));
    // A piece with no "=" gets an empty value, so "?token" gives token = "".
    std::optional<std::string> value = percent_decode(
        equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1));
    // Only the failing piece is dropped, so "q=1&q=%zz" keeps q = "1".
    if (!name || !value) continue;
    // The last decodable piece for a name wins.
    parsed.query.insert_or_assign(std::move(*name), std::move(*value));
  }
  return parsed;
}

bool token_admits(const QueryMap& query, std::string_view access_token) {
  auto it = query.find("token");
  if (it == query.end()) return false;
  const std::string& given = it->second;
  // The length is no secret (every token has 64 digits); the digits are.
  if (given.size() != access_token.size()) return false;
  // Every XOR is OR-ed in with no early exit, so the loop visits each digit whatever the first
  // mismatch is. volatile keeps the loop from being shortened. The result is zero only when all
  // bytes match.
  volatile unsigned char difference = 0;
  for (std::size_t i = 0; i < given.size(); ++i) {
    difference = difference | static_cast<unsigned char>(given[i] ^ access_token[i]);
  }
  return difference == 0;
}

HttpHeader fixed_header(std::string_view name, std::string_view value) {
  if (name.empty() || !is_static_text(name) || !is_static_text(value)) {
    common::write_stderr("static header\n");
    // The name must also be non-empty.
    std::abort();
  }
  return HttpHeader{name, value};
}

HttpResponse reader_response(unsigned status, std::string_view content_type, std::string body) {
  HttpResponse response;
  response.status = status;
  // One Content-Type plus the fixed headers, so both appends fit.
  response.headers.reserve(1 + kReaderHeaders.size());
  response.headers.push_back(fixed_header("Content-Type", content_type));
  response.headers.insert(response.headers.end(), kReaderHeaders.begin(), kReaderHeaders.end());
  response.body = std::move(body);
  return response;
}

// The token is checked before the method or path is looked at, so a bad token gets 403 even for an
// unknown path or method. POST is accepted only on the exact path "/api/pin". Any other "/api/"
// path under GET reaches handle_api, which answers unknown names with 400 rather than 404.
HttpResponse route_request(const HttpRequest& request, const ReaderContext& context) {
  const ParsedTarget target = parse_query(request.target);
  if (!token_admits(target.query, context.access_token)) {
    return reader_response(403, kPlainText, "Forbidden");
  }
  if (request.method == "POST" && target.path == "/api/pin") {
    return api_response(target.path, target.query, request, context);
  }
  if (request.method != "GET") return reader_response(405, kPlainText, "Method not allowed");
  if (target.path == "/") return reader_response(200, kHtml, std::string(kReaderPage));
  if (target.path.starts_with("/api/")) {
    return api_response(target.path, target.query, request, context);
  }
  return reader_response(404, kPlainText, "Not found");
}

}  // namespace rollbook
