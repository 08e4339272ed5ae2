// The Codex-home fixture and the record makers. Test code, so it calls the
// system directly where the platform layer has no call for it (utimensat,
// rename, capabilities).
#include "tests/support/codex_home.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <utility>

#include "common/sqlite/sqlite.h"

namespace test_support {

using common::JsonValue;

namespace rollout {

// Keys are payload, timestamp and type; ordinal is added only when it is given.
std::string record(std::string_view type, const JsonValue& payload, std::string_view stamp,
                   std::optional<int64_t> ordinal) {
  JsonValue line = {{"payload", payload}, {"timestamp", stamp}, {"type", type}};
  if (ordinal) line["ordinal"] = *ordinal;
  return line.dump();
}

// cwd and originator are fixed, and the session timestamp is the same as the record's.
std::string session_meta(std::string_view thread_id, std::string_view stamp) {
  return record("session_meta",
                {{"id", thread_id},
                 {"cwd", "/home/user/project"},
                 {"originator", "codex_cli"},
                 {"timestamp", stamp}},
                stamp);
}

// history_base names the parent thread and the ordinal just past the last entry taken from it.
std::string forked_session_meta(std::string_view thread_id, std::string_view parent,
                                int64_t end_ordinal_exclusive, std::string_view stamp) {
  return record(
      "session_meta",
      {{"id", thread_id},
       {"history_base", {{"thread_id", parent}, {"end_ordinal_exclusive", end_ordinal_exclusive}}}},
      stamp);
}

namespace {

// content is an array holding one part; phase is added only when it is not empty.
std::string message(std::string_view role, std::string_view part_type, std::string_view text,
                    std::string_view stamp, std::string_view phase) {
  JsonValue payload = {{"type", "message"},
                       {"role", role},
                       {"content", JsonValue::array({{{"type", part_type}, {"text", text}}})}};
  if (!phase.empty()) payload["phase"] = phase;
  return record("response_item", payload, stamp);
}

}  // namespace

std::string user_message(std::string_view text, std::string_view stamp) {
  return message("user", "input_text", text, stamp, "");
}

std::string assistant_message(std::string_view text, std::string_view stamp,
                              std::string_view phase) {
  return message("assistant", "output_text", text, stamp, phase);
}

// call_id is always "call_1", the same as in function_call_output, so the two records pair up.
std::string function_call(std::string_view name, std::string_view arguments,
                          std::string_view stamp) {
  return record(
      "response_item",
      {{"type", "function_call"}, {"name", name}, {"arguments", arguments}, {"call_id", "call_1"}},
      stamp);
}

std::string function_call_output(std::string_view output, std::string_view stamp) {
  return record("response_item",
                {{"type", "function_call_output"}, {"call_id", "call_1"}, {"output", output}},
                stamp);
}

std::string task_started(std::string_view turn_id, std::string_view stamp) {
  return record("event_msg", {{"type", "task_started"}, {"turn_id", turn_id}}, stamp);
}

std::string turn_context(std::string_view turn_id, std::string_view stamp) {
  return record("turn_context", {{"turn_id", turn_id}, {"cwd", "/home/user/project"}}, stamp);
}

std::string item_completed(const JsonValue& item, std::string_view stamp) {
  return record("event_msg", {{"type", "item_completed"}, {"item", item}}, stamp);
}

}  // namespace rollout

namespace {

// Throws, so a fixture step that fails ends the test with the failing step and path in the
// message.
[[noreturn]] void fixture_error(const std::string& what, const std::string& path) {
  throw std::runtime_error("codex home fixture: " + what + ": " + path);
}

// The search starts at index 1 to skip the leading slash; each prefix up to a slash is created,
// never the last part. For "/t/.codex/2025/f.jsonl" it makes /t, /t/.codex and /t/.codex/2025, and
// tolerates EEXIST.
void make_parent_folders(const std::string& path) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    std::string folder = path.substr(0, slash);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) fixture_error("mkdir", folder);
  }
}

void put_bytes(const std::string& path, std::string_view bytes, std::ios::openmode mode) {
  make_parent_folders(path);
  std::ofstream out(path, std::ios::binary | mode);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The stream is checked after the write, so both a failed open and a failed write throw.
  if (!out) fixture_error("write", path);
}

// Every line gets a line feed, the last one too; an empty vector gives an empty string.
std::string joined_lines(const std::vector<std::string>& lines) {
  std::string bytes;
  for (const auto& line : lines) bytes.append(line).push_back('\n');
  return bytes;
}

}  // namespace

// root_ is built from dir_, so dir_ must be initialized first; mkdir fails if .codex already
// exists, which a new TempDir rules out.
CodexHome::CodexHome() : root_(dir_.sub(".codex")) {
  if (::mkdir(root_.c_str(), 0700) != 0) fixture_error("mkdir", root_);
}

std::string CodexHome::path(std::string_view relative) const {
  return root_ + "/" + std::string(relative);
}

// Static and based only on folder: folder "sessions" with "t1" gives
// "sessions/2025/01/02/rollout-2025-01-02T03-04-05-t1.jsonl".
std::string CodexHome::rollout_path(std::string_view thread_id, std::string_view folder) {
  return std::string(folder) + "/2025/01/02/rollout-2025-01-02T03-04-05-" + std::string(thread_id) +
         ".jsonl";
}

