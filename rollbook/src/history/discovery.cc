// The rollout walk, source keys, hashes and checkpoints. Reads folders and,
// for a checkpoint, two short spans of a file; writes nothing.
#include "rollbook/src/history/discovery.h"

#include <algorithm>
#include <array>
#include <utility>

#include "common/platform/platform.h"
#include "common/text/text.h"

namespace rollbook::history {

using common::EntryType;
using common::Result;
using common::Status;

namespace {

// Bytes hashed from each end of the read part of a file.
constexpr int64_t kCheckpointSpan = 4096;

}  // namespace

std::string Fnv1a::hex() const {
  std::string text(16, '0');
  uint64_t value = hash_;
  for (int i = 15; i >= 0; --i, value >>= 4) text[i] = common::kLowerHexDigits[value & 0xF];
  return text;
}

std::string fnv_hex(std::string_view bytes) {
  Fnv1a hash;
  hash.update(bytes);
  return hash.hex();
}

std::string source_key(std::string_view path) {
  // Paths are nearly always valid already; checking is cheaper than rebuilding.
  std::string key = common::is_valid_utf8(path) ? std::string(path) : common::to_valid_utf8(path);
  std::replace(key.begin(), key.end(), '\\', '/');
  return key;
}

bool has_rollout_extension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "jsonl";
}

namespace {

// Folders this deep or deeper are walked by path with nothing held open
// while their subfolders are walked, so that a pathological depth cannot run
// the process out of descriptors; Codex's own tree is four levels deep.
constexpr int kHeldFolderDepth = 16;

// Appends the rollout files under `folder`, open at `path` and `depth`
// levels below the root of the walk, depth first in listing order, each with
// its key and metadata. Symbolic links inside the tree are skipped, whatever
// they point to, so that a tree cannot be walked twice or forever and nothing
// outside Codex's folders is read through them. A listing that cannot be
// started or read fails with the system's text.
Status walk_rollouts(common::Folder folder, const std::string& path, int depth,
                     std::vector<RolloutFile>& found) {
  COMMON_ASSIGN_OR_RETURN(const auto entries, folder.entries());
  const bool held = depth < kHeldFolderDepth;
  if (!held) folder = common::Folder();
  for (const auto& entry : entries) {
    if (entry.type == EntryType::kSymlink) continue;
    if (entry.type == EntryType::kDirectory) {
      std::string child_path = common::join_path(path, entry.name);
      COMMON_ASSIGN_OR_RETURN(common::Folder child, held
                                                        ? folder.open_folder(entry.name, child_path)
                                                        : common::Folder::open(child_path));
      COMMON_TRY(walk_rollouts(std::move(child), child_path, depth + 1, found));
    } else if (entry.type == EntryType::kFile && has_rollout_extension(entry.name)) {
      std::string file_path = common::join_path(path, entry.name);
      auto info = held ? folder.entry_info(entry.name, file_path, /*follow_links=*/true)
                       : common::file_info(file_path, /*follow_links=*/true);
      std::string key = source_key(file_path);
      found.push_back({std::move(file_path), std::move(key), std::move(info)});
    }
  }
  return {};
}

// walk_rollouts from `folder`, which is followed when it is a link. A folder
// whose metadata cannot be read (missing, say) adds nothing and is no error.
Status walk_root(const std::string& folder, std::vector<RolloutFile>& found) {
  if (!common::file_info(folder, /*follow_links=*/true).ok()) return {};
  COMMON_ASSIGN_OR_RETURN(common::Folder opened, common::Folder::open(folder));
  return walk_rollouts(std::move(opened), folder, 0, found);
}

// The key by which discovered paths sort, as one text for plain byte order: "/" for the root, then
// every name, each followed by a NUL byte, which no name contains and which sorts before every
// other byte. So the components compare one by one, a name sorts before any longer name it begins,
// and a path before the paths inside it.
std::string path_sort_key(std::string_view path) {
  std::string key;
  key.reserve(path.size() + 2);
  std::size_t pos = 0;
  if (!path.empty() && path[0] == '/') {
    key.push_back('/');  // the root
    key.push_back('\0');
    pos = 1;
  }
  // Empty names (doubled slashes) and "." after the first place are dropped,
  // as they do not change which file a path names.
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view name = path.substr(pos, end - pos);
    if (!name.empty() && !(name == "." && !key.empty())) {
      key.append(name);
      key.push_back('\0');
    }
    pos = end + 1;
  }
  return key;
}

// Sorts `files` by their paths' sort keys, each key made once.
void sort_by_path(std::vector<RolloutFile>& files) {
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) keys.emplace_back(path_sort_key(files[i].path), i);
  std::sort(keys.begin(), keys.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<RolloutFile> sorted;
  sorted.reserve(files.size());
  for (auto& [key, index] : keys) sorted.push_back(std::move(files[index]));
  files = std::move(sorted);
}

}  // namespace

Result<std::vector<RolloutFile>> discover_rollout_files(const std::string& codex_home) {
  std::vector<RolloutFile> found;
  COMMON_TRY(walk_root(common::join_path(codex_home, "sessions"), found));
  COMMON_TRY(walk_root(common::join_path(codex_home, "archived_sessions"), found));
  sort_by_path(found);
  return found;
}

bool is_archived_key(std::string_view key) {
  return key.find("/archived_sessions/") != std::string_view::npos;
}

Result<std::string> file_checkpoint(const std::string& path, int64_t offset) {
  COMMON_ASSIGN_OR_RETURN(common::InputFile file, common::InputFile::open(path));
  const int64_t span = std::clamp<int64_t>(offset, 0, kCheckpointSpan);
  std::array<char, kCheckpointSpan> buffer;
  Fnv1a hash;
  COMMON_TRY(file.read_exact(buffer.data(), static_cast<std::size_t>(span)));
  hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(span)));
  COMMON_TRY(file.seek(static_cast<uint64_t>(std::max<int64_t>(offset - span, 0))));
  COMMON_TRY(file.read_exact(buffer.data(), static_cast<std::size_t>(span)));
  hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(span)));
  return hash.hex();
}

bool can_append(int64_t current_size, const std::string& path, const SourceRow& row) {
  if (current_size <= row.size) return false;
  auto checkpoint = file_checkpoint(path, row.offset);
  return checkpoint.ok() && *checkpoint == row.checkpoint;
}

}  // namespace rollbook::history
