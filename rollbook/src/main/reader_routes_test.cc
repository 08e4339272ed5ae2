// Target parsing, the token check and the routes of the reader, with a
// stand-in for the history module.
#include "rollbook/src/main/reader_routes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rollbook/src/main/reader_page.h"

namespace rollbook {
namespace {

using common::JsonValue;

// 64 characters, the length token_admits requires. The cases below build wrong tokens by changing,
// shortening or extending it.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Each case pairs a raw component with its expected result. nullopt marks a broken escape, or
// bytes that are not valid UTF-8 whether they came from an escape or were sent raw.
TEST(PercentDecodeTest, DecodesEscapesAndPlus) {
  struct Case {
    const char* component;
    std::optional<std::string> decoded;
  } cases[] = {
      {"%41", "A"},
      {"%e2%82%ac", "\xE2\x82\xAC"},
      {"%E2%82%AC", "\xE2\x82\xAC"},
      {"a+b", "a b"},
      {"%2B", "+"},
      {"%2b", "+"},
      {"", ""},
      {"%26%3D", "&="},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"%4", std::nullopt},
      {"%", std::nullopt},
      {"a%", std::nullopt},
      {"%G1", std::nullopt},
      {"%1G", std::nullopt},
      {"%ff", std::nullopt},
      {"%C3", std::nullopt},
      {"\xFF", std::nullopt},
  };
  // Streaming the component names the failing case.
  for (const Case& c : cases) EXPECT_EQ(percent_decode(c.component), c.decoded) << c.component;
}

// The cases show several rules. The path is never decoded. Splitting comes before decoding. The
// last decodable piece for a name wins. An undecodable piece removes only itself. In
// "/x?q=%26%3D&%71=b+c" the escaped second name decodes to q and replaces the first value, as the
// expected map shows.
TEST(ParseQueryTest, SplitsThenDecodes) {
  struct Case {
    const char* target;
    std::string path;
    QueryMap query;
  } cases[] = {
      {"/", "/", {}},
      {"/%61pi/status", "/%61pi/status", {}},
      {"/api/search?", "/api/search", {}},
      {"/x?a=1&&b=2&", "/x", {{"a", "1"}, {"b", "2"}}},
      {"/x?&a", "/x", {{"a", ""}}},
      {"/x?a==b=c", "/x", {{"a", "=b=c"}}},
      {"/x?a=1&a=2", "/x", {{"a", "2"}}},
      {"/x?q=%26%3D&%71=b+c", "/x", {{"q", "b c"}}},
      {"/x?q=1&q=%zz", "/x", {{"q", "1"}}},
      {"/x?%zz=1&k=v", "/x", {{"k", "v"}}},
      {"/x?q=%ff&r=%4", "/x", {}},
      {"/x?a=?b", "/x", {{"a", "?b"}}},
  };
  for (const Case& c : cases) {
    ParsedTarget parsed = parse_query(c.target);
    EXPECT_EQ(parsed.path, c.path) << c.target;
    EXPECT_EQ(parsed.query, c.query) << c.target;
  }
}

// A reader context whose history runner records the commands and answers
// with `answer`.
struct FakeHistory {
  // Each command the runner received, in order. Tests check its size to learn whether a route
  // reached the history module.
  std::vector<JsonValue> commands;
  // Returned for every command. A test replaces it with a failure to drive the 400 answer.
  common::Result<JsonValue> answer = JsonValue{{"ok", true}};

