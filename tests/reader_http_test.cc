// rollbook's loopback reader over real HTTP: the token check, routes and
// fixed headers, every API endpoint with its errors, numbers as the index
// receives them, and several kept-alive clients at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/json/json.h"
#include "tests/support/child_process.h"
#include "tests/support/codex_home.h"
#include "tests/support/http_client.h"

namespace {

using common::JsonValue;
using test_support::ChildProcess;
using test_support::CodexHome;
using test_support::HttpConnection;
using test_support::HttpReply;
using test_support::TempDir;
namespace rollout = test_support::rollout;

// The Content-Security-Policy value that every reply must carry word for word, whatever its
// status, route or method.
constexpr const char* kCsp =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src "
    "'self'; img-src 'self' data:; base-uri 'none'; form-action 'none'";

// Minutes and seconds come from i at a fixed hour, so stamp(100) gives "07:01:40". Every i used in
// SetUp is below 3600, so each one maps to a distinct time that rises with i.
std::string stamp(int i) {
  char text[32];
  std::snprintf(text, sizeof(text), "2025-05-06T07:%02d:%02d.000Z", i / 60 % 60, i % 60);
  return text;
}

// Escapes every byte as an upper-case %XX triple, letters and digits included, so the output is
// exactly three times the input. For example, 'z' becomes "%7A" and 10000 bytes become 30000.
// Tests use it to show that names and values are percent-decoded before they are checked.
std::string percent_encode_all(std::string_view text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // Iterating as unsigned char keeps bytes at or above 0x80 non-negative, so both nibbles index
  // kHex within 0..15.
  for (unsigned char c : text) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

class ReaderHttpTest : public ::testing::Test {
 protected:
  // Writes one thread to the Codex home: a session record, then 40 user messages at stamps 10..49,
  // then one tool output at stamp 100. A newest-first search therefore puts "entry 39" first among
  // user passages. It then starts rollbook and calls the open tool over stdio to learn the
  // reader's URL, taking the port and the 64-character token from it. Every test relies on both.
  void SetUp() override {
    std::vector<std::string> lines = {rollout::session_meta("thread-reader", stamp(0))};
    for (int i = 0; i < 40; ++i) {
      lines.push_back(rollout::user_message("entry " + std::to_string(i), stamp(10 + i)));
    }
    lines.push_back(rollout::function_call_output("compiler said hello", stamp(100)));
    codex_.write_rollout(CodexHome::rollout_path("thread-reader"), lines);

    // Both variables point into the fixture's own temporary directories, so the child indexes only
    // this rollout and keeps its data there.
    child_ = std::make_unique<ChildProcess>(
        test_support::rollbook_bin(),
        test_support::EnvChanges{{"ROLLBOOK_DATA_HOME", data_.sub("data")},
                                 {"CODEX_HOME", codex_.root()}});
    auto reply = common::parse_json(child_->request(
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"open","arguments":{}}})"));
    ASSERT_TRUE(reply.ok());
    const std::string url = (*reply)["result"]["structuredContent"]["url"];
    port_ = test_support::port_of(url);
    ASSERT_NE(port_, 0) << url;
    // The token is everything after "token=", which ends the URL returned by open.
    token_ = url.substr(url.find("token=") + 6);
    ASSERT_EQ(token_.size(), 64u);
  }

  // Closing stdin tells the child to finish, and it must then exit with 0. If SetUp failed before
  // the child was started, there is nothing to stop.
  void TearDown() override {
    if (!child_) return;
    child_->close_stdin();
    EXPECT_EQ(child_->wait(), 0);
    // The token never reaches standard error (nor anything else there).
    EXPECT_EQ(child_->stderr_text(), "");
  }

  HttpReply get(const std::string& target) {
    return test_support::http_request(port_, "GET", target);
  }
  // GET of `path` with the token and then `query` ("a=1&b=2").
  HttpReply api(const std::string& path, const std::string& query = "") {
    // An empty query adds no trailing '&', so the target ends with the token itself.
    return get(path + "?token=" + token_ + (query.empty() ? "" : "&" + query));
  }
  // The JSON body of a successful API call.
  JsonValue api_value(const std::string& path, const std::string& query = "") {
    // Expects status 200. If the body does not parse, it returns a default-constructed JsonValue,
    // so the caller's comparisons fail instead of reading a parse result.
    HttpReply reply = api(path, query);
    EXPECT_EQ(reply.status, 200) << path << "?" << query << ": " << reply.body;
    auto value = common::parse_json(reply.body);
    return value.ok() ? *value : JsonValue();
  }
  // An API error must be status 400 with a JSON object of exactly one member. Only a string
  // "error" is returned; anything else yields "". The query is cut to 60 characters in the message
  // because the percent-encoded queries below reach 30000 bytes.
  std::string api_error(const std::string& path, const std::string& query = "") {
    HttpReply reply = api(path, query);
    EXPECT_EQ(reply.status, 400) << path << "?" << query.substr(0, 60);
    auto value = common::parse_json(reply.body);
    EXPECT_TRUE(value.ok() && value->size() == 1) << reply.body;
    return value.ok() && (*value)["error"].is_string() ? (*value)["error"].get<std::string>() : "";
  }
  // Sends the body exactly as given, so tests can post empty, malformed, non-UTF-8 or oversized
  // bodies.
  HttpReply pin(const std::string& body) {
    return test_support::http_request(port_, "POST", "/api/pin?token=" + token_, body,
                                      {{"Content-Type", "application/json"}});
  }

  TempDir data_;
  CodexHome codex_;
  std::unique_ptr<ChildProcess> child_;
  uint16_t port_ = 0;
  std::string token_;
};

// Each target goes out on a fresh request. Going by the table: names and values are
// percent-decoded before the check, the last decodable token value decides, a pair with an
// undecodable escape is passed over, and bad escapes elsewhere in the query do no harm. A bare
// "token" with no '=' is refused, and so is a token on any route when it is wrong.
TEST_F(ReaderHttpTest, WrongOrMissingTokenIsForbiddenForEverything) {
  std::string upper = token_;
  // The upper-cased token is admitted only if upper-casing changed nothing, so the comparison is
  // case-sensitive.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string other_digit = token_;
  // Changes byte 10 ('0' becomes '1', anything else becomes '0'). This gives a token of the right
  // length that differs in exactly one place.
  other_digit[10] = other_digit[10] == '0' ? '1' : '0';
  struct Case {
    std::string method;
    std::string target;
    bool admitted;
  } cases[] = {
      {"GET", "/", false},
      {"GET", "/api/status", false},
      {"GET", "/nowhere?token=", false},
      {"GET", "/?token", false},
      {"GET", "/?token=" + other_digit, false},
      {"GET", "/?token=" + upper, upper == token_},
      {"HEAD", "/?token=wrong", false},
      {"OPTIONS", "/api/pin", false},
      {"POST", "/api/pin?token=nope", false},
      {"GET", "/?token=wrong&token=&token=" + token_, true},
      {"GET", "/?token=" + token_ + "&token=wrong", false},
      {"GET", "/?token=" + token_ + "&token=%zz", true},
      {"GET", "/?tok%65n=" + token_, true},
      {"GET", "/?token=" + percent_encode_all(token_), true},
      {"GET", "/?q=%zz&q=%4&r=%ff&token=" + token_, true},
  };
  // A refusal is 403 with a text/plain type. The body "Forbidden" is checked for every method
  // except HEAD, whose reply has no body.
  for (const Case& c : cases) {
    HttpReply reply = test_support::http_request(port_, c.method, c.target);
    const std::string name = c.method + " " + c.target;
    if (c.admitted) {
      EXPECT_EQ(reply.status, 200) << name;
    } else {
      EXPECT_EQ(reply.status, 403) << name;
      if (c.method != "HEAD") {
        EXPECT_EQ(reply.body, "Forbidden") << name;
      }
      EXPECT_EQ(reply.header("Content-Type"), "text/plain") << name;
    }
  }
}

// A 404 and a 200 both leave the connection open; closed_by_peer(0) checks this without waiting. A
// 403 instead answers with "Connection: close", and the server must drop its side within 2000 ms,
// for GET as well as POST.
TEST_F(ReaderHttpTest, ARefusedRequestClosesItsConnectionWhileOthersKeepTheirs) {
  HttpConnection kept(port_);
  EXPECT_EQ(kept.request("GET", "/nowhere?token=" + token_).status, 404);
  EXPECT_EQ(kept.request("GET", "/api/pins?token=" + token_).status, 200);
  EXPECT_FALSE(kept.closed_by_peer(0));
  for (const char* method : {"GET", "POST"}) {
    HttpConnection refused(port_);
    HttpReply reply = refused.request(method, "/api/pin?token=wrong");
    EXPECT_EQ(reply.status, 403) << method;
    EXPECT_EQ(reply.header("Connection"), "close") << method;
    // At once, not after a kept-alive connection's 5 s.
    EXPECT_TRUE(refused.closed_by_peer(2000)) << method;
  }
}

// The table shows the routing rules. A valid token with the wrong method gets 405, even HEAD on
// "/". "/%61pi/status" gets 404 because paths are matched before any decoding. Unknown paths under
// "/api/" get a JSON 400 "Unknown endpoint", including "/api/pin" with GET and a trailing slash.
// Other unknown paths get a text 404.
TEST_F(ReaderHttpTest, EveryAnswerCarriesOneContentTypeAndTheFixedHeaders) {
  const std::string t = "?token=" + token_;
  struct Case {
    std::string method;
    std::string target;
    int status;
    const char* type;
    std::string body;  // "*": not compared
  } cases[] = {
      {"GET", "/", 403, "text/plain", "Forbidden"},
      {"HEAD", "/" + t, 405, "text/plain", ""},
      {"POST", "/" + t, 405, "text/plain", "Method not allowed"},
      {"PUT", "/api/pin" + t, 405, "text/plain", "Method not allowed"},
      {"POST", "/api/pins" + t, 405, "text/plain", "Method not allowed"},
      {"DELETE", "/api/status" + t, 405, "text/plain", "Method not allowed"},
      {"GET", "/index.html" + t, 404, "text/plain", "Not found"},
      {"GET", "/api" + t, 404, "text/plain", "Not found"},
      {"GET", "/%61pi/status" + t, 404, "text/plain", "Not found"},
      {"GET", "/" + t, 200, "text/html; charset=utf-8", "*"},
      {"GET", "/api/pins" + t, 200, "application/json; charset=utf-8", R"({"pins":[]})"},
      {"GET", "/api/pin" + t, 400, "application/json; charset=utf-8",
       R"({"error":"Unknown endpoint"})"},
      {"GET", "/api/status/" + t, 400, "application/json; charset=utf-8",
       R"({"error":"Unknown endpoint"})"},
      {"GET", "/api/" + t, 400, "application/json; charset=utf-8",
       R"({"error":"Unknown endpoint"})"},
  };
  for (const Case& c : cases) {
    // The name is cut at '?' so failure messages never print the token.
    const std::string name = c.method + " " + c.target.substr(0, c.target.find('?'));
    HttpReply reply = test_support::http_request(port_, c.method, c.target);
    EXPECT_EQ(reply.status, c.status) << name;
    EXPECT_EQ(reply.count("Content-Type"), 1) << name;
    EXPECT_EQ(reply.header("Content-Type"), c.type) << name;
    EXPECT_EQ(reply.header("Cache-Control"), "no-store") << name;
    EXPECT_EQ(reply.header("Referrer-Policy"), "no-referrer") << name;
    EXPECT_EQ(reply.header("Content-Security-Policy"), kCsp) << name;
    EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff") << name;
    EXPECT_EQ(reply.header("Server"), "rollbook") << name;
    if (c.body != "*") {
      EXPECT_EQ(reply.body, c.body) << name;
    }
    for (const auto& [header, value] : reply.headers) {
      EXPECT_EQ(value.find(token_), std::string::npos) << name << " " << header;
    }
    EXPECT_EQ(reply.body.find(token_), std::string::npos) << name;
  }
  // The page must be a complete HTML document that ends with a line feed.
  HttpReply page = get("/" + t);
  EXPECT_TRUE(page.body.starts_with("<!doctype html>"));
  EXPECT_TRUE(page.body.ends_with("</html>\n"));
}

// Status reports the fixture's single thread and its 40 user passages. An empty query returns the
// 30 newest passages with nextOffset 30, and reader results carry no url.
TEST_F(ReaderHttpTest, SearchAndStatusAnswerTheIndexUnchanged) {
  JsonValue status = api_value("/api/status");
  EXPECT_EQ(status["threads"], 1);
  EXPECT_EQ(status["kinds"]["user"], 40);

  JsonValue recent = api_value("/api/search");
  EXPECT_EQ(recent["query"], "");
  ASSERT_EQ(recent["results"].size(), 30u);
  EXPECT_EQ(recent["nextOffset"], 30);
  EXPECT_FALSE(recent["results"][0].contains("url"));
  EXPECT_EQ(recent["results"][0]["text"], "entry 39");

  // Form encoding: "+" is a space, so this searches the two words.
  JsonValue words = api_value("/api/search", "query=entry+7&any=false");
  ASSERT_EQ(words["results"].size(), 1u);
  EXPECT_EQ(words["query"], "entry 7");
  // With any=true a passage needs only one of the two words. Every "entry" passage then matches,
  // and the page fills to its default 30.
  EXPECT_EQ(api_value("/api/search", "query=entry+7&any=true")["results"].size(), 30u);

  // A kind of "tool" brings tool passages in; "Tool" is no kind at all.
  JsonValue tool = api_value("/api/search", "query=compiler&kind=tool&includeTools=false");
  ASSERT_EQ(tool["results"].size(), 1u);
  EXPECT_EQ(tool["results"][0]["kind"], "tool");
  // Over HTTP an unknown kind is not an error. The expectations show that it filters nothing, so
  // includeTools alone decides whether the tool passage appears; it is the only passage containing
  // "compiler".
  EXPECT_EQ(api_value("/api/search", "query=compiler&kind=Tool")["results"].size(), 0u);
  EXPECT_EQ(
      api_value("/api/search", "query=compiler&kind=Tool&includeTools=true")["results"].size(), 1u);

  // 10000 bytes, percent-encoded to a 30000-byte target, reach the length
  // check; one byte more is refused by it.
  const std::string q10000 = percent_encode_all(std::string(10000, 'z'));
  EXPECT_EQ(api_value("/api/search", "query=" + q10000)["results"].size(), 0u);
  EXPECT_EQ(api_error("/api/search", "query=" + q10000 + "%7A"), "Search input is too long");
  // A thread ID over 200 bytes gets the same message as an overlong query.
  EXPECT_EQ(api_error("/api/search", "thread=" + std::string(201, 't')),
            "Search input is too long");
}

// Every case adds includeTools=true, so all 41 passages (40 user, 1 tool) can match. After
// percent-decoding, only plain unsigned decimals count; a sign, an exponent or an empty value
// leaves the default of 30. Parsed values reach the index as they are. The index raises 0 to 1,
// and 1000 or 2^64-1 are held to the 41 passages there are.
TEST_F(ReaderHttpTest, NumbersReachTheIndexAsParsed) {
  // The newest non-tool passage, used later to show that an oversized offset starts from the top.
  const std::string first = api_value("/api/search")["results"][0]["ref"];
  struct Case {
    std::string query;
    std::size_t hits;
  } cases[] = {
      {"limit=%2B7", 7},
      {"limit=+7", 30},  // a space and 7: no number
      {"limit=-5", 30},
      {"limit=1e3", 30},
      {"limit=", 30},
      {"limit=0", 1},
      {"limit=1000", 41},
      {"limit=18446744073709551615", 41},
      {"offset=18446744073709551616&limit=1", 1},
      {"offset=5000000", 0},
  };
  for (const Case& c : cases) {
    JsonValue page = api_value("/api/search", c.query + "&includeTools=true");
    EXPECT_EQ(page["results"].size(), c.hits) << c.query;
  }
  // offset 2^64 does not fit: it is sent as 0.
  EXPECT_EQ(api_value("/api/search", "offset=18446744073709551616")["results"][0]["ref"], first);
}

TEST_F(ReaderHttpTest, FetchReadsAWindowUnclamped) {
  // limit=40 returns all 40 user passages newest first, so index 20 has neighbours on both sides.
  JsonValue recent = api_value("/api/search", "limit=40");
  const std::string middle = recent["results"][20]["ref"];

  // The default window is three passages before, the selected one, and five after. The reader
  // reply carries no url.
  JsonValue window = api_value("/api/fetch", "id=" + middle);
  EXPECT_EQ(window["selected"], middle);
  EXPECT_EQ(window["passages"].size(), 3u + 1 + 5);
  EXPECT_FALSE(window.contains("url"));
  // Sent unclamped as 99; the index reads it as 30 (and runs out of
  // passages on one side).
  JsonValue wide = api_value("/api/fetch", "id=" + middle + "&before=99&after=99");
  EXPECT_EQ(wide["passages"].size(), 40u);
  // "%2B0" decodes to "+0", which is accepted as 0, so only the selected passage comes back.
  JsonValue narrow = api_value("/api/fetch", "id=" + middle + "&before=%2B0&after=0");
  ASSERT_EQ(narrow["passages"].size(), 1u);
  EXPECT_EQ(narrow["passages"][0]["ref"], middle);

  // The reader checks the id itself: missing, empty or over 200 bytes gives "Invalid passage ID".
  // An id of exactly 200 bytes passes that check and reaches the index, which does not know it.
  EXPECT_EQ(api_error("/api/fetch"), "Invalid passage ID");
  EXPECT_EQ(api_error("/api/fetch", "id="), "Invalid passage ID");
  EXPECT_EQ(api_error("/api/fetch", "id=" + std::string(201, 'a')), "Invalid passage ID");
  EXPECT_EQ(api_error("/api/fetch", "id=" + std::string(200, 'a')),
            "Passage no longer indexed; search again");
  // A failed command changes nothing for the next request.
  EXPECT_EQ(api_value("/api/fetch", "id=" + middle)["selected"], middle);
}

// a and b are the two newest passages.
TEST_F(ReaderHttpTest, PinUnpinAndList) {
  JsonValue recent = api_value("/api/search", "limit=2");
  const std::string a = recent["results"][0]["ref"];
  const std::string b = recent["results"][1]["ref"];

  EXPECT_EQ(pin(R"({"id":")" + a + "\"}").body, R"({"pinned":")" + a + "\"}");
  // Here "remove" is the string "true", not the boolean, so this request pins b instead of
  // removing it.
  EXPECT_EQ(pin(R"({"id":")" + b + R"(","remove":"true"})").body, R"({"pinned":")" + b + "\"}");
  JsonValue pins = api_value("/api/pins");
  ASSERT_EQ(pins["pins"].size(), 2u);
  for (const JsonValue& entry : pins["pins"]) {
    EXPECT_TRUE(entry["ref"] == a || entry["ref"] == b) << entry.dump();
    EXPECT_EQ(entry["title"].is_string(), true);
  }

  // Removal answers with {"removed": id}. Removing an id that was never pinned answers the same
  // way and leaves the list as it was.
  HttpReply removed = pin(R"({"id":")" + a + R"(","remove":true})");
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, R"({"removed":")" + a + "\"}");
  EXPECT_EQ(pin(R"({"remove":true,"id":"never:1"})").body, R"({"removed":"never:1"})");
  JsonValue left = api_value("/api/pins");
  ASSERT_EQ(left["pins"].size(), 1u);
  EXPECT_EQ(left["pins"][0]["ref"], b);

  // Each bad body must give 400 with exactly write_json of {"error": message}. An empty body fails
  // JSON parsing. A non-object, a non-string id or an id over 200 bytes share one message. Invalid
  // UTF-8 is reported as such. A well-formed but unknown ref reaches the index, and 65537 bytes is
  // refused by size.
  struct Case {
    std::string body;
    std::string error;
  } errors[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[]", "Invalid passage reference"},
      {R"({"id":5})", "Invalid passage reference"},
      {R"({"id":")" + std::string(201, 'a') + "\"}", "Invalid passage reference"},
      {"{\"id\":\"\xFF\"}", "stream did not contain valid UTF-8"},
      {R"({"id":"0000000000000000:0"})", "Passage no longer indexed; search again"},
      {std::string(64 * 1024 + 1, ' '), "Request body is larger than 65536 bytes"},
  };
  for (const Case& c : errors) {
    HttpReply reply = pin(c.body);
    EXPECT_EQ(reply.status, 400) << c.body.substr(0, 40);
    EXPECT_EQ(reply.body, common::write_json(JsonValue{{"error", c.error}}))
        << c.body.substr(0, 40);
  }
  // A body at the cap is read whole (and is then just not JSON).
  HttpReply at_cap = pin(R"({"id":")" + a + "\"}" + std::string(64 * 1024 - 9 - a.size(), ' '));
  EXPECT_EQ(at_cap.body, R"({"pinned":")" + a + "\"}");
  // A chunked body over the cap is refused the same way.
  HttpConnection chunked(port_);
  // The chunk size "10001" is hexadecimal, so this single chunk is 65537 bytes, one over the cap.
  ASSERT_TRUE(
      chunked.send_raw("POST /api/pin?token=" + token_ +
                       " HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n10001\r\n" +
                       std::string(0x10001, ' ') + "\r\n0\r\n\r\n"));
  HttpReply refused = chunked.read_reply();
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"error":"Request body is larger than 65536 bytes"})");
}

