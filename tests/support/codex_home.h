// A throw-away Codex home for tests: rollout files under sessions/ and
// archived_sessions/, session_index.jsonl and state_5.sqlite, plus makers of
// the rollout records the index reads. Shared by the index's unit tests and
// the black-box tests of the programs.
#ifndef TESTS_SUPPORT_CODEX_HOME_H_
#define TESTS_SUPPORT_CODEX_HOME_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.h"
#include "tests/support/child_process.h"

namespace test_support {

// One rollout record per function, as a compact JSON line without its line
// feed. Every record carries `timestamp` (a default when none is given).
namespace rollout {

inline constexpr std::string_view kDefaultStamp = "2025-01-02T03:04:05.000Z";

// The general form: {"payload": payload, "timestamp": stamp, "type": type},
// plus "ordinal" when given.
std::string record(std::string_view type, const common::JsonValue& payload,
                   std::string_view stamp = kDefaultStamp,
                   std::optional<int64_t> ordinal = std::nullopt);

// session_meta with payload id `thread_id`.
std::string session_meta(std::string_view thread_id, std::string_view stamp = kDefaultStamp);
// session_meta of a thread continued from `parent`: history_base carries
// thread_id and end_ordinal_exclusive.
std::string forked_session_meta(std::string_view thread_id, std::string_view parent,
                                int64_t end_ordinal_exclusive,
                                std::string_view stamp = kDefaultStamp);

// response_item messages with one input_text (user) or output_text
// (assistant) part. `phase` is left out when empty.
std::string user_message(std::string_view text, std::string_view stamp = kDefaultStamp);
std::string assistant_message(std::string_view text, std::string_view stamp = kDefaultStamp,
                              std::string_view phase = "");

// response_item function_call with `arguments` as a JSON string, and its
// function_call_output with `output` as a string.
std::string function_call(std::string_view name, std::string_view arguments,
                          std::string_view stamp = kDefaultStamp);
std::string function_call_output(std::string_view output, std::string_view stamp = kDefaultStamp);

// event_msg task_started with `turn_id`, and turn_context with `turn_id`.
std::string task_started(std::string_view turn_id, std::string_view stamp = kDefaultStamp);
std::string turn_context(std::string_view turn_id, std::string_view stamp = kDefaultStamp);

// event_msg item_completed carrying `item` (e.g. a CommandExecution object).
std::string item_completed(const common::JsonValue& item, std::string_view stamp = kDefaultStamp);

}  // namespace rollout

// A Codex home in a fresh temporary folder, removed with everything in it
// when the object goes. Paths given to the members are relative to root().
class CodexHome {
 public:
  CodexHome();

  // The Codex home folder (what CODEX_HOME would hold). It exists from the
  // start, empty: no sessions/ or archived_sessions/ until a file is written.
  const std::string& root() const { return root_; }
  // root() + "/" + relative.
  std::string path(std::string_view relative) const;

  // A rollout path in Codex's layout:
  // "sessions/2025/01/02/rollout-2025-01-02T03-04-05-<thread_id>.jsonl".
  static std::string rollout_path(std::string_view thread_id, std::string_view folder = "sessions");

  // Writes `lines`, each followed by a line feed, replacing the file and
  // creating its folders. Gives the full path.
  std::string write_rollout(std::string_view relative, const std::vector<std::string>& lines);
  // Appends `lines`, each followed by a line feed.
  void append_lines(std::string_view relative, const std::vector<std::string>& lines);
  // Writes or appends raw bytes (no line feed added).
  std::string write_bytes(std::string_view relative, std::string_view bytes);
  void append_bytes(std::string_view relative, std::string_view bytes);

  // session_index.jsonl: one {"id","thread_name","updated_at"} line per pair,
  // in order, replacing the file. write_bytes("session_index.jsonl", ...)
  // writes odd contents.
  void write_session_index(const std::vector<std::pair<std::string, std::string>>& names);

  // state_5.sqlite with a `threads` table (id, rollout_path, title, archived
  // and a few columns rollbook ignores), created on first use.
  void add_thread(std::string_view id, std::string_view rollout_path, std::string_view title,
                  bool archived);
  // Runs `sql` on state_5.sqlite (created empty when missing), for rows of
  // odd types or tables of another shape.
  void run_state_sql(std::string_view sql);

  // Sets the file's modification time (and access time) exactly.
  void set_mtime(std::string_view relative, int64_t seconds, int64_t nanoseconds = 0);
  // Moves a file, creating the target's folders.
  void move(std::string_view from, std::string_view to);
  void remove(std::string_view relative);

 private:
  TempDir dir_;
  std::string root_;
};

// While alive, the calling thread cannot read files that its permission bits
// deny, even as root (the capabilities that bypass file modes are dropped
// from the effective set and restored afterwards). Lets tests make a file
// unreadable with chmod 000 under any user. active() is false when the
// system refused; tests should then skip.
class FileModesEnforced {
 public:
  FileModesEnforced();
  FileModesEnforced(const FileModesEnforced&) = delete;
  FileModesEnforced& operator=(const FileModesEnforced&) = delete;
  ~FileModesEnforced();
  bool active() const { return active_; }

 private:
  bool active_ = false;
  bool dropped_ = false;
};

}  // namespace test_support

#endif  // TESTS_SUPPORT_CODEX_HOME_H_