  // The lambda captures this, so the FakeHistory must outlive the context. route() builds a new
  // context from it for each request.
  ReaderContext context() {
    return ReaderContext{kToken, "/data/home",
                         [this](const std::string& data_home, const JsonValue& command) {
                           // Also checks that the routes pass the context's data_home through
                           // unchanged.
                           EXPECT_EQ(data_home, "/data/home");
                           commands.push_back(command);
                           return answer;
                         }};
  }
};

// Builds a request with no headers and routes it.
HttpResponse route(FakeHistory& history, std::string method, std::string target,
                   std::string body = "") {
  return route_request(HttpRequest{std::move(method), std::move(target), std::move(body), {}},
                       history.context());
}

// Fails the test unless exactly one Content-Type header is present, then returns its value.
std::string content_type(const HttpResponse& response) {
  std::string value;
  int count = 0;
  for (const HttpHeader& header : response.headers) {
    if (header.name == "Content-Type") {
      value = header.value;
      ++count;
    }
  }
  EXPECT_EQ(count, 1);
  return value;
}

// Each refused case must get 403 before any method or path rule. So HEAD, POST, BREW and unknown
// paths with a bad or missing token see 403, not 405 or 404. Admitted cases all ask for "/".
TEST(RouteRequestTest, TokenCheckComesFirst) {
  const std::string t = "token=" + kToken;
  std::string one_escaped = kToken;
  // Swaps the token's first character for its escape. The decoded value still equals the token, so
  // the case is admitted.
  one_escaped.replace(0, 1, "%30");
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    bool admitted;
  } cases[] = {
      {"no query", "GET", "/", false},
      {"no token", "GET", "/?x=1", false},
      {"token in capitals", "GET",
       "/?token=0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef", false},
      {"one digit differs", "GET", "/?token=" + kToken.substr(0, 63) + "0", false},
      {"prefix of the token", "GET", "/?token=" + kToken.substr(0, 32), false},
      {"token plus one", "GET", "/?token=" + kToken + "0", false},
      {"bare name", "GET", "/?token", false},
      {"empty value", "GET", "/?token=", false},
      {"undecodable token piece", "GET", "/?token=%zz" + kToken, false},
      {"unknown path", "GET", "/nowhere?token=x", false},
      {"head", "HEAD", "/?token=x", false},
      {"pin", "POST", "/api/pin?token=x", false},
      {"odd method", "BREW", "/api/status", false},
      {"last value wins", "GET", "/?token=wrong&token=&" + t, true},
      {"right then wrong", "GET", "/?" + t + "&token=wrong", false},
      {"undecodable later piece dropped", "GET", "/?" + t + "&token=%zz", true},
      {"encoded name", "GET", "/?tok%65n=" + kToken, true},
      {"encoded digit", "GET", "/?token=" + one_escaped, true},
      {"other undecodable pieces", "GET", "/?q=%zz&" + t + "&r=%4&s=%ff", true},
  };
  for (const Case& c : cases) {
    FakeHistory history;
    HttpResponse response = route(history, c.method, c.target);
    if (c.admitted) {
      EXPECT_EQ(response.status, 200u) << c.name;
    } else {
      EXPECT_EQ(response.status, 403u) << c.name;
      EXPECT_EQ(response.body, "Forbidden") << c.name;
      EXPECT_EQ(content_type(response), "text/plain") << c.name;
    }
    // No case may reach the runner, since refused requests stop at the token check and admitted
    // ones only fetch the page.
    EXPECT_TRUE(history.commands.empty()) << c.name;
  }
}

// Every case sends the body {"id":"a:1"}. The cases show that method names are case-sensitive
// ("get" gets 405) and that paths match exactly and undecoded. Any unknown name under "/api/"
// reaches handle_api and comes back 400 with its error, never 404.
TEST(RouteRequestTest, RoutesByMethodAndExactPath) {
  const std::string q = "?token=" + kToken;
  struct Case {
    std::string method;
    std::string target;
    unsigned status;
    std::string_view type;
    // An empty body field means the body is not checked for that case.
    std::string body;  // empty: not checked
    bool reaches_history;
  } cases[] = {
      {"HEAD", "/" + q, 405, kPlainText, "Method not allowed", false},
      {"POST", "/" + q, 405, kPlainText, "Method not allowed", false},
      {"PUT", "/api/pin" + q, 405, kPlainText, "Method not allowed", false},
      {"POST", "/api/pins" + q, 405, kPlainText, "Method not allowed", false},
      {"OPTIONS", "/api/status" + q, 405, kPlainText, "Method not allowed", false},
      {"get", "/" + q, 405, kPlainText, "Method not allowed", false},
      {"GET", "/index.html" + q, 404, kPlainText, "Not found", false},
      {"GET", "/api" + q, 404, kPlainText, "Not found", false},
      {"GET", "/%61pi/status" + q, 404, kPlainText, "Not found", false},
      {"GET", "//" + q, 404, kPlainText, "Not found", false},
      {"GET", "/API/status" + q, 404, kPlainText, "Not found", false},
      {"GET", "/" + q + "&query=x", 200, kHtml, std::string(kReaderPage), false},
      {"GET", "/api/status" + q, 200, kJson, R"({"ok":true})", true},
      {"GET", "/api/pin" + q, 400, kJson, R"({"error":"Unknown endpoint"})", false},
      {"GET", "/api/status/" + q, 400, kJson, R"({"error":"Unknown endpoint"})", false},
      {"GET", "/api/Status" + q, 400, kJson, R"({"error":"Unknown endpoint"})", false},
      {"GET", "/api/" + q, 400, kJson, R"({"error":"Unknown endpoint"})", false},
      {"POST", "/api/pin" + q, 200, kJson, R"({"ok":true})", true},
  };
  for (const Case& c : cases) {
    FakeHistory history;
    // Names a case by method and path, which keeps the token out of failure messages.
    const std::string name = c.method + " " + c.target.substr(0, c.target.find('?'));
    HttpResponse response = route(history, c.method, c.target, R"({"id":"a:1"})");
    EXPECT_EQ(response.status, c.status) << name;
    EXPECT_EQ(content_type(response), c.type) << name;
    if (!c.body.empty()) {
      EXPECT_EQ(response.body, c.body) << name;
    }
    // Only the status and POST pin routes reach the runner, each with exactly one command.
    EXPECT_EQ(history.commands.size(), c.reaches_history ? 1u : 0u) << name;
  }
}

