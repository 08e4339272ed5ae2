// Finding Codex's rollout files and naming them in the index: the walk of
// sessions/ and archived_sessions/, the source key, the FNV-1a 64 hash, and
// the file checkpoint that decides whether a grown file may be read on.
#ifndef ROLLBOOK_HISTORY_DISCOVERY_H_
#define ROLLBOOK_HISTORY_DISCOVERY_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/platform.h"
#include "common/result.h"
#include "rollbook/src/history/index_db.h"

namespace rollbook::history {

// FNV-1a 64, fed in pieces, so a text made of several parts (a kind, a line
// feed and a body) is hashed without being put together first.
class Fnv1a {
 public:
  void update(std::string_view bytes) {
    for (unsigned char byte : bytes) {
      hash_ ^= byte;
      hash_ *= 0x100000001b3ULL;
    }
  }
  uint64_t value() const { return hash_; }
  // The hash as 16 lowercase hexadecimal digits, zero-padded.
  std::string hex() const;

 private:
  uint64_t hash_ = 0xcbf29ce484222325ULL;
};

// The FNV-1a 64 hash of `bytes` as 16 lowercase hexadecimal digits; the empty
// input gives "cbf29ce484222325".
std::string fnv_hex(std::string_view bytes);

// The name of a rollout file in the index: its path with every backslash
// turned into a slash, and byte sequences that are not UTF-8 replaced by
// U+FFFD (so the key is always valid text). Nothing else is normalised.
std::string source_key(std::string_view path);

// True when `name` has the extension "jsonl" exactly: the part after the last
// dot, where a name whose only dot is its first character has none.
bool has_rollout_extension(std::string_view name);

// One rollout file as the walk met it.
struct RolloutFile {
  std::string path;
  std::string key;  // source_key(path)
  // Its metadata (following links), taken during the walk, or the system's
  // text for why it could not be; a refresh fails with that text when it
  // comes to this file.
  common::Result<common::FileInfo> info;
};

// Every rollout file under `codex_home`/sessions and then
// `codex_home`/archived_sessions, each with its key and metadata, sorted by
// path component by component (the root, then each name by its bytes, so
// x/a/b.jsonl sorts before x/a-b.jsonl). Each folder is walked depth first;
// symbolic links inside the trees are skipped, whatever they point to, while
// the two folders themselves are followed. A folder whose metadata cannot be
// read (missing, say) adds nothing and is no error; a listing that cannot be
// started or read fails with the system's text, and the first walk's error
// ends discovery. The folders are walked by descriptor, so each entry costs
// the system one name to look up, not its whole path.
common::Result<std::vector<RolloutFile>> discover_rollout_files(const std::string& codex_home);

// True when `key` contains "/archived_sessions/".
bool is_archived_key(std::string_view key);

// The hash of the first n bytes of the file at `path` followed by the n bytes
// that end at `offset`, n being `offset` clamped to 0..4096. Fails with the
// system's text when the file cannot be opened or read, and with "failed to
// fill whole buffer" when it is shorter than `offset`.
common::Result<std::string> file_checkpoint(const std::string& path, int64_t offset);

// True when the file at `path` has grown past `row.size` and its checkpoint
// at `row.offset` still equals `row.checkpoint`: the bytes already read are
// in place, so reading may go on from `row.offset`. Never fails: a checkpoint
// that cannot be taken gives false.
bool can_append(int64_t current_size, const std::string& path, const SourceRow& row);

}  // namespace rollbook::history

#endif  // ROLLBOOK_HISTORY_DISCOVERY_H_
