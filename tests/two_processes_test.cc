// Two rollbook processes on one data home and one Codex home, as two agent
// sessions run them, while Codex goes on appending to the rollouts: every
// command waits for the other process's write instead of failing, the index
// stays whole, and the pins are exactly those the pinning side left.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/json/json.h"
#include "common/sqlite/sqlite.h"
#include "tests/support/child_process.h"
#include "tests/support/codex_home.h"
#include "tests/support/http_client.h"

namespace {

using common::JsonValue;
using test_support::ChildProcess;
using test_support::CodexHome;
namespace rollout = test_support::rollout;

constexpr int kThreads = 3;
constexpr int kCommandsPerProcess = 60;
constexpr int kPinOperations = 40;
constexpr int kMaxAppends = 600;
// Bounds the loops whatever the machine's speed; far beyond what a healthy
// run needs, and a busy failure shows within milliseconds.
constexpr auto kTimeBudget = std::chrono::seconds(30);
// A command may wait up to the index's 30-second busy timeout.
constexpr int kReplyTimeoutMs = 60000;

std::string thread_id(int i) { return "thread-two-" + std::to_string(i); }

// What went wrong, shared by every loop of the test.
class Failures {
 public:
  void add(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (texts_.size() < 10) texts_.push_back(what.substr(0, 300));
    ++count_;
  }
  int count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  std::string summary() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    for (const std::string& text : texts_) out += text + "\n";
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
  int count_ = 0;
};

// One MCP tool call; records anything but a successful tool result.
std::optional<JsonValue> call_tool(ChildProcess& child, const char* who, int id,
                                   const std::string& name, const JsonValue& arguments,
                                   Failures& failures) {
  JsonValue request{{"jsonrpc", "2.0"},
                    {"id", id},
                    {"method", "tools/call"},
                    {"params", JsonValue{{"name", name}, {"arguments", arguments}}}};
  const std::string line = child.request(common::write_json(request), kReplyTimeoutMs);
  auto reply = common::parse_json(line);
  if (!reply.ok() || !reply->contains("result") || (*reply)["result"]["isError"] != false) {
    failures.add(std::string(who) + " " + name + ": " + line);
    return std::nullopt;
  }
  return (*reply)["result"]["structuredContent"];
}

// One reader request on a fresh connection, waiting as long as a command may.
test_support::HttpReply http(uint16_t port, const std::string& method, const std::string& target,
                             const std::string& body = "") {
  test_support::HttpConnection connection(port);
  connection.send_raw(method + " " + target +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  return connection.read_reply(false, kReplyTimeoutMs);
}

TEST(TwoProcessesTest, CommandsWaitForEachOtherAndTheIndexStaysWhole) {
  CodexHome codex;
  for (int t = 0; t < kThreads; ++t) {
    std::vector<std::string> lines = {rollout::session_meta(thread_id(t))};
    for (int i = 0; i < 20; ++i) {
      lines.push_back(rollout::user_message("alpha question " + std::to_string(i)));
      lines.push_back(rollout::assistant_message("alpha answer " + std::to_string(i)));
    }
    codex.write_rollout(CodexHome::rollout_path(thread_id(t)), lines);
  }
  test_support::TempDir data;
  const test_support::EnvChanges env{{"ROLLBOOK_DATA_HOME", data.sub("data")},
                                     {"CODEX_HOME", codex.root()}};
  ChildProcess first(test_support::rollbook_bin(), env);
  ChildProcess second(test_support::rollbook_bin(), env);
  const auto deadline = std::chrono::steady_clock::now() + kTimeBudget;
  auto in_time = [&] { return std::chrono::steady_clock::now() < deadline; };

  Failures failures;
  std::atomic<bool> done{false};
  std::atomic<int> appends{0};
  // Codex: appends a turn to one rollout after another until both loops end.
  std::thread writer([&] {
    for (int i = 0; i < kMaxAppends && !done && in_time(); ++i) {
      codex.append_lines(CodexHome::rollout_path(thread_id(i % kThreads)),
                         {rollout::user_message("alpha later " + std::to_string(i)),
                          rollout::assistant_message("alpha reply " + std::to_string(i))});
      ++appends;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  // The second process's reader link, for its pins.
  std::optional<JsonValue> opened =
      call_tool(second, "second", 1, "open", JsonValue::object(), failures);
  ASSERT_TRUE(opened.has_value()) << failures.summary();
  const std::string url = (*opened)["url"];
  const uint16_t port = test_support::port_of(url);
  const std::string token = url.substr(url.find("token=") + 6);

  std::atomic<int> commands{0};
  // Both processes start on a fresh data home at the same moment, so they
  // also race to create the index.
  auto mcp_loop = [&](ChildProcess& child, const char* who) {
    // The first command runs whatever the time: each loop checks something.
    for (int i = 0; i < kCommandsPerProcess && (i == 0 || in_time()); ++i) {
      const bool search = i % 2 == 0;
      const JsonValue arguments =
          search ? JsonValue{{"query", "alpha"}, {"limit", 5}} : JsonValue::object();
      call_tool(child, who, 100 + i, search ? "search" : "status", arguments, failures);
      ++commands;
    }
  };

  std::set<std::string> pins_left;
  std::thread first_loop([&] { mcp_loop(first, "first"); });
  std::thread second_loop([&] { mcp_loop(second, "second"); });
  std::thread pinner([&] {
    // Passages to pin, from the second process's own reader.
    std::vector<std::string> refs;
    test_support::HttpReply found =
        test_support::http_request(port, "GET", "/api/search?query=alpha&limit=8&token=" + token);
    auto page = common::parse_json(found.body);
    if (found.status != 200 || !page.ok()) {
      failures.add("pinner search: " + found.body);
      return;
    }
    for (const JsonValue& result : (*page)["results"])
      refs.push_back(result["ref"].get<std::string>());
    if (refs.size() < 4) {
      failures.add("pinner search found too little: " + found.body);
      return;
    }
    for (int i = 0; i < kPinOperations && (i == 0 || in_time()); ++i) {
      // Pins one passage after another and takes every third pin back.
      const bool remove = i % 3 == 2;
      const std::string& ref = refs[remove ? (i - 1) % refs.size() : i % refs.size()];
      JsonValue body{{"id", ref}};
      if (remove) body["remove"] = true;
      test_support::HttpReply reply =
          http(port, "POST", "/api/pin?token=" + token, common::write_json(body));
      ++commands;
      if (reply.status != 200) {
        failures.add("pin: " + reply.body);
        continue;
      }
      if (remove) {
        pins_left.erase(ref);
      } else {
        pins_left.insert(ref);
      }
    }
  });
  first_loop.join();
  second_loop.join();
  pinner.join();
  done = true;
  writer.join();

  std::printf(
      "commands run: %d (two MCP loops of %d, %d pin operations), failed: %d; "
      "rollout appends meanwhile: %d\n",
      commands.load(), kCommandsPerProcess, kPinOperations, failures.count(), appends.load());
  EXPECT_EQ(failures.count(), 0) << failures.summary();
  // The time budget only cuts a very slow run short; what ran is checked.

  // A last status from each side sees every append.
  for (ChildProcess* child : {&first, &second}) {
    call_tool(*child, "final", 999, "status", JsonValue::object(), failures);
    child->close_stdin();
    EXPECT_EQ(child->wait(), 0);
    EXPECT_EQ(child->stderr_text(), "");
  }
  EXPECT_EQ(failures.count(), 0) << failures.summary();

  auto index = common::Database::open(data.sub("data/data/history/index.sqlite"));
  ASSERT_TRUE(index.ok()) << index.error();
  auto check = index->prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check.ok());
  ASSERT_TRUE(check->step_row().ok());
  EXPECT_EQ(*check->column_text(0), "ok");
  auto pins = index->prepare("SELECT ref FROM pins");
  ASSERT_TRUE(pins.ok());
  std::set<std::string> stored;
  while (*pins->step()) stored.insert(*pins->column_text(0));
  EXPECT_EQ(stored, pins_left);
  auto passages = index->prepare("SELECT count(*) FROM passages");
  ASSERT_TRUE(passages.ok());
  ASSERT_TRUE(passages->step_row().ok());
  EXPECT_EQ(*passages->column_int64(0), kThreads * 40 + 2 * appends.load());
}

}  // namespace
