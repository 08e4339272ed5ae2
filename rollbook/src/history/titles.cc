// Reading session_index.jsonl and state_5.sqlite. Codex rewrites both while
// it runs, so a half-written line or a locked database is routine: it is
// skipped without a word, and the refresh goes on with what could be read.
#include "rollbook/src/history/titles.h"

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

std::string string_member(const common::JsonValue& object, std::string_view key) {
  const std::string* text = common::json_as_string(common::json_member(object, key));
  return text ? *text : std::string();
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
    titles[string_member(*value, "id")] = string_member(*value, "thread_name");
  }
}

void read_thread_table(const std::string& codex_home, TitleMap& titles, ThreadMap& threads) {
  auto db = common::Database::open(common::join_path(codex_home, "state_5.sqlite"),
                                   common::OpenMode::kReadOnly);
  if (!db.ok()) return;
  auto rows = db->prepare("SELECT id,rollout_path,title,archived FROM threads");
  if (!rows.ok()) return;
  for (;;) {
    auto has_row = rows->step();
    if (!has_row.ok() || !*has_row) return;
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

ThreadMaps load_thread_maps(const std::string& codex_home) {
  ThreadMaps maps;
  read_session_index(codex_home, maps.titles);
  read_thread_table(codex_home, maps.titles, maps.threads);
  return maps;
}

std::string thread_title(const TitleMap& titles, std::string_view thread_id) {
  auto found = titles.find(std::string(thread_id));
  return found != titles.end() ? found->second : std::string(thread_id);
}

}  // namespace rollbook::history
