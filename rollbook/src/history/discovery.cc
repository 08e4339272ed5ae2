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

// The components of `path` as the sort compares them: "/" for the root, then
// every name; empty names (doubled slashes) and "." after the first place are
// dropped, as they do not change which file a path names.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  if (!path.empty() && path[0] == '/') {
    parts.push_back(path.substr(0, 1));
    pos = 1;
  }
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view name = path.substr(pos, end - pos);
    if (!name.empty() && !(name == "." && !parts.empty())) parts.push_back(name);
    pos = end + 1;
  }
  return parts;
}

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
  std::string key = common::to_valid_utf8(path);
  std::replace(key.begin(), key.end(), '\\', '/');
  return key;
}

bool has_rollout_extension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "jsonl";
}

Status discover_rollouts(const std::string& folder, std::vector<std::string>& found) {
  if (!common::file_info(folder, /*follow_links=*/true).ok()) return {};
  COMMON_ASSIGN_OR_RETURN(const auto entries, common::list_directory(folder));
  for (const auto& entry : entries) {
    // Links are skipped so that a tree cannot be walked twice or forever, and
    // so that nothing outside Codex's folders is read through them.
    if (entry.type == EntryType::kSymlink) continue;
    std::string path = common::join_path(folder, entry.name);
    if (entry.type == EntryType::kDirectory) {
      COMMON_TRY(discover_rollouts(path, found));
    } else if (entry.type == EntryType::kFile && has_rollout_extension(entry.name)) {
      found.push_back(std::move(path));
    }
  }
  return {};
}

int compare_paths(std::string_view a, std::string_view b) {
  auto left = path_components(a);
  auto right = path_components(b);
  std::size_t common_length = std::min(left.size(), right.size());
  for (std::size_t i = 0; i < common_length; ++i) {
    if (int order = left[i].compare(right[i]); order != 0) return order;
  }
  if (left.size() == right.size()) return 0;
  return left.size() < right.size() ? -1 : 1;
}

Result<std::vector<std::string>> list_rollout_files(const std::string& codex_home) {
  std::vector<std::string> found;
  COMMON_TRY(discover_rollouts(common::join_path(codex_home, "sessions"), found));
  COMMON_TRY(discover_rollouts(common::join_path(codex_home, "archived_sessions"), found));
  std::sort(found.begin(), found.end(),
            [](const std::string& a, const std::string& b) { return compare_paths(a, b) < 0; });
  return found;
}

std::unordered_set<std::string> collect_discovered_keys(const std::vector<std::string>& paths) {
  std::unordered_set<std::string> keys;
  keys.reserve(paths.size());
  for (const auto& path : paths) keys.insert(source_key(path));
  return keys;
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
