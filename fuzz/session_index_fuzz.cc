// A session_index.jsonl file through the title reader: whatever the bytes,
// it adds only UTF-8 ids and titles, and nothing at all from a file that is
// not UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/text/text.h"
#include "fuzz/fuzz_support.h"
#include "rollbook/src/history/titles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const std::string codex_home = fuzz::make_temp_folder();
  const std::string_view contents = fuzz::as_text(data, size);
  fuzz::write_file(codex_home + "/session_index.jsonl", contents);
  rollbook::history::TitleMap titles;
  rollbook::history::read_session_index(codex_home, titles);
  if (!common::is_valid_utf8(contents)) {
    fuzz::require(titles.empty(), "a file that is not UTF-8 gave titles");
  }
  for (const auto& [id, title] : titles) {
    fuzz::require(common::is_valid_utf8(id) && common::is_valid_utf8(title),
                  "a title entry is not UTF-8", id + " " + title);
  }
  return 0;
}
