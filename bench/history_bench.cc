// Measures the history command on a synthetic Codex home: the first full
// index, a refresh that finds nothing changed, a refresh after one append,
// and searches. Not a test: run it by hand on a Release build.
//
//   build/bin/history_bench [files=2000] [records_per_file=60]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/json/json.h"
#include "rollbook/src/history/history.h"
#include "tests/support/child_process.h"
#include "tests/support/codex_home.h"

namespace {

using common::JsonValue;
namespace rollout = test_support::rollout;

// Zero-pads i into the last group of a fixed prefix, so 7 ends in -a000-000000000007; the same i
// always gives the same id, so a file's path can be rebuilt from its number.
std::string thread_id(int i) {
  char id[64];
  std::snprintf(id, sizeof id, "019b7f37-8646-7b42-a000-%012d", i);
  return id;
}

// Runs `command` once and prints how long it took.
void timed(const char* name, const std::string& data_home, const JsonValue& command) {
  // The timing spans the whole history_command call, including any indexing it does before
  // answering.
  auto start = std::chrono::steady_clock::now();
  common::Result<JsonValue> result = rollbook::history::history_command(data_home, command);
  double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // A failed step prints its error and exits with status 1, so later timings are never taken on
  // top of a broken run.
  if (!result.ok()) {
    std::printf("%-28s failed: %s\n", name, result.error().c_str());
    std::exit(1);
  }
  std::printf("%-28s %10.1f ms\n", name, ms);
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int records = argc > 2 ? std::atoi(argv[2]) : 60;
  // The rollouts go into the temporary home, which CODEX_HOME names for the command; the separate
  // data directory is what history_command receives as data_home.
  test_support::CodexHome home;
  test_support::TempDir data;
  ::setenv("CODEX_HOME", home.root().c_str(), 1);

  const std::vector<std::string> words = {"sqlite", "checkpoint", "rollout", "parser",
                                          "window", "lineage",    "token",   "reader"};
  std::string last;
  for (int f = 0; f < files; ++f) {
    std::vector<std::string> lines = {rollout::session_meta(thread_id(f)),
                                      rollout::turn_context("turn-" + std::to_string(f))};
    for (int r = 0; r < records; ++r) {
      // Each record names two of the eight words, picked by (f + r) and r, then 200 'x' of
      // padding; for f = 1, r = 0 that is "step 0 of file 1: checkpoint sqlite" followed by the
      // padding.
      std::string text = "step " + std::to_string(r) + " of file " + std::to_string(f) + ": " +
                         words[(f + r) % words.size()] + " " + words[r % words.size()] +
                         std::string(200, 'x');
      // r % 3 cycles the records through user, assistant and function-output kinds.
      lines.push_back(r % 3 == 0   ? rollout::user_message(text)
                      : r % 3 == 1 ? rollout::assistant_message(text)
                                   : rollout::function_call_output(text));
    }
    // Only the last file's path survives the loop; the append further down grows that file.
    last = test_support::CodexHome::rollout_path(thread_id(f));
    home.write_rollout(last, lines);
  }
  std::printf("%d files, %d records each\n", files, records);

  const std::string& data_home = data.path();
  // These two runs share data_home and must come first and in this order: the second one times a
  // refresh after the first has already indexed everything.
  timed("first refresh (status)", data_home, {{"status", true}});
  timed("unchanged refresh (status)", data_home, {{"status", true}});
  // One extra user record in one file, so the next refresh has exactly one changed file to pick
  // up.
  home.append_lines(last, {rollout::user_message("one more sqlite line")});
  timed("one file grew (status)", data_home, {{"status", true}});
  timed("search one word", data_home, {{"search", "checkpoint"}});
  timed("search two words, page 3", data_home, {{"search", "sqlite window"}, {"offset", 60}});
  timed("search any of two words", data_home, {{"search", "lineage token"}, {"any", true}});
  timed("recent passages", data_home, JsonValue());
  return 0;
}
