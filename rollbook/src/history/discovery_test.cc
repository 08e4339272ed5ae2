// Tests of the rollout walk, source keys, FNV-1a and the checkpoints.
#include "rollbook/src/history/discovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/codex_home.h"

namespace rollbook::history {
namespace {

using test_support::CodexHome;

// The discovered paths relative to `home`'s root.
std::vector<std::string> relative(const CodexHome& home, const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  // Drops the root and the slash after it; every discovered path starts with home.root(), onto
  // which discovery joins the names.
  for (const auto& path : paths) out.push_back(path.substr(home.root().size() + 1));
  return out;
}

// The paths discover_rollout_files finds, in its order.
common::Result<std::vector<std::string>> discovered_paths(const std::string& codex_home) {
  COMMON_ASSIGN_OR_RETURN(std::vector<RolloutFile> files, discover_rollout_files(codex_home));
  std::vector<std::string> paths;
  for (RolloutFile& file : files) paths.push_back(std::move(file.path));
  return paths;
}

// The hash of "k25620" starts with three zero digits, so this case checks that hex() pads to 16
// digits instead of dropping them.
TEST(FnvHex, KnownValuesAlwaysSixteenDigits) {
  EXPECT_EQ(fnv_hex(""), "cbf29ce484222325");
  EXPECT_EQ(fnv_hex("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(fnv_hex("foobar"), "85944171f73967e8");
  EXPECT_EQ(fnv_hex("k25620"), "000d2869e3e11ee9");  // leading zero digits kept
  // The running hash is the whole state, so feeding "foo" then "bar" must equal hashing "foobar"
  // at once.
  Fnv1a pieces;
  pieces.update("foo");
  pieces.update("bar");
  EXPECT_EQ(pieces.hex(), fnv_hex("foobar"));
}

TEST(SourceKey, SlashesAndInvalidBytes) {
  // Windows-style separators become slashes, and valid UTF-8 such as é passes through unchanged.
  EXPECT_EQ(source_key("C:\\Users\\u\\.codex\\sessions\\a.jsonl"),
            "C:/Users/u/.codex/sessions/a.jsonl");
  EXPECT_EQ(source_key("/home/u/.codex/sessions/é.jsonl"), "/home/u/.codex/sessions/é.jsonl");
  // Each maximal ill-formed part becomes one U+FFFD.
  EXPECT_EQ(source_key("a\xFF"
                       "b\xE2\x82"
                       "c\xED\xA0\x80"
                       ".jsonl"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD"
            "c\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD.jsonl");
  // The match is byte-exact and needs a slash on both sides, so a folder named with a different
  // case is not archived.
  EXPECT_FALSE(is_archived_key("C:/Users/u/.codex/sessions/a.jsonl"));
  EXPECT_TRUE(is_archived_key("/h/.codex/archived_sessions/2025/a.jsonl"));
  EXPECT_FALSE(is_archived_key("/h/.codex/Archived_sessions/a.jsonl"));
}

TEST(RolloutExtension, OnlyExactJsonl) {
  // The extension is what follows the last dot, compared with its case: "..jsonl" qualifies
  // because its last dot is not its first character, while ".jsonl" has only a leading dot.
  const struct {
    const char* name;
    bool rollout;
  } cases[] = {
      {"rollout-1.jsonl", true}, {"a.b.jsonl", true},    {"..jsonl", true},
      {".jsonl", false},         {"a.JSONL", false},     {"a.jsonl.bak", false},
      {"jsonl", false},          {"a.jsonl.tmp", false}, {"a.json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_rollout_extension(c.name), c.rollout) << c.name;
}

TEST(DiscoverRolloutFiles, NoFoldersIsNoError) {
  // A home with neither folder and a home that does not exist both give an empty list, because
  // walk_root skips a folder whose metadata cannot be read.
  CodexHome home;
  auto files = discovered_paths(home.root());
  ASSERT_TRUE(files.ok()) << files.error();
  EXPECT_TRUE(files->empty());
  auto missing_home = discovered_paths(home.path("does-not-exist"));
  ASSERT_TRUE(missing_home.ok());
  EXPECT_TRUE(missing_home->empty());
}

TEST(DiscoverRolloutFiles, SortsComponentWiseArchivedFirst) {
  CodexHome home;
  // Only names ending exactly in .jsonl are kept. archived_sessions sorts before sessions by byte
  // order, and folder 01 comes before 01-extra.jsonl because its name ends with a NUL in the sort
  // key, and NUL is below '-'.
  home.write_bytes("sessions/2025/01-extra.jsonl", "");
  home.write_bytes("sessions/2025/01/x.jsonl", "");
  home.write_bytes("archived_sessions/y.jsonl", "");
  home.write_bytes("sessions/2025/01/a.JSONL", "");
  home.write_bytes("sessions/2025/01/.jsonl", "");
  home.write_bytes("sessions/2025/01/a.jsonl.tmp", "");
  home.write_bytes("sessions/2025/01/a.b.jsonl", "");
  auto files = discovered_paths(home.root());
  ASSERT_TRUE(files.ok()) << files.error();
  EXPECT_EQ(relative(home, *files),
            (std::vector<std::string>{"archived_sessions/y.jsonl", "sessions/2025/01/a.b.jsonl",
                                      "sessions/2025/01/x.jsonl", "sessions/2025/01-extra.jsonl"}));
}

TEST(DiscoverRolloutFiles, SortsByComponentsWhateverBytesTheNamesHold) {
  CodexHome home;
  // Bytes below and above '/' and names that begin other names.
  const std::vector<std::string> names = {
      "sessions/a/z.jsonl",   "sessions/a\x01.jsonl", "sessions/a-.jsonl",
      "sessions/a\xFF.jsonl", "sessions/a.jsonl",     "sessions/a/b/c.jsonl",
      "sessions/ab.jsonl",    "sessions/a /y.jsonl",  "sessions/a.jsonl.d/x.jsonl",
  };
  for (const auto& name : names) home.write_bytes(name, "");
  // Name by name, each name ending before any byte: a folder's entries come
  // where its name does, and a name before the longer names it begins.
  const std::vector<std::string> expected = {
      "sessions/a/b/c.jsonl",       "sessions/a/z.jsonl", "sessions/a\x01.jsonl",
      "sessions/a /y.jsonl",        "sessions/a-.jsonl",  "sessions/a.jsonl",
      "sessions/a.jsonl.d/x.jsonl", "sessions/ab.jsonl",  "sessions/a\xFF.jsonl",
  };
  // Trace of the keys: "a" then NUL puts folder a's entries first, then a\x01, "a " (0x20), "a-",
  // then "a.jsonl", whose NUL sorts before the ".d" of a.jsonl.d, then "ab", and a\xFF last.
  auto files = discovered_paths(home.root());
  ASSERT_TRUE(files.ok()) << files.error();
  EXPECT_EQ(relative(home, *files), expected);
}

TEST(DiscoverRolloutFiles, SymbolicLinksInsideAreSkippedRootsAreFollowed) {
  CodexHome home;
  home.write_bytes("elsewhere/deep/real.jsonl", "");
  home.write_bytes("sessions/own.jsonl", "");
  // Inside sessions the linked folder, the link to a file and the dangling link are all skipped,
  // while the archived_sessions link is followed as a root, so real.jsonl is found once.
  ASSERT_EQ(::symlink(home.path("elsewhere").c_str(), home.path("sessions/linked").c_str()), 0);
  ASSERT_EQ(::symlink(home.path("elsewhere/deep/real.jsonl").c_str(),
                      home.path("sessions/file-link.jsonl").c_str()),
            0);
  ASSERT_EQ(::symlink("nowhere", home.path("sessions/dangling.jsonl").c_str()), 0);
  // archived_sessions itself is a link to a real folder: roots are followed.
  ASSERT_EQ(::symlink(home.path("elsewhere").c_str(), home.path("archived_sessions").c_str()), 0);

  auto files = discovered_paths(home.root());
  ASSERT_TRUE(files.ok()) << files.error();
  EXPECT_EQ(relative(home, *files),
            (std::vector<std::string>{"archived_sessions/deep/real.jsonl", "sessions/own.jsonl"}));
}

TEST(DiscoverRolloutFiles, SessionsThatIsAFileFailsBeforeArchived) {
  CodexHome home;
  // A sessions that is a plain file has readable metadata, so the walk tries to open it as a
  // folder and fails; that error ends discovery before archived_sessions is walked.
  home.write_bytes("sessions", "not a folder");
  home.write_bytes("archived_sessions/a.jsonl", "");
  auto files = discovered_paths(home.root());
  ASSERT_FALSE(files.ok());
  EXPECT_EQ(files.error(), "Not a directory (os error 20)");
}

TEST(DiscoverRolloutFiles, UnlistableSubfolderFails) {
  CodexHome home;
  home.write_bytes("sessions/2025/a.jsonl", "");
  ASSERT_EQ(::chmod(home.path("sessions/2025").c_str(), 0), 0);
  test_support::FileModesEnforced enforced;
  // Where this environment does not enforce file modes, the listing would succeed, so the test is
  // skipped.
  if (!enforced.active()) GTEST_SKIP() << "file modes cannot be enforced here";
  auto files = discovered_paths(home.root());
  ASSERT_FALSE(files.ok());
  EXPECT_EQ(files.error(), "Permission denied (os error 13)");
}

TEST(DiscoverRolloutFiles, DeepTreesAreWalkedWholeLinksSkippedAtEveryDepth) {
  CodexHome home;
  // Deeper than the walk holds folders open: the deepest levels are walked
  // by path, and must find and skip the same entries.
  std::string folder = "sessions";
  std::vector<std::string> expected;
  // Twenty levels go past kHeldFolderDepth (16), so partway down the walk stops holding folders
  // open and goes by path, and each level's link must still be skipped.
  for (int depth = 0; depth < 20; ++depth) {
    folder += "/d" + std::to_string(depth);
    home.write_bytes(folder + "/f.jsonl", "");
    expected.push_back(folder + "/f.jsonl");
    ASSERT_EQ(::symlink(home.path(folder + "/f.jsonl").c_str(),
                        home.path(folder + "/link.jsonl").c_str()),
              0);
  }
  // Component order puts each folder's subfolder ("d...") before its file
  // ("f.jsonl"): the deepest file comes first.
  std::reverse(expected.begin(), expected.end());
  auto files = discover_rollout_files(home.root());
  ASSERT_TRUE(files.ok()) << files.error();
  std::vector<std::string> paths;
  for (const RolloutFile& file : *files) {
    paths.push_back(file.path);
    // Each entry carries its source key and its metadata, taken by following links, whichever way
    // its folder was walked.
    EXPECT_EQ(file.key, source_key(file.path));
    ASSERT_TRUE(file.info.ok()) << file.path;
    EXPECT_EQ(file.info->type, common::EntryType::kFile);
  }
  EXPECT_EQ(relative(home, paths), expected);
}

TEST(DiscoverRolloutFiles, FileInAFolderThatCannotBeSearchedCarriesItsError) {
  CodexHome home;
  home.write_bytes("sessions/2025/a.jsonl", "");
  // Listable, but its entries cannot be looked up.
  ASSERT_EQ(::chmod(home.path("sessions/2025").c_str(), 0444), 0);
  test_support::FileModesEnforced enforced;
  if (!enforced.active()) GTEST_SKIP() << "file modes cannot be enforced here";
  auto files = discover_rollout_files(home.root());
  // The listing succeeds, so discovery does too; the lookup error stays on the file's info, for a
  // refresh to report when it reaches the file.
  ASSERT_TRUE(files.ok()) << files.error();
  ASSERT_EQ(files->size(), 1u);
  ASSERT_FALSE((*files)[0].info.ok());
  EXPECT_EQ((*files)[0].info.error(), "Permission denied (os error 13)");
  // The error seen through the folder matches what looking the file up by its full path gives.
  EXPECT_EQ((*files)[0].info.error(),
            common::file_info(home.path("sessions/2025/a.jsonl"), true).error());
}

class CheckpointTest : public ::testing::Test {
 protected:
  std::string file_of(std::string_view bytes) { return home_.write_bytes("f.jsonl", bytes); }
  CodexHome home_;
};

TEST_F(CheckpointTest, RangesFromBothEnds) {
  std::string bytes;
  for (int i = 0; i < 10000; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
  const std::string path = file_of(bytes);
  const std::string_view all = bytes;
  // Offsets 0 and -7 clamp to a span of 0 and hash nothing, which gives the empty hash. At 50 both
  // reads cover bytes 0 to 49. At 5000 the span is 4096 and the second read starts at 5000 - 4096
  // = 904; at 10000 it starts at 5904.
  const struct {
    int64_t offset;
    std::string expected;
  } cases[] = {
      {0, "cbf29ce484222325"},
      {-7, "cbf29ce484222325"},
      {50, fnv_hex(std::string(all.substr(0, 50)) + std::string(all.substr(0, 50)))},
      {100, fnv_hex(std::string(all.substr(0, 100)) + std::string(all.substr(0, 100)))},
      {5000, fnv_hex(std::string(all.substr(0, 4096)) + std::string(all.substr(904, 4096)))},
      {10000, fnv_hex(std::string(all.substr(0, 4096)) + std::string(all.substr(5904, 4096)))},
  };
  for (const auto& c : cases) {
    auto checkpoint = file_checkpoint(path, c.offset);
    ASSERT_TRUE(checkpoint.ok()) << c.offset << ": " << checkpoint.error();
    EXPECT_EQ(*checkpoint, c.expected) << c.offset;
  }
}

TEST_F(CheckpointTest, Failures) {
  const std::string path = file_of(std::string(100, 'x'));
  // Offset 101 asks for a first span of 101 bytes from a 100-byte file, so the first read comes up
  // short.
  auto short_file = file_checkpoint(path, 101);
  ASSERT_FALSE(short_file.ok());
  EXPECT_EQ(short_file.error(), "failed to fill whole buffer");
  auto missing = file_checkpoint(home_.path("missing.jsonl"), 0);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST_F(CheckpointTest, CanAppendOnlyWhenGrownWithTheSameBytes) {
  const std::string head(10000, 'h');
  const std::string path = file_of(head);
  SourceRow row;
  row.size = 10000;
  row.offset = 10000;
  row.checkpoint = *file_checkpoint(path, 10000);
  // Builds the grown 10005-byte file with one byte changed, so only the checkpoint can tell it
  // from a true append.
  auto rewritten = [&](std::size_t at, char byte) {
    std::string bytes = head + "more\n";
    bytes[at] = byte;
    return bytes;
  };

  // A file that is not longer than row.size is refused without being read.
  EXPECT_FALSE(can_append(10000, path, row)) << "same size";
  EXPECT_FALSE(can_append(9000, path, row)) << "smaller";
  home_.append_bytes("f.jsonl", "more\n");
  EXPECT_TRUE(can_append(10005, path, row));
  EXPECT_FALSE(can_append(10005, home_.path("missing.jsonl"), row)) << "no checkpoint";
  // Byte 0 lies in the first hashed span (0 to 4095), and byte 9999 lies in the second (5904 to
  // 9999).
  file_of(rewritten(0, 'X'));
  EXPECT_FALSE(can_append(10005, path, row)) << "first bytes rewritten";
  file_of(rewritten(9999, 'Y'));
  EXPECT_FALSE(can_append(10005, path, row)) << "bytes before the offset rewritten";
  // Between the two hashed ranges a change goes unseen: the check is cheap
  // on purpose, and Codex only ever appends.
  file_of(rewritten(5000, 'Z'));
  EXPECT_TRUE(can_append(10005, path, row));
}

}  // namespace
}  // namespace rollbook::history
