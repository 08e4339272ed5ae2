// Thread titles and thread facts from Codex's own files outside the
// rollouts: session_index.jsonl (names) and the threads table of
// state_5.sqlite (ids, titles, archived flags by rollout path). Both are
// optional: whatever cannot be read is left out, and nothing here fails.
#ifndef ROLLBOOK_HISTORY_TITLES_H_
#define ROLLBOOK_HISTORY_TITLES_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/text/text.h"

namespace rollbook::history {

// Thread id -> title, found by a view of the id. The empty id is a key like
// any other.
using TitleMap = std::unordered_map<std::string, std::string, common::TextHash, std::equal_to<>>;

// What Codex's database says about the thread of one rollout file.
struct ThreadInfo {
  std::string id;
  std::string title;
  bool archived = false;
};

// Source key (rollout_path with backslashes turned into slashes) -> thread.
using ThreadMap = std::unordered_map<std::string, ThreadInfo>;

struct ThreadMaps {
  TitleMap titles;
  ThreadMap threads;
};

// Both maps of `codex_home`: read_session_index, then read_thread_table
// (whose titles only fill ids the index file did not name). They are kept
// and read again only when session_index.jsonl, state_5.sqlite or its
// write-ahead log changed size or time since the last call (for the same
// `codex_home`); files changed within the last seconds are always read again.
std::shared_ptr<const ThreadMaps> current_thread_maps(const std::string& codex_home);

// Adds the names of `codex_home`/session_index.jsonl to `titles`; the last
// line for an id wins, even with an empty name. An unreadable or non-UTF-8
// file adds nothing; a line that is no JSON is skipped.
void read_session_index(const std::string& codex_home, TitleMap& titles);

// Adds the rows of the threads table of `codex_home`/state_5.sqlite, opened
// read-only: a title only for an id `titles` does not have yet, and a
// `threads` entry per rollout path (a later row replaces an earlier one).
// Rows with a NULL or a value of another type are skipped; a database that
// cannot be opened, prepared or stepped contributes what was read so far.
// True when the table was read to its end.
bool read_thread_table(const std::string& codex_home, TitleMap& titles, ThreadMap& threads);

// The title of thread `thread_id`: its entry in `titles` (even when empty),
// else the id itself. A view into `titles` or of `thread_id` itself.
std::string_view thread_title_view(const TitleMap& titles, std::string_view thread_id);

}  // namespace rollbook::history

#endif  // ROLLBOOK_HISTORY_TITLES_H_
