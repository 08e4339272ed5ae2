// rollbook under floods of reader connections: idle ones held open, with
// the soft limit of 1024 open files that many hosts leave (which rollbook
// raises); and, under a hard limit of 1024, clients that dribble their
// request heads or re-open idle connections as soon as they are closed. The
// reader keeps answering valid requests within its deadline, a kept-alive
// client keeps its connection, and the MCP tools keep opening the index.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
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
using test_support::ChildOptions;
using test_support::ChildProcess;
using test_support::CodexHome;
using test_support::HttpConnection;
using test_support::HttpReply;
namespace rollout = test_support::rollout;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kWantedIdle = 2000;

// Raises our own soft limit to the hard one; gives the hard limit.
uint64_t raise_own_file_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_max == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(limit.rlim_max);
}

// Starts a connection to 127.0.0.1:`port` without waiting for it: one that
// the server's listen queue cannot take yet simply stays pending.
int open_idle(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 &&
      errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the server still holds `fd` open (nothing to read, no hang-up).
bool still_open(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

std::string call(ChildProcess& child, int id, const char* tool) {
  return child.request(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                       R"(,"method":"tools/call","params":{"name":")" + tool +
                       R"(","arguments":{}}})");
}

// A Codex home of one thread and an empty data home, for a flooded rollbook.
struct FloodedHome {
  FloodedHome() {
    codex.write_rollout(CodexHome::rollout_path("thread-flood"),
                        {rollout::session_meta("thread-flood"), rollout::user_message("flooded")});
  }
  test_support::EnvChanges environment() const {
    return {{"ROLLBOOK_DATA_HOME", data.sub("data")}, {"CODEX_HOME", codex.root()}};
  }
  CodexHome codex;
  test_support::TempDir data;
};

// The port and token of the reader link that `child`'s open tool gives;
// port 0 when the answer holds no link.
std::pair<uint16_t, std::string> open_reader(ChildProcess& child) {
  auto opened = common::parse_json(call(child, 1, "open"));
  if (!opened.ok()) return {0, ""};
  const std::string url = (*opened)["result"]["structuredContent"]["url"];
  return {test_support::port_of(url), url.substr(url.find("token=") + 6)};
}

TEST(ReaderFloodTest, IdleConnectionsLockOutNeitherTheReaderNorTheTools) {
  const uint64_t hard = raise_own_file_limit();
  if (hard < 300) GTEST_SKIP() << "open-file limit " << hard << " is too low for a flood";
  const int idle_target = static_cast<int>(std::min<uint64_t>(kWantedIdle, hard - 200));

  const FloodedHome home;
  ChildProcess child(test_support::rollbook_bin(), home.environment(),
                     ChildOptions{.file_limit = 1024});
  const auto [port, token] = open_reader(child);
  ASSERT_NE(port, 0);

  std::vector<int> idle;
  for (int i = 0; i < idle_target; ++i) {
    const int fd = open_idle(port);
    if (fd < 0) break;
    idle.push_back(fd);
    // Every fourth stops in the middle of its request line.
    if (i % 4 == 3) (void)::send(fd, "GET /?tok", 9, MSG_NOSIGNAL);
  }
  ASSERT_EQ(static_cast<int>(idle.size()), idle_target);

  int answered = 0;
  const int requests = 10;
  for (int i = 0; i < requests; ++i) {
    test_support::HttpReply reply =
        test_support::http_request(port, "GET", "/api/status?token=" + token);
    EXPECT_EQ(reply.status, 200) << "request " << i;
    if (reply.status == 200 && reply.body.find("\"threads\":1") != std::string::npos) ++answered;
  }
  EXPECT_EQ(answered, requests);
  for (int id = 2; id < 5; ++id) {
    auto status = common::parse_json(call(child, id, "status"));
    ASSERT_TRUE(status.ok());
    EXPECT_EQ((*status)["result"]["isError"], false) << id;
    EXPECT_EQ((*status)["result"]["structuredContent"]["threads"], 1) << id;
  }

  const auto held = std::count_if(idle.begin(), idle.end(), still_open);
  std::printf(
      "idle connections opened: %zu, still open after the answers: %td; reader requests "
      "answered: %d of %d; MCP status calls answered: 3 of 3\n",
      idle.size(), held, answered, requests);
  for (int fd : idle) ::close(fd);

  child.close_stdin();
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(child.stderr_text(), "");
}

