// What the fuzz targets share: the check every reply must pass, the stdio
// loop's handling of one input line, and throw-away folders.
#ifndef FUZZ_FUZZ_SUPPORT_H_
#define FUZZ_FUZZ_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/json.h"

namespace fuzz {

// Ends the run with `what` on standard error when `condition` is false, so
// libFuzzer keeps the input that broke it.
void require(bool condition, std::string_view what, std::string_view detail = {});

// Requires that `text` is one reply as the programs write it: valid UTF-8,
// no line feed or other raw control character, exactly one JSON value with
// nothing around it, and compact (writing it again gives the same bytes).
void check_reply(std::string_view text);

// The fuzzer's bytes as text.
inline std::string_view as_text(const uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Feeds `input` to `handle` the way the stdio loop does: line by line (each
// with its line feed), a line that is not UTF-8 ends the input, LF and one CR
// before it are removed, blank lines are skipped, a line that is no JSON is
// answered "Invalid JSON". Every reply written is checked with check_reply.
void serve_lines(
    std::string_view input,
    const std::function<std::optional<common::JsonValue>(const common::JsonValue&)>& handle);

// A new empty folder under the system's temporary folder, removed with its
// contents when the process exits normally.
std::string make_temp_folder();

// Writes `contents` to `path`, creating missing parent folders.
void write_file(const std::string& path, std::string_view contents);

}  // namespace fuzz

#endif  // FUZZ_FUZZ_SUPPORT_H_
