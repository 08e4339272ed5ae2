// The libmicrohttpd wrapper over a real loopback socket: what reaches the
// consumer, the body limit, kept-alive connections and stopping.
#include "rollbook/src/main/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "tests/support/http_client.h"

namespace rollbook {
namespace {

using test_support::HttpConnection;
using test_support::HttpReply;

constexpr std::size_t kLimit = 1024;

// A server whose consumer answers every request with "METHOD TARGET BODY",
// or "error: TEXT" when the body could not be read.
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = HttpServer::bind_loopback(0, kLimit, "too large");
    ASSERT_TRUE(server.ok()) << server.error();
    server_ = std::move(*server);
    consumer_ = std::thread([this] {
      while (std::optional<HttpExchange> exchange = server_->next_request()) {
        const HttpRequest& request = exchange->request();
        ++handed_;
        HttpResponse response;
        response.status = 200;
        response.headers = {{"Content-Type", "text/plain"}, {"X-Test", "1"}};
        response.body = request.body_error
                            ? "error: " + *request.body_error
                            : request.method + " " + request.target + " " + request.body;
        exchange->respond(std::move(response));
      }
    });
  }
  void TearDown() override {
    if (server_) server_->stop();
    if (consumer_.joinable()) consumer_.join();
  }
  uint16_t port() const { return server_->port(); }

  std::unique_ptr<HttpServer> server_;
  std::thread consumer_;
  std::atomic<int> handed_{0};
};

TEST_F(HttpServerTest, HandsOverMethodAndRawTarget) {
  const std::string long_query = "/api/search?query=" + std::string(30000, 'a') + "%41";
  struct Case {
    std::string method;
    std::string target;
  } cases[] = {
      {"GET", "/"},
      {"GET", "/%61pi/status?token=%zz&x=a+b&&y"},
      {"GET", "//..//x/../?q=%2B7#frag"},
      {"OPTIONS", "/api/pin?token=x"},
      {"DELETE", "/"},
      {"BREW", "/pot"},
      {"GET", long_query},
  };
  for (const Case& c : cases) {
    HttpReply reply = test_support::http_request(port(), c.method, c.target);
    EXPECT_EQ(reply.status, 200) << c.method << " " << c.target.substr(0, 60);
    EXPECT_EQ(reply.body, c.method + " " + c.target + " ") << c.target.substr(0, 60);
    EXPECT_EQ(reply.header("X-Test"), "1");
    EXPECT_EQ(reply.count("Content-Type"), 1);
    EXPECT_EQ(reply.count("Date"), 1);
    EXPECT_EQ(reply.count("Server"), 1);
    EXPECT_EQ(reply.header("Server"), "rollbook");
  }
  HttpConnection head(port());
  HttpReply reply = head.request("HEAD", "/h");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Length"), std::to_string(std::string("HEAD /h ").size()));
}