// Connections to 127.0.0.1:`port` held by a thread of their own; each one
// the server closes is re-opened at once, and none is closed by the client.
// The thread stops by itself after `kMaxRun` or `kMaxOpens` connections,
// whichever comes first.
class Flood {
 public:
  enum class Kind {
    kSilent,   // sends nothing
    kDribble,  // one byte of a request head that never ends, every second
    kRefused,  // one whole request without the token, then nothing
  };
  static constexpr auto kMaxRun = std::chrono::seconds(45);
  static constexpr int kMaxOpens = 200000;

  Flood(uint16_t port, int count, Kind kind) : port_(port), kind_(kind) {
    connections_.resize(static_cast<std::size_t>(count));
    for (Connection& c : connections_) open(c);
    thread_ = std::thread([this] { run(); });
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;
  ~Flood() {
    stop_ = true;
    thread_.join();
    for (const Connection& c : connections_) ::close(c.fd);
  }

  int opened() const { return opens_; }

 private:
  struct Connection {
    int fd = -1;
    std::size_t sent = 0;
    Clock::time_point last_send;
  };
  static constexpr std::string_view kSlowHead = "GET /?x HTTP/1.1\r\nHost: h\r\nX-Slow: ";
  static constexpr std::string_view kRefusedRequest = "GET /api/status HTTP/1.1\r\nHost: h\r\n\r\n";

  void open(Connection& c) {
    if (c.fd >= 0) ::close(c.fd);
    c = Connection{open_idle(port_), 0, Clock::now() - std::chrono::seconds(1)};
    ++opens_;
  }

  // Whether `c` is still open after what poll reported for it.
  static bool still_open(const Connection& c, short revents) {
    if (c.fd < 0 || (revents & (POLLERR | POLLHUP | POLLRDHUP | POLLNVAL)) != 0) return false;
    if ((revents & POLLIN) == 0) return true;
    char buffer[4096];
    const ssize_t n = ::recv(c.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }

  void run() {
    const Clock::time_point end = Clock::now() + kMaxRun;
    std::vector<pollfd> polled(connections_.size());
    while (!stop_ && Clock::now() < end && opens_ < kMaxOpens) {
      for (std::size_t i = 0; i < connections_.size(); ++i) {
        const Connection& c = connections_[i];
        const bool unsent = kind_ == Kind::kRefused && c.sent == 0;
        polled[i] =
            pollfd{c.fd, static_cast<short>(POLLIN | POLLRDHUP | (unsent ? POLLOUT : 0)), 0};
      }
      ::poll(polled.data(), polled.size(), 100);
      const Clock::time_point now = Clock::now();
      for (std::size_t i = 0; i < connections_.size(); ++i) {
        Connection& c = connections_[i];
        if (!still_open(c, polled[i].revents)) {
          open(c);
          continue;
        }
        if (kind_ == Kind::kRefused && c.sent == 0 && (polled[i].revents & POLLOUT) != 0) {
          const ssize_t n = ::send(c.fd, kRefusedRequest.data(), kRefusedRequest.size(),
                                   MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n > 0) c.sent = static_cast<std::size_t>(n);
        } else if (kind_ == Kind::kDribble && now - c.last_send >= std::chrono::seconds(1)) {
          const char byte = c.sent < kSlowHead.size() ? kSlowHead[c.sent] : 'a';
          if (::send(c.fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++c.sent;
          c.last_send = now;
        }
      }
    }
  }

  const uint16_t port_;
  const Kind kind_;
  std::vector<Connection> connections_;
  std::atomic<int> opens_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A client that asks for the status on one kept-alive connection every
// half second, as the page does when it is used, until told to stop.
class KeptAliveClient {
 public:
  KeptAliveClient(uint16_t port, std::string target) : connection_(port) {
    thread_ = std::thread([this, target = std::move(target)] {
      while (!stop_ && answered_ + failed_ < 200) {
        const HttpReply reply = connection_.request("GET", target);
        if (reply.status == 200) {
          ++answered_;
        } else {
          ++failed_;
          break;  // the connection is gone: that is the failure counted
        }
        std::this_thread::sleep_for(milliseconds(500));
      }
    });
  }
  ~KeptAliveClient() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int answered() const { return answered_; }
  int failed() const { return failed_; }

 private:
  HttpConnection connection_;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::atomic<int> failed_{0};
  std::thread thread_;
};

// Longest wait for a fresh request with the token, or for an MCP call.
constexpr milliseconds kAnswerDeadline(10000);

// `count` fresh requests for the status on new connections, one after another, each
// of which must be answered within kAnswerDeadline; gives the slowest time.
milliseconds expect_fresh_requests_answered(uint16_t port, const std::string& token,
                                            const char* flood, int count) {
  milliseconds slowest(0);
  for (int i = 0; i < count; ++i) {
    const Clock::time_point start = Clock::now();
    HttpConnection connection(port);
    EXPECT_TRUE(connection.send_raw("GET /api/status?token=" + token +
                                    " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    // A little past the deadline, so that a late answer still shows its time.
    const HttpReply reply = connection.read_reply(false, 12000);
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    slowest = std::max(slowest, took);
    EXPECT_EQ(reply.status, 200) << flood << ", request " << i;
    EXPECT_NE(reply.body.find("\"threads\":1"), std::string::npos) << flood << ", request " << i;
    EXPECT_LT(took, kAnswerDeadline) << flood << ", request " << i;
  }
  return slowest;
}

void expect_status_tool_answers(ChildProcess& child, int id, const char* flood) {
  const Clock::time_point start = Clock::now();
  auto status = common::parse_json(call(child, id, "status"));
  EXPECT_LT(Clock::now() - start, kAnswerDeadline) << flood;
  ASSERT_TRUE(status.ok()) << flood;
  EXPECT_EQ((*status)["result"]["structuredContent"]["threads"], 1) << flood;
}

TEST(ReaderFloodTest, SlowAndReopeningClientsUnderALowHardLimitLeaveFreshRequestsAnswered) {
  constexpr int kSlowHeads = 500;
  constexpr int kReopened = 2200;
  if (raise_own_file_limit() < kReopened + 200) GTEST_SKIP() << "open-file limit too low";

  const FloodedHome home;
  // With a hard limit of 1024 the reader holds 384 connections at once.
  ChildProcess child(test_support::rollbook_bin(), home.environment(),
                     ChildOptions{.file_limit = 1024, .hard_file_limit = true});
  const auto [port, token] = open_reader(child);
  ASSERT_NE(port, 0);

  KeptAliveClient kept(port, "/api/status?token=" + token);
  struct Phase {
    const char* name;
    int connections;
    Flood::Kind kind;
    int fresh_requests;
  } phases[] = {
      {"slow heads", kSlowHeads, Flood::Kind::kDribble, 3},
      {"re-opened idle connections", kReopened, Flood::Kind::kSilent, 2},
      {"re-opened refused requests", kReopened, Flood::Kind::kRefused, 2},
  };
  int id = 2;
  for (const Phase& phase : phases) {
    Flood flood(port, phase.connections, phase.kind);
    std::this_thread::sleep_for(milliseconds(2000));  // every slot taken, the listen queue full
    const milliseconds slowest =
        expect_fresh_requests_answered(port, token, phase.name, phase.fresh_requests);
    expect_status_tool_answers(child, id++, phase.name);
    std::printf("%s: %d connections opened, slowest fresh answer %lld ms\n", phase.name,
                flood.opened(), static_cast<long long>(slowest.count()));
  }
  kept.stop();
  EXPECT_GT(kept.answered(), 0);
  EXPECT_EQ(kept.failed(), 0) << "the kept-alive client lost its connection";

  child.close_stdin();
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(child.stderr_text(), "");
}

}  // namespace
