// The reader's JSON endpoints. They check only the lengths of the texts they
// pass and the form of a pin body; numbers go through unclamped and the kind
// unchecked, because the history module applies its own bounds to both.
#include "rollbook/src/main/reader_api.h"

#include "common/text/text.h"
#include "rollbook/src/history/texts.h"

namespace rollbook {
namespace {

using common::JsonValue;

// Returns a pointer into query so callers can tell a missing parameter (nullptr) from an empty
// one.
const std::string* parameter(const QueryMap& query, std::string_view name) {
  auto it = query.find(name);
  return it == query.end() ? nullptr : &it->second;
}

std::string text_or_empty(const std::string* value) { return value != nullptr ? *value : ""; }

// Only the exact text "true" counts; "True", "1" or a missing parameter read as false.
bool is_true(const std::string* value) { return value != nullptr && *value == "true"; }

common::Result<JsonValue> api_search_command(const QueryMap& query) {
  const std::string search = text_or_empty(parameter(query, "query"));
  const std::string thread = text_or_empty(parameter(query, "thread"));
  // Lengths are bytes, so a 10001-byte query, a 201-byte thread, or 3334 three-byte characters are
  // refused.
  if (search.size() > kMaxQueryBytes || thread.size() > kMaxThreadBytes) {
    return common::fail("Search input is too long");
  }
  const std::string kind = text_or_empty(parameter(query, "kind"));
  // Kind "tool" forces tools on whatever includeTools says; a missing or unreadable offset gives 0
  // and limit gives kFrontEndDefaultLimit.
  return JsonValue{
      {"search", search},
      {"kind", kind},
      {"thread", thread},
      {"any", is_true(parameter(query, "any"))},
      {"tools", is_true(parameter(query, "includeTools")) || kind == "tool"},
      {"offset", parse_count(parameter(query, "offset"), 0)},
      {"limit", parse_count(parameter(query, "limit"), kFrontEndDefaultLimit)},
  };
}

common::Result<JsonValue> api_read_command(const QueryMap& query) {
  const std::string* id = parameter(query, "id");
  if (id == nullptr || id->empty() || id->size() > kMaxPassageIdBytes) {
    return common::fail("Invalid passage ID");
  }
  return JsonValue{
      {"read", *id},
      {"before", parse_count(parameter(query, "before"), kFrontEndDefaultBefore)},
      {"after", parse_count(parameter(query, "after"), kFrontEndDefaultAfter)},
      {"tools", is_true(parameter(query, "includeTools"))},
  };
}

}  // namespace

std::string body_too_large_message() {
  return "Request body is larger than " + std::to_string(kMaxBodyBytes) + " bytes";
}

// Accepts one optional leading "+" then ASCII digits only; "+" alone, "-5", " 7", "1e3" and
// non-ASCII digits give fallback.
uint64_t parse_count(const std::string* value, uint64_t fallback) {
  if (value == nullptr) return fallback;
  std::string_view digits = *value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return fallback;
  uint64_t number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fallback;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Overflow test before multiplying: at number 1844674407370955161, digit 5 passes and gives
    // UINT64_MAX, but digit 6 exceeds (UINT64_MAX - 6) / 10 = 1844674407370955160 and falls back.
    if (number > (UINT64_MAX - digit) / 10) return fallback;
    number = number * 10 + digit;
  }
  return number;
}

common::Result<JsonValue> parse_pin_body(std::string_view body,
                                         const std::optional<std::string>& read_error) {
  // A read error wins, so an over-long body gets the size message whatever its bytes.
  if (read_error) return common::fail(*read_error);
  if (!common::is_valid_utf8(body)) return common::fail("stream did not contain valid UTF-8");
  // The whole view is parsed, NUL bytes included, so text after a NUL is trailing input and fails.
  COMMON_ASSIGN_OR_RETURN(const JsonValue value, common::parse_json(body));
  const std::string* id = common::json_as_string(common::json_member(value, "id"));
  // A non-object body and a missing, non-string, empty or over-long id all give the same
  // invalid-reference text.
  if (id == nullptr || id->empty() || id->size() > kMaxPassageIdBytes) {
    return common::fail(std::string(history::kInvalidReferenceText));
  }
  const JsonValue* remove = common::json_member(value, "remove");
  // Only JSON true unpins; a string "true" or the number 1 reads as false rather than being
  // refused.
  const bool unpin = remove != nullptr && remove->is_boolean() && remove->get<bool>();
  return JsonValue{{"pin", *id}, {"remove", unpin}};
}

// Paths match exactly; only /api/pin looks at the method, so a GET to it falls through to Unknown
// endpoint.
common::Result<JsonValue> api_command(std::string_view path, const QueryMap& query,
                                      const HttpRequest& request) {
  if (request.method == "POST" && path == "/api/pin") {
    return parse_pin_body(request.body, request.body_error);
  }
  if (path == "/api/pins") return JsonValue{{"pins", true}};
  if (path == "/api/status") return JsonValue{{"status", true}};
  if (path == "/api/search") return api_search_command(query);
  if (path == "/api/fetch") return api_read_command(query);
  return common::fail("Unknown endpoint");
}

common::Result<JsonValue> handle_api(std::string_view path, const QueryMap& query,
                                     const HttpRequest& request, const ReaderContext& context) {
  // An API error returns before run_history, so a refused request never reaches the history
  // module.
  COMMON_ASSIGN_OR_RETURN(const JsonValue command, api_command(path, query, request));
  return context.run_history(context.data_home, command);
}

}  // namespace rollbook
