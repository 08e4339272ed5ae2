/*
 * Carries out the shared fuzz checks: require aborts with a message so libFuzzer keeps the failing
 * input, and check_reply and serve_lines build on it. serve_lines cuts the input into lines, hands
 * each to the MCP line handler and runs check_reply on every reply written. make_temp_folder
 * creates folders and records them for one exit handler that removes them all.
 */
#include "fuzz/fuzz_support.h"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "common/mcp/mcp.h"
#include "common/text/text.h"

namespace fuzz {
namespace {

// Never destroyed: the exit handler that reads it runs after static objects
// are gone.
std::vector<std::string>& folders_to_remove() {
  static auto* folders = new std::vector<std::string>;
  return *folders;
}

void remove_folders() {
  for (const std::string& folder : folders_to_remove()) {
    // Errors are swallowed so that a folder that cannot be removed does not stop the exit handler.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
}

}  // namespace

void require(bool condition, std::string_view what, std::string_view detail) {
  if (condition) return;
  std::fprintf(stderr, "fuzz invariant broken: %.*s\n%.*s\n", static_cast<int>(what.size()),
               what.data(), static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void check_reply(std::string_view text) {
  require(common::is_valid_utf8(text), "reply is not valid UTF-8", text);
  for (char c : text) {
    // Every byte of a multi-byte UTF-8 character is at least 0x80, so only ASCII control bytes
    // such as LF fail here.
    require(static_cast<unsigned char>(c) >= 0x20, "reply holds a raw control character", text);
  }
  // The library's own parser, without our nesting limit: a reply may nest
  // one level deeper than a request (an id echoed inside the reply object).
  require(nlohmann::json::accept(text), "reply is not exactly one JSON value", text);
  // Parsed only after accept has passed, so this parse does not throw on the text.
  const common::JsonValue value = nlohmann::json::parse(text);
  require(common::write_json(value) == text, "reply is not compact", text);
}

void serve_lines(
    std::string_view input,
    const std::function<std::optional<common::JsonValue>(const common::JsonValue&)>& handle) {
  while (!input.empty()) {
    const std::size_t end = input.find('\n');
    // The length keeps the line feed, and a last line without one takes the rest: "a\nb" gives
    // "a\n", then "b".
    const std::size_t length = end == std::string_view::npos ? input.size() : end + 1;
    std::string_view line = input.substr(0, length);
    input.remove_prefix(length);
    // A line that is not UTF-8 ends the whole input; the lines after it are never fed.
    if (!common::is_valid_utf8(line)) return;
    std::optional<common::JsonValue> reply = common::mcp::reply_to_line(line, handle);
    if (reply) check_reply(common::write_json(*reply));
  }
}

std::string make_temp_folder() {
  std::error_code ignored;
  std::string pattern = (std::filesystem::temp_directory_path(ignored) / "fuzz-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in the string's own buffer, so pattern ends up as the folder's
  // real path.
  require(::mkdtemp(pattern.data()) != nullptr, "cannot make a temporary folder", pattern);
  static std::once_flag registered;
  // The exit handler is registered once, however many folders are made.
  std::call_once(registered, [] { std::atexit(remove_folders); });
  folders_to_remove().push_back(pattern);
  return pattern;
}

void write_file(const std::string& path, std::string_view contents) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  require(static_cast<bool>(out), "cannot write a fixture file", path);
}

}  // namespace fuzz