TEST_F(HttpServerTest, KeepsBodiesUpToTheLimit) {
  const std::string at_limit(kLimit, 'b');
  struct Case {
    const char* name;
    std::string raw;  // everything after the request line
    std::string body;
  } cases[] = {
      {"small", "Content-Length: 5\r\n\r\nhello", "POST /p hello"},
      {"at the limit", "Content-Length: 1024\r\n\r\n" + at_limit, "POST /p " + at_limit},
      {"announced over the limit", "Content-Length: 1025\r\n\r\n", "error: too large"},
      {"chunked within", "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       "POST /p abcde"},
      {"chunked over the limit",
       "Transfer-Encoding: chunked\r\n\r\n400\r\n" + at_limit + "\r\n1\r\nx\r\n0\r\n\r\n",
       "error: too large"},
  };
  for (const Case& c : cases) {
    HttpConnection connection(port());
    ASSERT_TRUE(connection.send_raw("POST /p HTTP/1.1\r\nHost: h\r\n" + c.raw)) << c.name;
    HttpReply reply = connection.read_reply();
    EXPECT_EQ(reply.status, 200) << c.name;
    EXPECT_EQ(reply.body, c.body) << c.name;
  }
}

TEST_F(HttpServerTest, ExpectContinueGetsTheBody) {
  HttpConnection connection(port());
  ASSERT_TRUE(connection.send_raw(
      "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n"));
  HttpReply interim = connection.read_reply();
  EXPECT_EQ(interim.status, 100);
  ASSERT_TRUE(connection.send_raw("ok"));
  EXPECT_EQ(connection.read_reply().body, "POST /p ok");
}

TEST_F(HttpServerTest, KeptAliveConnectionsNeverStarveEachOther) {
  std::vector<HttpConnection> clients;
  for (int i = 0; i < 3; ++i) clients.emplace_back(port());
  // Each connection stays open and idle after its answer while the next one
  // is served; then all of them are used again in the other order.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(clients[i].request("GET", "/first" + std::to_string(i)).body,
              "GET /first" + std::to_string(i) + " ");
  }
  for (int i = 2; i >= 0; --i) {
    EXPECT_EQ(clients[i].request("GET", "/second" + std::to_string(i)).body,
              "GET /second" + std::to_string(i) + " ");
  }
  // Requests sent back to back on one connection are answered in order.
  ASSERT_TRUE(
      clients[0].send_raw("GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(clients[0].read_reply().body, "GET /a ");
  EXPECT_EQ(clients[0].read_reply().body, "GET /b ");
}

TEST_F(HttpServerTest, ConcurrentClientsAreAllAnswered) {
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      HttpConnection connection(port());
      for (int j = 0; j < 20; ++j) {
        const std::string target = "/c" + std::to_string(i) + "/" + std::to_string(j);
        if (connection.request("GET", target).body == "GET " + target + " ") ++answered;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(answered, 60);
}

TEST_F(HttpServerTest, MalformedRequestsAreAnsweredByTheLibrary) {
  const char* requests[] = {
      "GARBAGE\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: x\r\n\r\n",
      "GET / HTTP/1.1\r\nno colon here\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 99999999999999999999\r\n\r\n",
  };
  for (const char* raw : requests) {
    HttpConnection connection(port());
    ASSERT_TRUE(connection.send_raw(raw));
    // The library answers with a client error or just closes the connection.
    const int status = connection.read_reply(false, 5000).status;
    EXPECT_TRUE(status == 0 || (status >= 400 && status < 500)) << raw << status;
  }
  EXPECT_EQ(handed_, 0);
  EXPECT_EQ(test_support::http_request(port(), "GET", "/after").body, "GET /after ");
}

TEST_F(HttpServerTest, AClientThatLeavesChangesNothing) {
  {
    HttpConnection gone(port());
    ASSERT_TRUE(gone.send_raw("GET /gone HTTP/1.1\r\nHost: h\r\n\r\n"));
  }
  {
    HttpConnection half(port());
    ASSERT_TRUE(half.send_raw("POST /half HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nabc"));
  }
  EXPECT_EQ(test_support::http_request(port(), "GET", "/next").body, "GET /next ");
}

TEST(HttpServerStopTest, StopEndsNextRequestAndClosesConnections) {
  auto server = HttpServer::bind_loopback(0, kLimit, "too large");
  ASSERT_TRUE(server.ok());
  const uint16_t port = (*server)->port();
  EXPECT_NE(port, 0);
  HttpConnection waiting(port);
  ASSERT_TRUE(waiting.send_raw("GET /w HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::optional<HttpExchange> held = (*server)->next_request();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->request().target, "/w");

  std::thread stopper([&] { (*server)->stop(); });
  stopper.join();
  EXPECT_FALSE((*server)->next_request().has_value());
  EXPECT_EQ(waiting.read_reply(false, 5000).status, 0);
  held->respond(HttpResponse{});  // answering after the stop is harmless
  EXPECT_FALSE(HttpConnection(port).connected());
}

TEST(HttpServerStopTest, ABusyPortIsTheSystemsText) {
  auto first = HttpServer::bind_loopback(0, kLimit, "");
  ASSERT_TRUE(first.ok());
  auto second = HttpServer::bind_loopback((*first)->port(), kLimit, "");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "Address already in use (os error 98)");
}

TEST(HttpServerLimitsTest, ConnectionCapFollowsTheFileLimit) {
  struct Case {
    uint64_t file_limit;
    unsigned cap;
  } cases[] = {
      {0, 384},  {1024, 384},  {256, 8},      {100, 8},
      {300, 22}, {8448, 4096}, {20000, 4096}, {UINT64_MAX, 4096},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HttpServer::connection_cap(c.file_limit), c.cap) << c.file_limit;
  }
}

// A server with `limits` whose consumer answers "TARGET", taking longer than
// a second for targets that begin with "/slow".
class LimitedServer {
 public:
  explicit LimitedServer(const HttpServerLimits& limits) {
    auto server = HttpServer::bind_loopback(0, kLimit, "too large", limits);
    if (!server.ok()) return;
    server_ = std::move(*server);
    consumer_ = std::thread([this] {
      while (std::optional<HttpExchange> exchange = server_->next_request()) {
        const std::string target = exchange->request().target;
        if (target.starts_with("/slow")) std::this_thread::sleep_for(std::chrono::seconds(3));
        exchange->respond(HttpResponse{200, {}, target});
      }
    });
  }
  ~LimitedServer() {
    if (server_) server_->stop();
    if (consumer_.joinable()) consumer_.join();
  }
  bool ok() const { return server_ != nullptr; }
  uint16_t port() const { return server_->port(); }

 private:
  std::unique_ptr<HttpServer> server_;
  std::thread consumer_;
};

// The library's own idle timeout is set far out here, so that only the
// request deadlines can close a connection that keeps sending.
constexpr HttpServerLimits kDeadlines{.first_request_deadline = std::chrono::milliseconds(500),
                                      .next_request_deadline = std::chrono::milliseconds(2000),
                                      .idle_timeout_seconds = 60,
                                      .max_connections = 0};

TEST(HttpServerLimitsTest, ARequestLateToArriveWholeClosesItsConnection) {
  LimitedServer server(kDeadlines);
  ASSERT_TRUE(server.ok());
  HttpConnection silent(server.port());
  HttpConnection slow_head(server.port());
  HttpConnection slow_body(server.port());
  ASSERT_TRUE(slow_head.send_raw("GET /?token="));
  ASSERT_TRUE(slow_body.send_raw("POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n"));
  struct Late {
    const char* name;
    HttpConnection* connection;
    bool dribbles;
    bool closed = false;
  } late[] = {
      {"never sent a byte", &silent, false},
      {"dribbles its request line", &slow_head, true},
      {"dribbles its body", &slow_body, true},
  };
  // A byte every 100 ms for up to 5 s: far more often than any idle timeout.
  for (int step = 0; step < 50; ++step) {
    bool all_closed = true;
    for (Late& c : late) {
      if (c.closed) continue;
      if (c.dribbles) (void)c.connection->send_raw("a");
      c.closed = c.connection->closed_by_peer(100);
      all_closed = all_closed && c.closed;
    }
    if (all_closed) break;
  }
  for (const Late& c : late) EXPECT_TRUE(c.closed) << c.name;
  EXPECT_EQ(test_support::http_request(server.port(), "GET", "/after").body, "/after");
}

TEST(HttpServerLimitsTest, KeptAliveConnectionsGetLongerThanNewOnesAndWaitingIsNoLateness) {
  LimitedServer server(kDeadlines);
  ASSERT_TRUE(server.ok());
  HttpConnection kept(server.port());
  EXPECT_EQ(kept.request("GET", "/k1").body, "/k1");
  HttpConnection silent(server.port());
  // Waiting for the consumer longer than either deadline is no lateness.
  HttpConnection slow(server.port());
  ASSERT_TRUE(slow.send_raw("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));

  // Past the deadline of a new connection, within that of a kept-alive one.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_TRUE(silent.closed_by_peer(0)) << "a new connection that sends nothing";
  EXPECT_EQ(kept.request("GET", "/k2").body, "/k2") << "kept alive within its deadline";

  HttpReply answer = slow.read_reply();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "/slow");
  EXPECT_TRUE(kept.closed_by_peer(10000)) << "idle after its answer";
  EXPECT_TRUE(slow.closed_by_peer(10000)) << "idle after its slow answer";
}

TEST(HttpServerLimitsTest, ConnectionsPastTheCapWaitForAFreeOne) {
  LimitedServer server(HttpServerLimits{.next_request_deadline = std::chrono::seconds(60),
                                        .idle_timeout_seconds = 60,
                                        .max_connections = 4});
  ASSERT_TRUE(server.ok());
  std::vector<HttpConnection> held;
  for (int i = 0; i < 4; ++i) {
    held.emplace_back(server.port());
    EXPECT_EQ(held.back().request("GET", "/h" + std::to_string(i)).body, "/h" + std::to_string(i));
  }
  HttpConnection extra(server.port());
  ASSERT_TRUE(extra.send_raw("GET /extra HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(extra.read_reply(false, 1000).status, 0) << "answered past the cap";
  held[0].close();
  EXPECT_EQ(extra.read_reply().body, "/extra");
  // The held connections are still served.
  EXPECT_EQ(held[1].request("GET", "/again").body, "/again");
}

TEST(HttpServerLimitsTest, ALateConnectionThatKeepsSendingAfterItsCutFreesItsSlot) {
  HttpServerLimits limits = kDeadlines;
  limits.max_connections = 1;
  LimitedServer server(limits);
  ASSERT_TRUE(server.ok());
  // The interim answer shows that this connection holds the one slot; its
  // body never arrives whole.
  HttpConnection late(server.port());
  ASSERT_TRUE(late.send_raw(
      "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\nExpect: 100-continue\r\n\r\n"));
  ASSERT_EQ(late.read_reply().status, 100);
  HttpConnection waiting(server.port());
  ASSERT_TRUE(waiting.send_raw("GET /waiting HTTP/1.1\r\nHost: h\r\n\r\n"));
  // A byte every 100 ms, before the cut and after it: a socket still open
  // for reading would go on taking them, and the library's idle timeout
  // (60 s here) starts again with each one, so only the cut frees the slot.
  std::atomic<bool> answered{false};
  std::thread dribbler([&] {
    while (!answered) {
      (void)late.send_raw("a");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // The cut comes 0.5 s after the late connection was taken.
  const HttpReply reply = waiting.read_reply(false, 4000);
  answered = true;
  dribbler.join();
  EXPECT_EQ(reply.status, 200) << "no answer while the late connection keeps sending";
  EXPECT_EQ(reply.body, "/waiting");
}

}  // namespace
}  // namespace rollbook
