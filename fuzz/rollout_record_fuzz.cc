// Rollout lines through the record reader, one after another as the refresh
// reads one file, with a fixed thread map that knows the file. Checks what
// the reader promises: a malformed line changes no state, and a passage
// carries its file's reference prefix, its line and byte, a thread, and
// valid UTF-8 in every text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/text/text.h"
#include "fuzz/fuzz_support.h"
#include "rollbook/src/history/record_reader.h"

namespace {

using rollbook::history::FileReadState;
using rollbook::history::PassageRow;
using rollbook::history::RecordOutcome;

constexpr std::string_view kKey =
    "/home/user/.codex/sessions/2025/01/02/"
    "rollout-2025-01-02T03-04-05-0193a1b2-0c3d-7e4f-8a5b-6c7d8e9f0a1b.jsonl";

const rollbook::history::ThreadMap& thread_map() {
  static const rollbook::history::ThreadMap threads = {
      {std::string(kKey), {"0193a1b2-0c3d-7e4f-8a5b-6c7d8e9f0a1b", "Log rotation", false}},
      {"/home/user/.codex/sessions/other.jsonl", {"other", "Other", true}},
  };
  return threads;
}

std::string state_text(const FileReadState& s) {
  return std::to_string(s.offset) + "|" + std::to_string(s.line) + "|" + s.thread + "|" + s.parent +
         "|" + std::to_string(s.cutoff) + "|" + s.turn;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const rollbook::history::RolloutSource source(std::string(kKey), thread_map());
  std::string_view input = fuzz::as_text(data, size);
  FileReadState state;
  int64_t line_number = 1;
  int64_t offset = 0;
  while (!input.empty()) {
    const std::size_t end = input.find('\n');
    std::string line(input.substr(0, end));
    line.push_back('\n');  // the reader only ever sees complete lines
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);

    const std::string before = state_text(state);
    PassageRow row;
    const RecordOutcome outcome =
        rollbook::history::read_rollout_record(line, line_number, offset, source, state, row);
    if (outcome == RecordOutcome::kMalformed) {
      fuzz::require(state_text(state) == before, "a malformed line changed the state", line);
    }
    if (outcome == RecordOutcome::kPassage) {
      fuzz::require(row.ref.starts_with(source.ref_prefix), "passage ref lacks its prefix",
                    row.ref);
      fuzz::require(row.line == line_number && row.byte == offset, "passage position is wrong",
                    line);
      fuzz::require(!row.thread.empty(), "passage without a thread", line);
      for (const std::string* text : {&row.ref, &row.path, &row.thread, &row.turn, &row.stamp,
                                      &row.kind, &row.item, &row.body, &row.fingerprint}) {
        fuzz::require(common::is_valid_utf8(*text), "passage text is not UTF-8", *text);
      }
    }
    offset += static_cast<int64_t>(line.size());
    ++line_number;
  }
  return 0;
}
