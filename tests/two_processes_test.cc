// Two rollbook processes on one data home and one Codex home, as two agent
// sessions run them, while Codex goes on appending to the rollouts: the
// first commands of both read the files once between them, every command
// waits for the other process's write instead of failing, the index stays
// whole, every appended line is indexed exactly once, searches large
// enough to be ranked in parallel ranges give the page a single range gives,
// and the pins are exactly those the pinning side left.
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

// Enough passages besides those of the threads above for a search to be
// ranked in four id ranges at once (each of at least 32768 ids) where four
// processors are free: the more ranges, the more chances for a range to
// read another state of the index than the others, were the search to let
// a writer in. One base passage in kNeedleEvery holds the searched word; all
// of those have the same length and the same count of it, so they tie on
// score and rank by id, and the page is the same whatever else was appended
// meanwhile.
constexpr int kBaseFiles = 7;
constexpr int kBaseLinesPerFile = 19000;
constexpr int kNeedleEvery = 500;
const JsonValue kNeedleSearch{{"query", "needle"}, {"limit", 10}};

std::string thread_id(int i) { return "thread-two-" + std::to_string(i); }

// The rollouts that make the index large: short user messages.
void write_base_rollouts(CodexHome& codex) {
  for (int f = 0; f < kBaseFiles; ++f) {
    const std::string thread = "thread-base-" + std::to_string(f);
    std::vector<std::string> lines = {rollout::session_meta(thread)};
    for (int i = 0; i < kBaseLinesPerFile; ++i) {
      const std::string n = std::to_string(f * kBaseLinesPerFile + i);
      lines.push_back(
          rollout::user_message(i % kNeedleEvery == 0 ? "needle needle n" + n : "filler f" + n));
    }
    codex.write_rollout(CodexHome::rollout_path(thread), lines);
  }
}

// A search page without what differs from one process or command to the
// next: the refresh statistics, which change as Codex appends, and the
// results' reader links, which hold each process's own port and token.
std::string page_text(JsonValue page) {
  page.erase("stats");
  for (JsonValue& result : page["results"]) result.erase("url");
  return common::write_json(page);
}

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
  write_base_rollouts(codex);
  test_support::TempDir data;
  const test_support::EnvChanges env{{"ROLLBOOK_DATA_HOME", data.sub("data")},
                                     {"CODEX_HOME", codex.root()}};
  ChildProcess first(test_support::rollbook_bin(), env);
  ChildProcess second(test_support::rollbook_bin(), env);
  Failures failures;

  // Both processes start on a fresh data home at the same moment, so they
  // race to create the index and to read the rollouts first. One of them
  // reads every file; the other finds them all current.
  {
    std::optional<JsonValue> first_stats;
    std::thread first_status([&] {
      first_stats = call_tool(first, "first", 10, "status", JsonValue::object(), failures);
    });
    std::optional<JsonValue> second_stats =
        call_tool(second, "second", 10, "status", JsonValue::object(), failures);
    first_status.join();
    ASSERT_EQ(failures.count(), 0) << failures.summary();
    const std::multiset<int64_t> read = {(*first_stats)["stats"]["updatedFiles"].get<int64_t>(),
                                         (*second_stats)["stats"]["updatedFiles"].get<int64_t>()};
    EXPECT_EQ(read, std::multiset<int64_t>({0, kThreads + kBaseFiles}))
        << common::write_json(*first_stats) << "\n"
        << common::write_json(*second_stats);
  }
  // From here on the index counts every passage inserted or deleted.
  const std::string index_path = data.sub("data/data/history/index.sqlite");
  {
    auto index = common::Database::open(index_path);
    ASSERT_TRUE(index.ok()) << index.error();
    ASSERT_TRUE(index
                    ->execute_batch("CREATE TABLE test_writes(inserted INTEGER,deleted INTEGER);"
                                    "INSERT INTO test_writes VALUES(0,0);"
                                    "CREATE TRIGGER test_inserted AFTER INSERT ON passages BEGIN "
                                    "UPDATE test_writes SET inserted=inserted+1; END;"
                                    "CREATE TRIGGER test_deleted AFTER DELETE ON passages BEGIN "
                                    "UPDATE test_writes SET deleted=deleted+1; END;")
                    .ok());
  }

  const auto deadline = std::chrono::steady_clock::now() + kTimeBudget;
  auto in_time = [&] { return std::chrono::steady_clock::now() < deadline; };
  std::atomic<bool> done{false};
  std::atomic<int> appends{0};
  // Codex: appends a turn to one rollout after another, in place, until both
  // loops end. A file can be seen in the middle of such a write with its new
  // time but its old size; it must still be read on, never afresh.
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
  // Each process's search pages, to be held to the page of one range.
  std::vector<std::string> pages[2];
  auto mcp_loop = [&](ChildProcess& child, const char* who, std::vector<std::string>& found) {
    // The first command runs whatever the time: each loop checks something.
    for (int i = 0; i < kCommandsPerProcess && (i == 0 || in_time()); ++i) {
      const bool search = i % 2 == 0;
      auto result = call_tool(child, who, 100 + i, search ? "search" : "status",
                              search ? kNeedleSearch : JsonValue::object(), failures);
      if (search && result) found.push_back(page_text(*result));
      ++commands;
    }
  };

  std::set<std::string> pins_left;
  std::thread first_loop([&] { mcp_loop(first, "first", pages[0]); });
  std::thread second_loop([&] { mcp_loop(second, "second", pages[1]); });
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
      "rollout appends meanwhile: %d; search pages: %zu and %zu\n",
      commands.load(), kCommandsPerProcess, kPinOperations, failures.count(), appends.load(),
      pages[0].size(), pages[1].size());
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

  // The same search in a process that has one processor, and so ranks the
  // index as one range.
  ChildProcess one_range(test_support::rollbook_bin(), env,
                         test_support::ChildOptions{.one_processor = true});
  auto expected = call_tool(one_range, "one range", 1, "search", kNeedleSearch, failures);
  ASSERT_TRUE(expected.has_value()) << failures.summary();
  ASSERT_EQ((*expected)["results"].size(), 10u) << common::write_json(*expected);
  const std::string expected_page = page_text(*expected);
  for (const auto& found : pages) {
    EXPECT_FALSE(found.empty());
    for (const std::string& page : found) EXPECT_EQ(page, expected_page);
  }

  auto index = common::Database::open(index_path);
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
  EXPECT_EQ(*passages->column_int64(0),
            kThreads * 40 + kBaseFiles * kBaseLinesPerFile + 2 * appends.load());
  // Each appended line was inserted once, by whichever process read it
  // first, and nothing was read afresh.
  EXPECT_EQ(*index->query_int64("SELECT inserted FROM test_writes"), 2 * appends.load());
  EXPECT_EQ(*index->query_int64("SELECT deleted FROM test_writes"), 0);
}

}  // namespace
