// Reading session_index.jsonl and state_5.sqlite. Codex rewrites both while
// it runs, so a half-written line or a locked database is routine: it is
// skipped without a word, and the refresh goes on with what could be read.
#include "rollbook/src/history/titles.h"

#include <array>
#include <chrono>
#include <mutex>
#include <utility>

#include "common/json/json.h"
#include "common/platform/platform.h"
#include "common/sqlite/sqlite.h"
#include "common/text/text.h"
#include "rollbook/src/history/discovery.h"

namespace rollbook::history {

namespace {

// The whole file, or nothing when it cannot be opened or read.
std::optional<std::string> read_whole_file(const std::string& path) {
  auto file = common::InputFile::open(path);
  if (!file.ok()) return std::nullopt;
  std::string contents;
  char buffer[8192];
  for (;;) {
    auto got = file->read(buffer, sizeof buffer);
    if (!got.ok()) return std::nullopt;
    if (*got == 0) return contents;
    contents.append(buffer, *got);
  }
}

}  // namespace

void read_session_index(const std::string& codex_home, TitleMap& titles) {
  auto contents = read_whole_file(common::join_path(codex_home, "session_index.jsonl"));
  if (!contents || !common::is_valid_utf8(*contents)) return;
  std::string_view rest = *contents;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    auto value = common::parse_json(line);
    if (!value.ok()) continue;
    titles[std::string(common::json_member_text(*value, "id"))] =
        common::json_member_text(*value, "thread_name");
  }
}

bool read_thread_table(const std::string& codex_home, TitleMap& titles, ThreadMap& threads) {
  auto db = common::Database::open(common::join_path(codex_home, "state_5.sqlite"),
                                   common::OpenMode::kReadOnly);
  if (!db.ok()) return false;
  auto rows = db->prepare("SELECT id,rollout_path,title,archived FROM threads");
  if (!rows.ok()) return false;
  for (;;) {
    auto has_row = rows->step();
    if (!has_row.ok()) return false;
    if (!*has_row) return true;
    auto id = rows->column_text(0);
    auto rollout_path = rows->column_text(1);
    auto title = rows->column_text(2);
    auto archived = rows->column_int64(3);
    if (!id.ok() || !rollout_path.ok() || !title.ok() || !archived.ok()) continue;
    titles.try_emplace(*id, *title);
    threads[source_key(*rollout_path)] =
        ThreadInfo{std::move(*id), std::move(*title), *archived != 0};
  }
}

namespace {

// What the cache knows of one of Codex's files: its size and modification
// time, or nothing when it could not be found.
struct FileStamp {
  bool found = false;
  int64_t size = 0;
  int64_t seconds = 0;
  int64_t nanos = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp stamp_of(const std::string& path) {
  auto info = common::file_info(path, /*follow_links=*/true);
  if (!info.ok()) return {};
  return {true, info->size, info->mtime_seconds, info->mtime_nanos};
}

// Files older than this when they were read are taken to be unchanged for
// as long as their size and time stay the same. A younger file may still be
// written within the same tick of the file system's clock, which would
// leave its time as it was, so maps read from it are not kept.
constexpr int64_t kSettledSeconds = 2;

struct ThreadMapsCache {
  std::mutex mutex;
  std::string codex_home;
  std::array<FileStamp, 3> stamps;
  std::shared_ptr<const ThreadMaps> maps;
};

ThreadMapsCache& thread_maps_cache() {
  static ThreadMapsCache cache;
  return cache;
}

}  // namespace

std::shared_ptr<const ThreadMaps> current_thread_maps(const std::string& codex_home) {
  const std::string state = common::join_path(codex_home, "state_5.sqlite");
  const std::array<FileStamp, 3> stamps = {
      stamp_of(common::join_path(codex_home, "session_index.jsonl")), stamp_of(state),
      stamp_of(state + "-wal")};
  ThreadMapsCache& cache = thread_maps_cache();
  {
    std::lock_guard<std::mutex> guard(cache.mutex);
    if (cache.maps && cache.codex_home == codex_home && cache.stamps == stamps) return cache.maps;
  }

  auto maps = std::make_shared<ThreadMaps>();
  bool whole = true;
  read_session_index(codex_home, maps->titles);
  if (stamps[1].found) whole = read_thread_table(codex_home, maps->titles, maps->threads);
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  for (const FileStamp& stamp : stamps) {
    if (stamp.found && stamp.seconds + kSettledSeconds > now) whole = false;
  }
  // A file written while it was read has another stamp on the next call by
  // then, so what was read here is not used again.

  std::lock_guard<std::mutex> guard(cache.mutex);
  if (whole) {
    cache.codex_home = codex_home;
    cache.stamps = stamps;
    cache.maps = maps;
  } else {
    cache.maps.reset();
  }
  return maps;
}

std::string_view thread_title_view(const TitleMap& titles, std::string_view thread_id) {
  auto found = titles.find(thread_id);
  return found != titles.end() ? std::string_view(found->second) : thread_id;
}

}  // namespace rollbook::history
