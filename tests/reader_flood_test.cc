// rollbook under a flood of idle reader connections, started with a soft
// limit of 1024 open files as many hosts leave it: the reader keeps answering
// valid requests and the MCP tools keep opening the index.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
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
namespace rollout = test_support::rollout;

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

TEST(ReaderFloodTest, IdleConnectionsLockOutNeitherTheReaderNorTheTools) {
  const uint64_t hard = raise_own_file_limit();
  if (hard < 300) GTEST_SKIP() << "open-file limit " << hard << " is too low for a flood";
  const int idle_target = static_cast<int>(std::min<uint64_t>(kWantedIdle, hard - 200));

  CodexHome codex;
  codex.write_rollout(CodexHome::rollout_path("thread-flood"),
                      {rollout::session_meta("thread-flood"), rollout::user_message("flooded")});
  test_support::TempDir data;
  ChildProcess child(test_support::rollbook_bin(),
                     {{"ROLLBOOK_DATA_HOME", data.sub("data")}, {"CODEX_HOME", codex.root()}},
                     ChildOptions{.file_limit = 1024});
  auto opened = common::parse_json(call(child, 1, "open"));
  ASSERT_TRUE(opened.ok());
  const std::string url = (*opened)["result"]["structuredContent"]["url"];
  const uint16_t port = test_support::port_of(url);
  const std::string token = url.substr(url.find("token=") + 6);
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

}  // namespace