// The file is truncated, and the full path is returned.
std::string CodexHome::write_rollout(std::string_view relative,
                                     const std::vector<std::string>& lines) {
  return write_bytes(relative, joined_lines(lines));
}

void CodexHome::append_lines(std::string_view relative, const std::vector<std::string>& lines) {
  append_bytes(relative, joined_lines(lines));
}

std::string CodexHome::write_bytes(std::string_view relative, std::string_view bytes) {
  std::string full = path(relative);
  put_bytes(full, bytes, std::ios::trunc);
  return full;
}

// Opens in append mode, so bytes can end in the middle of a line, leaving a partial record for the
// reader.
void CodexHome::append_bytes(std::string_view relative, std::string_view bytes) {
  put_bytes(path(relative), bytes, std::ios::app);
}

// Writes session_index.jsonl with one JSON line per id and name pair; every entry gets the same
// updated_at.
void CodexHome::write_session_index(const std::vector<std::pair<std::string, std::string>>& names) {
  std::vector<std::string> lines;
  for (const auto& [id, name] : names) {
    lines.push_back(
        JsonValue{{"id", id}, {"thread_name", name}, {"updated_at", "2025-01-02T03:04:05Z"}}
            .dump());
  }
  write_rollout("session_index.jsonl", lines);
}

void CodexHome::run_state_sql(std::string_view sql) {
  auto db = common::Database::open(path("state_5.sqlite"));
  if (!db.ok()) fixture_error(db.error(), "state_5.sqlite");
  auto done = db->execute_batch(sql);
  if (!done.ok()) fixture_error(done.error(), "state_5.sqlite");
}

// Creates the threads table if it is missing, then inserts one row with fixed timestamps and
// archived stored as 0 or 1; a duplicate id fails the step and throws.
void CodexHome::add_thread(std::string_view id, std::string_view rollout_path,
                           std::string_view title, bool archived) {
  auto db = common::Database::open(path("state_5.sqlite"));
  if (!db.ok()) fixture_error(db.error(), "state_5.sqlite");
  auto created = db->execute_batch(
      "CREATE TABLE IF NOT EXISTS threads(id TEXT PRIMARY KEY,rollout_path TEXT NOT NULL,"
      "created_at INTEGER,updated_at INTEGER,source TEXT,cwd TEXT,title TEXT,"
      "archived INTEGER NOT NULL DEFAULT 0,archived_at INTEGER);");
  if (!created.ok()) fixture_error(created.error(), "state_5.sqlite");
  auto insert = db->prepare(
      "INSERT INTO threads(id,rollout_path,created_at,updated_at,source,cwd,title,archived)"
      " VALUES(?,?,1735787045,1735787045,'cli','/home/user/project',?,?)");
  if (!insert.ok()) fixture_error(insert.error(), "state_5.sqlite");
  bool bound = insert->bind_text(1, id).ok() && insert->bind_text(2, rollout_path).ok() &&
               insert->bind_text(3, title).ok() && insert->bind_int64(4, archived ? 1 : 0).ok();
  if (!bound || !insert->step().ok()) fixture_error(db->last_error_message(), "state_5.sqlite");
}

// Access and modification times are both set to the given value, and a symlink at the path is
// followed.
void CodexHome::set_mtime(std::string_view relative, int64_t seconds, int64_t nanoseconds) {
  std::string full = path(relative);
  timespec times[2] = {{static_cast<time_t>(seconds), static_cast<long>(nanoseconds)},
                       {static_cast<time_t>(seconds), static_cast<long>(nanoseconds)}};
  if (::utimensat(AT_FDCWD, full.c_str(), times, 0) != 0) fixture_error("utimensat", full);
}

// The target's parent folders are created first; a missing source makes the rename fail and
// throws.
void CodexHome::move(std::string_view from, std::string_view to) {
  std::string target = path(to);
  make_parent_folders(target);
  if (std::rename(path(from).c_str(), target.c_str()) != 0) fixture_error("rename", target);
}

void CodexHome::remove(std::string_view relative) {
  std::string full = path(relative);
  // A file that is not there makes unlink fail, which throws.
  if (::unlink(full.c_str()) != 0) fixture_error("unlink", full);
}

namespace {

// These two capabilities let a process ignore file permission bits when reading, writing or
// searching.
constexpr uint32_t kModeBypassCaps = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);

bool read_caps(__user_cap_data_struct (&data)[2]) {
  // Capability version 3 uses two data structs; pid 0 means the calling thread.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capget, &header, data) == 0;
}

bool write_caps(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

// If the capabilities cannot be read, active_ stays false. If neither bypass capability is in
// effect, file modes already apply and nothing is dropped. Otherwise the capabilities are removed
// from the effective set only, not the permitted set, and dropped_ records that the destructor
// must restore them.
FileModesEnforced::FileModesEnforced() {
  __user_cap_data_struct data[2] = {};
  if (!read_caps(data)) return;
  if ((data[0].effective & kModeBypassCaps) == 0) {
    active_ = true;
    return;
  }
  data[0].effective &= ~kModeBypassCaps;
  if (!write_caps(data)) return;
  active_ = dropped_ = true;
}

FileModesEnforced::~FileModesEnforced() {
  if (!dropped_) return;
  __user_cap_data_struct data[2] = {};
  if (!read_caps(data)) return;
  // Only capabilities that are still permitted are put back into the effective set.
  data[0].effective |= kModeBypassCaps & data[0].permitted;
  write_caps(data);
}

}  // namespace test_support