// Each round starts one thread per connection. Paths rotate with the round, so over three rounds
// every connection asks for every endpoint once. A reply counts only if it is 200 with a JSON
// object body. ok is atomic because the three threads increment it at the same time.
TEST_F(ReaderHttpTest, KeptAliveClientsAreAllAnswered) {
  // Like the page at start: three connections, three requests at once, each
  // connection kept open for further requests.
  std::vector<HttpConnection> clients;
  for (int i = 0; i < 3; ++i) clients.emplace_back(port_);
  const std::string paths[] = {"/api/pins", "/api/status", "/api/search"};
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 3; ++i) {
      threads.emplace_back([&, i] {
        HttpReply reply = clients[i].request("GET", paths[(i + round) % 3] + "?token=" + token_);
        if (reply.status == 200 && reply.body.starts_with("{")) ++ok;
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(ok, 3) << "round " << round;
  }
  // One idle kept-alive connection does not hold up a fresh one.
  EXPECT_EQ(api("/api/pins").status, 200);
  // Nor does one that left in the middle of its request.
  {
    // gone sends a complete request and is destroyed at the end of the block without reading the
    // reply.
    HttpConnection gone(port_);
    ASSERT_TRUE(gone.send_raw("GET /api/status?token=" + token_ + " HTTP/1.1\r\nHost: h\r\n\r\n"));
  }
  EXPECT_EQ(api("/api/status").status, 200);
}

// The header line has no colon. Up to 5000 ms are allowed for a reply, and 0 means none came. Any
// 4xx other than 403 passes, since a 403 would mean the request got as far as the token check.
TEST_F(ReaderHttpTest, MalformedRequestsNeverReachTheRoutes) {
  HttpConnection connection(port_);
  ASSERT_TRUE(connection.send_raw("GET /?token=" + token_ + " HTTP/1.1\r\nbroken header\r\n\r\n"));
  const int status = connection.read_reply(false, 5000).status;
  EXPECT_TRUE(status == 0 || (status >= 400 && status < 500 && status != 403)) << status;
  // MCP and the reader both go on.
  EXPECT_EQ(child_->request(R"({"jsonrpc":"2.0","id":9,"method":"ping"})"),
            R"({"id":9,"jsonrpc":"2.0","result":{}})");
  // The reader must still serve a normal request on a new connection.
  EXPECT_EQ(api("/api/pins").status, 200);
}

}  // namespace