// Every kind of answer must carry exactly five headers: Content-Type first, then kReaderHeaders in
// the order listed. The kinds covered are 403, 405, 404, the page, API success and API failure.
TEST(RouteRequestTest, EveryAnswerCarriesTheFixedHeadersInOrder) {
  const std::vector<std::pair<std::string_view, std::string_view>> expected = {
      {"Cache-Control", "no-store"},
      {"Referrer-Policy", "no-referrer"},
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src "
       "'self'; img-src 'self' data:; base-uri 'none'; form-action 'none'"},
      {"X-Content-Type-Options", "nosniff"},
  };
  const std::string q = "?token=" + kToken;
  FakeHistory failing;
  // The failure message the API answer must carry as its error text.
  failing.answer = common::fail("Passage no longer indexed; search again");
  struct Case {
    FakeHistory* history;
    std::string method;
    std::string target;
    unsigned status;
  };
  FakeHistory ok;
  const Case cases[] = {
      {&ok, "GET", "/", 403},
      {&ok, "HEAD", "/" + q, 405},
      {&ok, "GET", "/x" + q, 404},
      {&ok, "GET", "/" + q, 200},
      {&ok, "GET", "/api/pins" + q, 200},
      {&failing, "GET", "/api/pins" + q, 400},
  };
  for (const Case& c : cases) {
    HttpResponse response = route(*c.history, c.method, c.target);
    EXPECT_EQ(response.status, c.status);
    // ASSERT stops this case before it indexes headers that are not there.
    ASSERT_EQ(response.headers.size(), 5u) << c.status;
    EXPECT_EQ(response.headers[0].name, "Content-Type");
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(response.headers[i + 1].name, expected[i].first) << c.status;
      EXPECT_EQ(response.headers[i + 1].value, expected[i].second) << c.status;
    }
  }
  // The failure text reaches the body unchanged inside the "error" member.
  EXPECT_EQ(route(failing, "GET", "/api/pins" + q).body,
            R"({"error":"Passage no longer indexed; search again"})");
}

// The runner's value is written to the body as it stands. UTF-8 text appears as raw bytes, not as
// escapes.
TEST(RouteRequestTest, HistoryValueIsAnsweredUnchanged) {
  FakeHistory history;
  history.answer = JsonValue{{"results", {{{"ref", "a:1"}, {"text", "\xE2\x82\xAC"}}}}};
  HttpResponse response = route(history, "GET", "/api/search?token=" + kToken);
  EXPECT_EQ(response.body, "{\"results\":[{\"ref\":\"a:1\",\"text\":\"\xE2\x82\xAC\"}]}");
}

// kReaderPage must be one complete document that ends in a line feed and contains no NUL byte.
TEST(ReaderPageTest, IsAWholeHtmlDocumentEndingInALineFeed) {
  EXPECT_TRUE(kReaderPage.starts_with("<!doctype html>"));
  EXPECT_TRUE(kReaderPage.ends_with("</html>\n"));
  EXPECT_EQ(kReaderPage.find('\0'), std::string_view::npos);
}

}  // namespace
}  // namespace rollbook
