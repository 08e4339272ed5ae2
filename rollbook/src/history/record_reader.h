// Turns one line of a rollout file into at most one passage, keeping the
// small per-file state (thread, parent, cutoff, turn) that later lines of
// the same file depend on. Pure: no file or database is touched here.
#ifndef ROLLBOOK_HISTORY_RECORD_READER_H_
#define ROLLBOOK_HISTORY_RECORD_READER_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "rollbook/src/history/limits.h"
#include "rollbook/src/history/titles.h"

namespace rollbook::history {

// Appended to a tool body cut at kToolBodyLimit (limits.h).
inline constexpr std::string_view kToolTruncationNotice =
    "\n[Tool output truncated in search index; original retained in source file]";

// What the refresh carries from line to line of one file, and stores in the
// file's sources row when it is done with it.
struct FileReadState {
  int64_t offset = 0;  // bytes consumed: the end of the last complete line
  int64_t line = 0;    // complete lines consumed
  std::string thread;  // empty until a session_meta gives one
  std::string parent;  // the thread this one's history was inherited from
  int64_t cutoff = 0;  // the parent's ordinals below this are inherited
  std::string turn;    // the current turn id
};

// One row for the passages table, in the order of its insert statement.
struct PassageRow {
  std::string ref;
  std::string path;
  int64_t line = 0;
  int64_t byte = 0;
  int64_t ordinal = 0;
  std::string thread;
  std::string turn;
  std::string stamp;
  std::string kind;
  std::string item;
  std::string body;
  std::string fingerprint;
};

// What stays the same for every line of one file, worked out once per file.
struct RolloutSource {
  // Makes the source of file key `key`, looking its thread up in `threads`.
  RolloutSource(std::string key, const ThreadMap& threads);

  std::string key;                 // the source key
  std::string ref_prefix;          // fnv_hex(key) + ":"
  const ThreadInfo* thread_entry;  // Codex's facts about this file, or null
};

enum class RecordOutcome { kMalformed, kNoPassage, kPassage };

// Reads the complete line `bytes` (its line feed included), number
// `line_number` at byte `byte_offset` of `source`. Updates `state` and, on
// kPassage, fills `row`. kMalformed (a line that is no JSON) changes nothing.
// Any other shape of record gives at most kNoPassage, never an error.
RecordOutcome read_rollout_record(std::string_view bytes, int64_t line_number, int64_t byte_offset,
                                  const RolloutSource& source, FileReadState& state,
                                  PassageRow& row);

}  // namespace rollbook::history

#endif  // ROLLBOOK_HISTORY_RECORD_READER_H_
