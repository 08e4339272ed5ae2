// Tests of the incremental refresh over a real Codex home and a real index
// file: what is stored, what is read again, and what is rolled back.
#include "rollbook/src/history/refresh.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "rollbook/src/history/discovery.h"
#include "rollbook/src/history/index_db.h"
#include "rollbook/src/history/limits.h"
#include "rollbook/src/history/record_reader.h"
#include "rollbook/src/history/refresh_internal.h"
#include "tests/support/codex_home.h"

namespace rollbook::history {
namespace {

namespace rollout = test_support::rollout;
using test_support::CodexHome;
using test_support::FileModesEnforced;

// Holds one sources row as source() reads it back, with fields in the order the query selects
// them; mtime holds the text that modification_time_text produces.
struct StoredSource {
  int64_t size, offset, line, cutoff, archived;
  std::string mtime, thread, parent, title, checkpoint, turn;
};

// Holds one passages row; ref is built from the hash of the file's full path and the passage's
// byte offset, as FirstRefreshStoresPassagesAndTheRow checks.
struct StoredPassage {
  int64_t id, line, byte;
  std::string ref, kind, body;
};

// Each test gets its own temporary data folder holding index.sqlite, its own Codex home, and an
// index that starts empty, so row ids begin afresh in every test.
class RefreshTest : public ::testing::Test {
 protected:
  // The three steps are reset, then schema, then companions;
  // StoredRowsOfOddTypesAreReadAfreshRetitledOrFail repeats them to empty the index between its
  // cases. A failed ASSERT here stops the test before its body runs.
  void SetUp() override {
    auto db = common::Database::open(data_.sub("index.sqlite"));
    ASSERT_TRUE(db.ok()) << db.error();
    db_.emplace(std::move(*db));
    ASSERT_TRUE(db_->execute_batch(kIndexResetSql).ok());
    ASSERT_TRUE(db_->execute_batch(kIndexSchemaSql).ok());
    ASSERT_TRUE(ensure_index_companions(*db_).ok());
  }

  // On failure this records the error and returns zeroed stats, so a test that checks counts fails
  // on them instead of reading a value from a failed result.
  RefreshStats refresh() {
    auto stats = refresh_index(*db_, home_.root());
    EXPECT_TRUE(stats.ok()) << stats.error();
    return stats.ok() ? *stats : RefreshStats{};
  }

  // Rows are keyed by the full path that home_.path gives, not by the relative name the tests
  // pass. Returns nullopt when the path has no row, which tests use to check that a row was purged
  // or never written.
  std::optional<StoredSource> source(std::string_view relative) {
    auto query = db_->prepare(
        "SELECT size,offset,line,cutoff,archived,mtime,thread,parent,title,checkpoint,turn "
        "FROM sources WHERE path=?");
    EXPECT_TRUE(query.ok());
    EXPECT_TRUE(query->bind_text(1, home_.path(relative)).ok());
    // step() yields false once no row is left; an empty result means the path is not in sources.
    if (!*query->step()) return std::nullopt;
    StoredSource row;
    row.size = *query->column_int64(0);
    row.offset = *query->column_int64(1);
    row.line = *query->column_int64(2);
    row.cutoff = *query->column_int64(3);
    row.archived = *query->column_int64(4);
    row.mtime = *query->column_text(5);
    row.thread = *query->column_text(6);
    row.parent = *query->column_text(7);
    row.title = *query->column_text(8);
    row.checkpoint = *query->column_text(9);
    row.turn = *query->column_text(10);
    return row;
  }

  // Ordering by byte returns the rows in file order. Tests compare their ids to tell rows that
  // were kept from rows that were deleted and inserted again.
  std::vector<StoredPassage> passages(std::string_view relative) {
    auto query =
        db_->prepare("SELECT id,line,byte,ref,kind,body FROM passages WHERE path=? ORDER BY byte");
    EXPECT_TRUE(query->bind_text(1, home_.path(relative)).ok());
    std::vector<StoredPassage> rows;
    while (*query->step()) {
      rows.push_back({*query->column_int64(0), *query->column_int64(1), *query->column_int64(2),
                      *query->column_text(3), *query->column_text(4), *query->column_text(5)});
    }
    return rows;
  }

  // Runs a query that yields a single number in its first column, such as a count or max(id);
  // step_row expects exactly that row.
  int64_t count(std::string_view sql) {
    auto query = db_->prepare(sql);
    EXPECT_TRUE(query.ok() && query->step_row().ok()) << sql;
    return *query->column_int64(0);
  }

  // Keeps only the ids, so two reads of the same file can be compared on whether their rows
  // survived.
  static std::vector<int64_t> ids(const std::vector<StoredPassage>& rows) {
    std::vector<int64_t> out;
    for (const auto& row : rows) out.push_back(row.id);
    return out;
  }

  // The index lives apart from the Codex home, so walking the home never sees the index file.
  test_support::TempDir data_;
  CodexHome home_;
  // Optional because the database is emplaced only once open has succeeded in SetUp.
  std::optional<common::Database> db_;
};

const std::string kFile = CodexHome::rollout_path("t1");
const std::vector<std::string> kThreeRecords = {
    rollout::session_meta("t1"),
    rollout::user_message("where is the config"),
    rollout::assistant_message("in the home folder"),
};

// Once its only file is removed, the refresh finds no files and deletes that file's sources row,
// its passages and its full-text entries.
TEST_F(RefreshTest, NothingDiscoveredPurgesEverything) {
  home_.write_rollout(kFile, kThreeRecords);
  refresh();
  home_.remove(kFile);
  RefreshStats stats = refresh();
  EXPECT_EQ(stats.files, 0u);
  EXPECT_EQ(stats.updated_files, 0);
  EXPECT_EQ(stats.malformed_lines, 0);
  EXPECT_EQ(stats.passages, 0);
  EXPECT_EQ(count("SELECT count(*) FROM sources"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM search WHERE search MATCH 'config'"), 0);
}

// Passages are written in groups; whatever the group boundaries (row counts
// and long bodies), every passage lands once, in file order, and is found.
TEST_F(RefreshTest, ManyAndLongPassagesLandInFileOrder) {
  // A second file shows that ids keep rising across files and are not reset for each one.
  const std::string second = CodexHome::rollout_path("t2");
  std::vector<std::string> records = {rollout::session_meta("t1")};
  std::vector<std::string> bodies;
  for (int i = 0; i < 75; ++i) {
    // Three bodies of 3 MB among short ones, so groups end on size as well,
    // and two either side of the length from which the refresh rather than
    // the insert trigger puts a body into the full-text table.
    std::string body = "word" + std::to_string(i);
    // 3 << 20 is 3145728 bytes of 'x', far beyond any short body, so a group of passages has to
    // end on size.
    if (i == 10 || i == 11 || i == 40) body += " " + std::string(3 << 20, 'x');
    // resize makes body 20 kLongBodyBytes - 1 bytes long and body 21 exactly kLongBodyBytes long,
    // one either side of the threshold.
    if (i == 20 || i == 21) (body += " ").resize(kLongBodyBytes - 21 + i, 'y');
    bodies.push_back(body);
    records.push_back(rollout::user_message(body));
  }
  home_.write_rollout(kFile, records);
  home_.write_rollout(second, {rollout::session_meta("t2"), rollout::user_message("last one")});

  RefreshStats stats = refresh();
  // 75 passages from kFile plus 1 from the second file; neither session meta record adds a
  // passage.
  EXPECT_EQ(stats.passages, 76);
  auto stored = passages(kFile);
  ASSERT_EQ(stored.size(), bodies.size());
  for (std::size_t i = 0; i < stored.size(); ++i) {
    EXPECT_EQ(stored[i].body, bodies[i]) << i;
    EXPECT_EQ(stored[i].line, static_cast<int64_t>(i) + 2) << i;
    if (i > 0) {
      // Consecutive ids show that the passages went in one by one in file order, with none lost or
      // repeated across group boundaries.
      EXPECT_EQ(stored[i].id, stored[i - 1].id + 1) << i;
    }
  }
  auto other = passages(second);
  ASSERT_EQ(other.size(), 1u);
  EXPECT_GT(other[0].id, stored.back().id);
  // word74 is the last body, word11 is one of the 3 MB bodies, and word20 and word21 sit either
  // side of the long-body threshold; each must match exactly one document.
  for (const char* word : {"word74", "word11", "word20", "word21"}) {
    EXPECT_EQ(count(std::string("SELECT count(*) FROM search WHERE search MATCH '") + word + "'"),
              1)
        << word;
  }
  EXPECT_EQ(count("SELECT count(*) FROM passage_rank"), 76);
  // Every body is in the full-text table exactly once.
  EXPECT_EQ(count("SELECT count(*) FROM search_docsize"), 76);
  // FTS5's 'integrity-check' command fails if the full-text index disagrees with the rows it was
  // built from.
  EXPECT_TRUE(db_->execute_batch("INSERT INTO search(search) VALUES('integrity-check')").ok());
}

TEST_F(RefreshTest, FirstRefreshStoresPassagesAndTheRow) {
  const std::string path = home_.write_rollout(kFile, kThreeRecords);
  // A fixed time with nanoseconds makes the stored mtime text exact and checkable.
  home_.set_mtime(kFile, 1735787045, 123456789);
  // The stat taken before the refresh supplies the expected size and proves later that the refresh
  // did not touch the file.
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  RefreshStats stats = refresh();
  EXPECT_EQ(stats.files, 1u);
  EXPECT_EQ(stats.updated_files, 1);
  EXPECT_EQ(stats.passages, 2);
  EXPECT_EQ(stats.malformed_lines, 0);
  // stats_object names the fields in camelCase, in the order the header gives.
  EXPECT_EQ(common::write_json(stats_object(stats)),
            R"({"files":1,"malformedLines":0,"passages":2,"updatedFiles":1})");

  auto row = source(kFile);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->size, before.st_size);
  // The file ends with a line feed, so everything was read: offset equals size.
  EXPECT_EQ(row->offset, before.st_size);
  EXPECT_EQ(row->line, 3);
  // (1735787045 s + 11644473600 s from 1601 to 1970) in 100 ns, plus 1234567.
  EXPECT_EQ(row->mtime, "SystemTime { intervals: 133802606451234567 }");
  EXPECT_EQ(row->thread, "t1");
  EXPECT_EQ(row->parent, "");
  // A thread that was not forked has no parent and a cutoff of 0.
  EXPECT_EQ(row->cutoff, 0);
  // With no session index and no Codex database entry, the title falls back to the thread id.
  EXPECT_EQ(row->title, "t1");
  EXPECT_EQ(row->archived, 0);
  // The checkpoint is whatever file_checkpoint gives for this path up to the stored size.
  EXPECT_EQ(row->checkpoint, *file_checkpoint(path, before.st_size));
  EXPECT_EQ(row->turn, "");

  auto stored = passages(kFile);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].kind, "user");
  EXPECT_EQ(stored[0].line, 2);
  // The first passage starts just after the session meta line and its line feed.
  EXPECT_EQ(stored[0].byte, static_cast<int64_t>(kThreeRecords[0].size() + 1));
  EXPECT_EQ(stored[0].ref, fnv_hex(path) + ":" + std::to_string(stored[0].byte));
  EXPECT_EQ(stored[1].kind, "assistant");
  EXPECT_EQ(count("SELECT count(*) FROM search WHERE search MATCH 'config'"), 1);

  // Reading wrote nothing to Codex's file.
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// The session index now gives t1 a title while the file stays as it was; making the file
// unreadable proves the refresh never opens it.
TEST_F(RefreshTest, UnchangedFileIsRetitledButNotOpened) {
  const std::string path = home_.write_rollout(kFile, kThreeRecords);
  refresh();
  const auto first = passages(kFile);
  home_.write_session_index({{"t1", "Config hunt"}});
  // An unreadable file would fail the refresh if it were opened.
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  FileModesEnforced enforced;
  // Where modes are not enforced, the chmod would prove nothing, so the test is skipped.
  if (!enforced.active()) GTEST_SKIP() << "file modes cannot be enforced here";

  RefreshStats stats = refresh();
  EXPECT_EQ(stats.files, 1u);
  EXPECT_EQ(stats.updated_files, 0);
  EXPECT_EQ(stats.passages, 2);
  // The row is rewritten for the new title, yet the passages keep their ids: nothing was read
  // again.
  EXPECT_EQ(source(kFile)->title, "Config hunt");
  EXPECT_EQ(ids(passages(kFile)), ids(first));
}

// Each case damages kFile's stored row in one way; updated_files of 1 means the file is read
// afresh, 0 means only its title is rewritten, and -1 means the refresh fails with the given text.
// x'7431' stores a blob where text is expected.
TEST_F(RefreshTest, StoredRowsOfOddTypesAreReadAfreshRetitledOrFail) {
  const struct {
    const char* name;
    const char* sql;        // spoils the stored row of kFile
    int64_t updated_files;  // -1: the refresh fails with `error`
    const char* error;
  } cases[] = {
      {"size no number", "UPDATE sources SET size='nine'", 1, ""},
      {"thread no text", "UPDATE sources SET thread=x'7431'", 1, ""},
      {"title missing", "UPDATE sources SET title=NULL", 0, ""},
      {"title no text", "UPDATE sources SET title=x'7431'", 0, ""},
      {"key missing", "INSERT INTO sources(path,size,mtime) VALUES(NULL,1,'x')", -1,
       "Invalid column type Null at index: 0, name: path"},
  };
  home_.write_rollout(kFile, kThreeRecords);
  for (const auto& c : cases) {
    // Every case starts from an empty index, as in SetUp, so one case's damage cannot reach the
    // next.
    ASSERT_TRUE(db_->execute_batch(kIndexResetSql).ok());
    ASSERT_TRUE(db_->execute_batch(kIndexSchemaSql).ok());
    ASSERT_TRUE(ensure_index_companions(*db_).ok());
    refresh();
    const auto before = source(kFile);
    ASSERT_TRUE(db_->execute_batch(c.sql).ok()) << c.name;
    // Called directly rather than through refresh(), since one case expects a failure.
    auto stats = refresh_index(*db_, home_.root());
    if (c.updated_files < 0) {
      ASSERT_FALSE(stats.ok()) << c.name;
      EXPECT_EQ(stats.error(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(stats.ok()) << c.name << ": " << stats.error();
    EXPECT_EQ(stats->updated_files, c.updated_files) << c.name;
    EXPECT_EQ(stats->passages, 2) << c.name;
    const auto after = source(kFile);
    ASSERT_TRUE(after) << c.name;
    // Whether it was read afresh or only retitled, the row ends up with the file's size, thread
    // and title again.
    EXPECT_EQ(after->size, before->size) << c.name;
    EXPECT_EQ(after->thread, "t1") << c.name;
    EXPECT_EQ(after->title, "t1") << c.name;
  }
}

// Two files whose stored keys coincide: each file's rows replace the other's within one refresh.
TEST_F(RefreshTest, FilesSharingAKeyEachSeeTheRowTheOtherWrote) {
  // Both names are the same key once their bytes that are no UTF-8 are
  // replaced; they sort \xFE first.
  const std::string first = "sessions/a\xFE.jsonl", second = "sessions/a\xFF.jsonl";
  home_.write_rollout(first, kThreeRecords);
  home_.write_rollout(second, {rollout::session_meta("t2"), rollout::user_message("second")});
  // The key is the path with each invalid byte replaced by the bytes of U+FFFD.
  const std::string key = "sessions/a\xEF\xBF\xBD.jsonl";
  // A second round shows this never settles: the stored row always belongs to the other file, so
  // both are read again.
  for (int round = 0; round < 2; ++round) {
    RefreshStats stats = refresh();
    EXPECT_EQ(stats.files, 2u);
    // Each file finds the other's row and reads itself afresh, every time.
    EXPECT_EQ(stats.updated_files, 2) << round;
    const auto rows = passages(key);
    ASSERT_EQ(rows.size(), 1u) << round;
    // The \xFF file sorts after the \xFE file and is read last, so its single passage and its
    // thread are the ones left.
    EXPECT_EQ(rows[0].body, "second");
    EXPECT_EQ(source(key)->thread, "t2");
  }
}

TEST_F(RefreshTest, AppendedLinesAreReadOnKeepingOldRows) {
  home_.write_rollout(kFile, {kThreeRecords[0], "{not json", kThreeRecords[1]});
  RefreshStats first_stats = refresh();
  EXPECT_EQ(first_stats.malformed_lines, 1);
  const auto first = passages(kFile);
  ASSERT_EQ(first.size(), 1u);

  home_.append_lines(
      kFile, {rollout::turn_context("turn-2"), rollout::assistant_message("appended answer")});
  RefreshStats stats = refresh();
  EXPECT_EQ(stats.updated_files, 1);
  // Reading resumes at the stored offset, so the malformed line is not counted a second time.
  EXPECT_EQ(stats.malformed_lines, 0) << "the old malformed line was not read again";
  EXPECT_EQ(stats.passages, 2);
  auto now = passages(kFile);
  ASSERT_EQ(now.size(), 2u);
  // The first passage keeps its id, so it was neither deleted nor inserted again.
  EXPECT_EQ(now[0].id, first[0].id);
  EXPECT_EQ(now[1].line, 5);
  auto row = source(kFile);
  EXPECT_EQ(row->line, 5);
  EXPECT_EQ(row->thread, "t1") << "the stored thread carries over";
  // The turn comes from the appended turn_context record.
  EXPECT_EQ(row->turn, "turn-2");
}

// While Linux writes to a file it moves the file's time before its size: a
// file that shows its stored size with another time is looked at again, and
// one that has grown by then is read on like any appended file.
TEST_F(RefreshTest, AFileSeenHalfwayThroughAnAppendIsReadOn) {
  home_.write_rollout(kFile, {kThreeRecords[0], "{not json", kThreeRecords[1]});
  // The file keeps its size between the two set_mtime calls; only the time moves.
  home_.set_mtime(kFile, 1700000000);
  ASSERT_EQ(refresh().malformed_lines, 1);
  const auto before = passages(kFile);
  home_.set_mtime(kFile, 1700000001);  // the time has moved, the size not yet
  int looks = 0;
  // The designated initializer sets only before_second_look; pause stays unset, so the refresh
  // really sleeps.
  auto stats =
      refresh_index(*db_, home_.root(), {.before_second_look = [&](const std::string& path) {
        EXPECT_EQ(path, home_.path(kFile));
        if (++looks > 1) return;
        home_.append_lines(kFile, {rollout::assistant_message("appended")});
      }});
  ASSERT_TRUE(stats.ok()) << stats.error();
  EXPECT_EQ(looks, 1) << "the size had moved at the first look again";
  EXPECT_EQ(stats->updated_files, 1);
  EXPECT_EQ(stats->malformed_lines, 0) << "read on, not from the start";
  const auto now = passages(kFile);
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[0].id, before[0].id);
  EXPECT_EQ(now[1].body, "appended");
  // The row holds what the second look saw, so the file is now unchanged.
  EXPECT_EQ(refresh().updated_files, 0);
}

// Many files touched at once, as a restore or a sync tool leaves them: the
// refresh holds the write lock while it waits for them, so it waits once for
// all of them, not once for each.
class TouchedFilesTest : public RefreshTest {
 protected:
  // Twelve files show that the pauses are shared: they are counted once per refresh, not once per
  // file.
  static constexpr int kFiles = 12;

  // kFiles rollouts, each with a malformed line (so that a file read from its
  // start shows in malformedLines), indexed and then touched to a new time.
  void SetUp() override {
    // Each file's malformed line adds 1 whenever the file is read from its start, so
    // malformedLines counts how many files were read afresh.
    RefreshTest::SetUp();
    for (int n = 0; n < kFiles; ++n) {
      const std::string thread = "t" + std::to_string(n);
      files_.push_back(CodexHome::rollout_path(thread));
      home_.write_rollout(files_.back(), {rollout::session_meta(thread), "{not json",
                                          rollout::user_message("question " + thread)});
      home_.set_mtime(files_.back(), 1700000000);
    }
    // The first refresh reads all twelve from the start: 12 malformed lines.
    ASSERT_EQ(refresh().malformed_lines, kFiles);
    // Every file now shows its stored size with another time, which is what triggers the pauses
    // and second looks.
    for (const std::string& file : files_) home_.set_mtime(file, 1700000001);
  }

  // A refresh whose pauses are counted, not slept; `look` is called before
  // each second look at a file, with the file's place in files_.
  RefreshStats refresh_counting(const std::function<void(int file)>& look = nullptr) {
    RefreshHooks hooks;
    // Records each pause's length in place of sleeping, so a test can compare the sequence with
    // kSecondLookPausesMs.
    hooks.pause = [&](std::chrono::milliseconds pause) { pauses_.push_back(pause.count()); };
    hooks.before_second_look = [&](const std::string& path) {
      // Maps the path the refresh reports back to the file's place in files_; an unknown path
      // fails the test.
      const auto at = std::find_if(files_.begin(), files_.end(), [&](const std::string& file) {
        return home_.path(file) == path;
      });
      ASSERT_NE(at, files_.end()) << path;
      const int file = static_cast<int>(at - files_.begin());
      ++looks_[file];
      if (look) look(file);
    };
    auto stats = refresh_index(*db_, home_.root(), hooks);
    EXPECT_TRUE(stats.ok()) << stats.error();
    return stats.ok() ? *stats : RefreshStats{};
  }

  // The full list of pauses the refresh makes, as limits.h gives it, for comparison with pauses_.
  const std::vector<int64_t> kAllPauses{std::begin(kSecondLookPausesMs),
                                        std::end(kSecondLookPausesMs)};
  std::vector<std::string> files_;
  std::vector<int64_t> pauses_;
  std::map<int, int> looks_;
};

TEST_F(TouchedFilesTest, AreLookedAtAgainAfterPausesTheyShare) {
  const RefreshStats stats = refresh_counting();
  // Every pause happens once, and every file still showing its stored size is looked at once after
  // each pause.
  EXPECT_EQ(pauses_, kAllPauses) << "each pause once, for all the files";
  for (int n = 0; n < kFiles; ++n)
    EXPECT_EQ(looks_[n], static_cast<int>(kAllPauses.size())) << files_[n];
  EXPECT_EQ(stats.updated_files, kFiles);
  EXPECT_EQ(stats.malformed_lines, kFiles) << "each kept its size: read from the start";
  // The stored time is the one from the last look, so an immediate second refresh finds nothing
  // changed.
  EXPECT_EQ(refresh().updated_files, 0) << "the rows hold the last look";
}

TEST_F(TouchedFilesTest, OneThatGrowsMeanwhileIsReadOnTheOthersAfresh) {
  // kGrown is 6, a file in the middle, so files before and after it still wait through all the
  // pauses.
  constexpr int kGrown = kFiles / 2;
  std::vector<std::vector<int64_t>> before;
  for (const std::string& file : files_) before.push_back(ids(passages(file)));
  const RefreshStats stats = refresh_counting([&](int file) {
    // The file grows on its first look, so the refresh reads it on and stops looking at it.
    if (file == kGrown && looks_[file] == 1) {
      home_.append_lines(files_[file], {rollout::assistant_message("appended")});
    }
  });
  EXPECT_EQ(pauses_, kAllPauses);
  EXPECT_EQ(looks_[kGrown], 1) << "its size had moved at the first look again";
  EXPECT_EQ(stats.updated_files, kFiles);
  // All 12 are updated, but only the 11 read from their start count their malformed line again:
  // 11.
  EXPECT_EQ(stats.malformed_lines, kFiles - 1) << "all but the grown one read from the start";
  for (int n = 0; n < kFiles; ++n) {
    SCOPED_TRACE(files_[n]);
    const auto now = passages(files_[n]);
    if (n == kGrown) {
      ASSERT_EQ(now.size(), 2u);
      EXPECT_EQ(now[0].id, before[n][0]) << "read on: the earlier row stays";
      EXPECT_EQ(now[1].body, "appended");
    } else {
      ASSERT_EQ(now.size(), 1u);
      // A new id shows that the passage was deleted and inserted again.
      EXPECT_NE(now[0].id, before[n][0]) << "read afresh: the row was inserted anew";
    }
  }
  EXPECT_EQ(refresh().updated_files, 0);
}

// A file that disappears between the walk and its second look makes the metadata read fail, and
// the whole refresh fails with the system's text.
TEST_F(TouchedFilesTest, OneThatVanishesBeforeItsSecondLookFailsTheRefresh) {
  RefreshHooks hooks;
  // An empty pause hook keeps the test from sleeping.
  hooks.pause = [](std::chrono::milliseconds) {};
  hooks.before_second_look = [&](const std::string& path) {
    if (path == home_.path(files_.back())) home_.remove(files_.back());
  };
  auto failed = refresh_index(*db_, home_.root(), hooks);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "No such file or directory (os error 2)");
  // is_autocommit being true means no transaction is left open after the failure.
  EXPECT_TRUE(db_->is_autocommit());
  // The stored time is still the one from SetUp's first refresh, 1700000000 s and 0 ns, so nothing
  // from this refresh survived.
  EXPECT_EQ(source(files_.back())->mtime, modification_time_text(1700000000, 0)) << "rolled back";
}

TEST_F(RefreshTest, LinesReadOnKeepTheStoredTurn) {
  home_.write_rollout(kFile, {kThreeRecords[0], rollout::turn_context("turn-1"), kThreeRecords[1]});
  refresh();
  // The new lines bring no turn record: their passages belong to the turn
  // that the stored row remembers from the earlier lines.
  home_.append_lines(
      kFile, {rollout::assistant_message("later answer"), rollout::user_message("later question")});
  EXPECT_EQ(refresh().updated_files, 1);
  auto turns = db_->prepare("SELECT turn FROM passages WHERE path=? ORDER BY byte");
  ASSERT_TRUE(turns.ok());
  ASSERT_TRUE(turns->bind_text(1, home_.path(kFile)).ok());
  std::vector<std::string> got;
  while (*turns->step()) got.push_back(*turns->column_text(0));
  // All three passages, including the two read on, carry turn-1 from the stored row.
  EXPECT_EQ(got, (std::vector<std::string>{"turn-1", "turn-1", "turn-1"}));
  EXPECT_EQ(source(kFile)->turn, "turn-1");
}

// A last line without a line feed is left unread, and offset stops before it, so the next refresh
// starts at its first byte.
TEST_F(RefreshTest, UnfinishedLastLineWaitsForItsLineFeed) {
  const std::string last = rollout::assistant_message("still being written");
  home_.write_rollout(kFile, {kThreeRecords[0], kThreeRecords[1]});
  // Twenty bytes of the record with no line feed: an unfinished line.
  home_.append_bytes(kFile, last.substr(0, 20));
  RefreshStats stats = refresh();
  EXPECT_EQ(stats.malformed_lines, 0);
  EXPECT_EQ(stats.passages, 1);
  auto row = source(kFile);
  EXPECT_EQ(row->line, 2);
  // Offset is the two whole lines plus their two line feeds; size also counts the 20 pending
  // bytes.
  EXPECT_EQ(row->offset,
            static_cast<int64_t>(kThreeRecords[0].size() + kThreeRecords[1].size() + 2));
  EXPECT_EQ(row->size, row->offset + 20);

  home_.append_bytes(kFile, last.substr(20) + "\n");
  stats = refresh();
  EXPECT_EQ(stats.malformed_lines, 0);
  EXPECT_EQ(stats.passages, 2);
  auto stored = passages(kFile);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].body, "still being written");
  EXPECT_EQ(stored[1].line, 3);
}

// Each case first restores kFile to four lines with one malformed line, then changes it in one
// way; a changed file is read from its start, so its old rows go and new ones are inserted.
TEST_F(RefreshTest, ChangedFilesAreReadAfresh) {
  const struct {
    const char* name;
    std::vector<std::string> rewrite;  // empty: same bytes, new time
    std::vector<std::string> bodies;
  } cases[] = {
      {"same size, new time", {}, {"where is the config", "in the home folder"}},
      {"head rewritten and grown",
       {rollout::session_meta("t1"), rollout::user_message("where is the CONFIG"),
        rollout::assistant_message("in the home folder"), rollout::user_message("thanks")},
       {"where is the CONFIG", "in the home folder", "thanks"}},
      {"shrunk", {rollout::session_meta("t1"), rollout::user_message("short")}, {"short"}},
  };
  // zz.jsonl is read after kFile; reading it again at every start keeps its
  // row ids above kFile's, so kFile's rows inserted anew show by their ids.
  const std::string later = "sessions/zz.jsonl";
  home_.write_rollout(later, {rollout::session_meta("t2"), kThreeRecords[1]});
  // later gets a new time every round, so it is read afresh each round and its new ids stay above
  // kFile's.
  int64_t touch = 1600000000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    home_.write_rollout(
        kFile, {rollout::session_meta("t1"), "garbage", kThreeRecords[1], kThreeRecords[2]});
    // kFile's time is fixed at 1700000000 each round, so the "same size, new time" case below
    // differs only in the time.
    home_.set_mtime(kFile, 1700000000);
    home_.set_mtime(later, ++touch);
    ASSERT_EQ(refresh().malformed_lines, 1);
    const int64_t later_id = passages(later).at(0).id;
    // Proves the order before the change, so that ids above later_id afterwards can only come from
    // new rows.
    ASSERT_LT(passages(kFile).back().id, later_id);

    if (c.rewrite.empty()) {
      home_.set_mtime(kFile, 1700000001);
    } else {
      home_.write_rollout(kFile, c.rewrite);
    }
    RefreshStats stats = refresh();
    EXPECT_EQ(stats.updated_files, 1);
    // Only the unchanged bytes still hold the "garbage" line; the rewrites have none.
    EXPECT_EQ(stats.malformed_lines, c.rewrite.empty() ? 1 : 0) << "read from the start";
    auto after = passages(kFile);
    std::vector<std::string> bodies;
    for (const auto& p : after) bodies.push_back(p.body);
    EXPECT_EQ(bodies, c.bodies);
    EXPECT_GT(after.front().id, later_id) << "rows were inserted anew";
    // kFile's passages plus later's one passage.
    EXPECT_EQ(stats.passages, static_cast<int64_t>(c.bodies.size()) + 1);
  }
}

// Same size and same time count as unchanged, even though the content differs: the file is not
// opened and the old body stays.
TEST_F(RefreshTest, SameSizeAndTimeCountsAsUnchanged) {
  home_.write_rollout(kFile, kThreeRecords);
  home_.set_mtime(kFile, 1700000000);
  refresh();
  std::vector<std::string> same_size = kThreeRecords;
  // "WHERE" has the same length as "where", so the file keeps its size.
  same_size[1] = rollout::user_message("WHERE is the config");
  home_.write_rollout(kFile, same_size);
  home_.set_mtime(kFile, 1700000000);
  EXPECT_EQ(refresh().updated_files, 0);
  EXPECT_EQ(passages(kFile)[0].body, "where is the config");
}

// A move changes the path, so the old row and passages are purged and the file is indexed under
// its new path; ref changes because it is built from the path's hash.
TEST_F(RefreshTest, MovedToArchivedGetsANewKey) {
  home_.write_rollout(kFile, kThreeRecords);
  refresh();
  const std::string old_ref = passages(kFile)[0].ref;
  const std::string archived = CodexHome::rollout_path("t1", "archived_sessions");
  home_.move(kFile, archived);

  RefreshStats stats = refresh();
  EXPECT_EQ(stats.files, 1u);
  EXPECT_EQ(stats.passages, 2);
  EXPECT_FALSE(source(kFile));
  EXPECT_TRUE(passages(kFile).empty());
  // With no database entry, the archived flag follows from the folder the file is in.
  EXPECT_EQ(source(archived)->archived, 1);
  EXPECT_NE(passages(archived)[0].ref, old_ref);

  // Codex's own database has the last word on the archived flag.
  home_.add_thread("t1", home_.path(archived), "Title", false);
  // The file is touched too, so this refresh counts it as changed.
  home_.set_mtime(archived, 1700000002);
  refresh();
  EXPECT_EQ(source(archived)->archived, 0);
}

// The session index's title wins over Codex's database; Codex's database supplies the thread id
// and archived flag for b; c falls back to its own id.
TEST_F(RefreshTest, TitlesAndThreadsFromCodexFiles) {
  const std::string a = CodexHome::rollout_path("a"), b = CodexHome::rollout_path("b"),
                    c = CodexHome::rollout_path("c");
  for (const auto& [path, id] : {std::pair{a, "a"}, {b, "b"}, {c, "c"}}) {
    home_.write_rollout(path, {rollout::session_meta(id), rollout::user_message("hi")});
  }
  home_.write_session_index({{"a", "From the index"}});
  home_.add_thread("a", home_.path(a), "From the table", false);
  home_.add_thread("db-b", home_.path(b), "Table title", true);
  refresh();
  EXPECT_EQ(source(a)->title, "From the index");
  EXPECT_EQ(source(b)->thread, "db-b") << "the thread id comes from Codex's database";
  EXPECT_EQ(source(b)->title, "Table title");
  EXPECT_EQ(source(b)->archived, 1);
  EXPECT_EQ(source(c)->title, "c");
}

TEST_F(RefreshTest, ForkedThreadStoresItsParent) {
  // forked_session_meta gives parent t0 and cutoff 12; task_started sets the turn.
  home_.write_rollout(kFile, {rollout::forked_session_meta("t1", "t0", 12),
                              rollout::task_started("turn-9"), kThreeRecords[1]});
  refresh();
  auto row = source(kFile);
  EXPECT_EQ(row->parent, "t0");
  EXPECT_EQ(row->cutoff, 12);
  EXPECT_EQ(row->turn, "turn-9");
}

// Long lines are read in one piece across the read buffer's edges; tool output longer than its
// limit is cut to 200000 bytes and ends with kToolTruncationNotice.
TEST_F(RefreshTest, LongLinesAreReadWhole) {
  // Lines far beyond the read buffer, on both sides of its edges.
  std::string output(3 * 1000 * 1000, 'x');
  std::string answer(20000, 'y');
  home_.write_rollout(kFile, {rollout::session_meta("t1"), rollout::function_call_output(output),
                              rollout::assistant_message(answer), kThreeRecords[1]});
  RefreshStats stats = refresh();
  EXPECT_EQ(stats.malformed_lines, 0);
  auto stored = passages(kFile);
  ASSERT_EQ(stored.size(), 3u);
  // The 3,000,000-byte output is cut to its first 200000 bytes; the 20000-byte answer is kept
  // whole.
  EXPECT_EQ(stored[0].body, std::string(200000, 'x') + std::string(kToolTruncationNotice));
  EXPECT_EQ(stored[1].body, answer);
  EXPECT_EQ(stored[2].body, "where is the config");
}

// One file that cannot be opened undoes everything else the refresh did: the purge, the new file
// and the read-on all roll back.
TEST_F(RefreshTest, AFileThatCannotBeOpenedRollsEverythingBack) {
  const std::string gone = "sessions/z-gone.jsonl", fresh = "sessions/a-new.jsonl",
                    bad = "sessions/b-bad.jsonl";
  home_.write_rollout(gone, kThreeRecords);
  home_.write_rollout(bad, kThreeRecords);
  refresh();
  // Two passages each from gone and bad.
  ASSERT_EQ(count("SELECT count(*) FROM passages"), 4);

  home_.remove(gone);                           // would be purged
  home_.write_rollout(fresh, kThreeRecords);    // would be indexed first
  home_.append_lines(bad, {kThreeRecords[2]});  // must be read, and cannot be
  ASSERT_EQ(::chmod(home_.path(bad).c_str(), 0), 0);
  FileModesEnforced enforced;
  if (!enforced.active()) GTEST_SKIP() << "file modes cannot be enforced here";

  auto failed = refresh_index(*db_, home_.root());
  ASSERT_FALSE(failed.ok());
  // The error text is the system's, in the form the header describes.
  EXPECT_EQ(failed.error(), "Permission denied (os error 13)");
  EXPECT_TRUE(db_->is_autocommit());
  EXPECT_TRUE(source(gone));
  EXPECT_FALSE(source(fresh));
  EXPECT_EQ(passages(bad).size(), 2u);
  EXPECT_EQ(count("SELECT count(*) FROM passages"), 4);
  // The search table still matches the two files that held 'config' before the refresh.
  EXPECT_EQ(count("SELECT count(*) FROM search WHERE search MATCH 'config'"), 2);
}

// A stat failure on a file also rolls back everything else the refresh had done.
TEST_F(RefreshTest, AFileWhoseMetadataCannotBeReadRollsEverythingBack) {
  const std::string gone = "sessions/z-gone.jsonl", fresh = "sessions/a-new.jsonl",
                    hidden = "sessions/b/hidden.jsonl";
  home_.write_rollout(gone, kThreeRecords);
  home_.write_rollout(hidden, kThreeRecords);
  refresh();
  home_.remove(gone);
  home_.write_rollout(fresh, kThreeRecords);
  // The folder can be listed, but the file in it cannot be looked up.
  ASSERT_EQ(::chmod(home_.path("sessions/b").c_str(), 0444), 0);
  FileModesEnforced enforced;
  if (!enforced.active()) GTEST_SKIP() << "file modes cannot be enforced here";

  auto failed = refresh_index(*db_, home_.root());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Permission denied (os error 13)");
  EXPECT_TRUE(db_->is_autocommit());
  EXPECT_TRUE(source(gone));
  EXPECT_FALSE(source(fresh));
  EXPECT_EQ(passages(hidden).size(), 2u);
}

// A walk that fails never starts the transaction, so the index keeps kFile's two passages from the
// first home.
TEST_F(RefreshTest, DiscoveryErrorLeavesTheIndexAlone) {
  home_.write_rollout(kFile, kThreeRecords);
  refresh();
  CodexHome other;
  // A plain file named sessions makes the walk fail with ENOTDIR.
  other.write_bytes("sessions", "a file");
  auto failed = refresh_index(*db_, other.root());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Not a directory (os error 20)");
  EXPECT_EQ(count("SELECT count(*) FROM passages"), 2);
}

// Another process sharing the index, as a second connection to its file.
class OtherProcess {
 public:
  // Opens its own connection to the same index file, so its commits are seen by this test's
  // connection only through the database.
  explicit OtherProcess(const std::string& index) {
    auto db = common::Database::open(index);
    EXPECT_TRUE(db.ok()) << db.error();
    if (db.ok()) db_.emplace(std::move(*db));
  }
  void refresh(const std::string& codex_home) {
    ASSERT_TRUE(db_);
    auto stats = refresh_index(*db_, codex_home);
    EXPECT_TRUE(stats.ok()) << stats.error();
  }

 private:
  std::optional<common::Database> db_;
};

// std::filesystem::file_size returns an unsigned value; the cast matches the int64 columns.
int64_t file_size(const std::string& path) {
  return static_cast<int64_t>(std::filesystem::file_size(path));
}

// Codex appends, the other process reads that line on and commits, then Codex appends once more;
// this refresh sees rows newer than its walk, so it walks again under the lock and reads on from
// where the other process stopped.
TEST_F(RefreshTest, ARefreshThatWaitedReadsOnWhereAnotherProcessStopped) {
  home_.write_rollout(kFile, kThreeRecords);
  refresh();
  const auto before = passages(kFile);
  OtherProcess other(data_.sub("index.sqlite"));
  // While this refresh waits for the lock, Codex appends, the other process
  // reads the line on, and Codex appends once more.
  auto stats = refresh_index(*db_, home_.root(), {.before_lock = [&] {
    home_.append_lines(kFile, {rollout::user_message("first appended")});
    other.refresh(home_.root());
    home_.append_lines(kFile, {rollout::assistant_message("second appended")});
  }});
  ASSERT_TRUE(stats.ok()) << stats.error();
  EXPECT_EQ(stats->updated_files, 1);
  const auto now = passages(kFile);
  ASSERT_EQ(now.size(), 4u);
  EXPECT_EQ(now[3].body, "second appended");
  // Nothing was deleted and inserted again: the rows keep their ids.
  std::vector<int64_t> kept = ids(now);
  kept.resize(before.size());
  EXPECT_EQ(kept, ids(before));
  // Four passages with max(id) 4 in a fresh index means ids 1 to 4: no row was deleted and
  // inserted again.
  EXPECT_EQ(count("SELECT max(id) FROM passages"), 4);
  auto row = source(kFile);
  // The row holds the size from the walk done under the lock, which includes the second append.
  EXPECT_EQ(row->size, file_size(home_.path(kFile)));
  EXPECT_EQ(row->offset, row->size);
  EXPECT_EQ(refresh().updated_files, 0);
}

// The other process already read the appended line, so after the walk under the lock the file
// matches its row and this refresh leaves it alone.
TEST_F(RefreshTest, ARefreshThatWaitedForAnUnchangedFileLeavesItAlone) {
  home_.write_rollout(kFile, kThreeRecords);
  refresh();
  const auto before = passages(kFile);
  OtherProcess other(data_.sub("index.sqlite"));
  auto stats = refresh_index(*db_, home_.root(), {.before_lock = [&] {
    home_.append_lines(kFile, {rollout::user_message("appended")});
    other.refresh(home_.root());
  }});
  ASSERT_TRUE(stats.ok()) << stats.error();
  EXPECT_EQ(stats->updated_files, 0);
  const auto now = passages(kFile);
  ASSERT_EQ(now.size(), 3u);
  EXPECT_EQ(now[0].id, before[0].id);
  // No ids were spent: the three rows are the ones the other process left.
  EXPECT_EQ(count("SELECT max(id) FROM passages"), 3);
  EXPECT_EQ(source(kFile)->size, file_size(home_.path(kFile)));
}

// The walk done again under the lock hits a plain file where sessions was; this refresh rolls
// back, while the other process's commit stays.
TEST_F(RefreshTest, AWalkAgainUnderTheLockThatFailsRollsBack) {
  home_.write_rollout(kFile, kThreeRecords);
  refresh();
  OtherProcess other(data_.sub("index.sqlite"));
  auto stats = refresh_index(*db_, home_.root(), {.before_lock = [&] {
    home_.append_lines(kFile, {rollout::user_message("appended")});
    other.refresh(home_.root());
    home_.move("sessions", "elsewhere/sessions");
    home_.write_bytes("sessions", "a file");
  }});
  ASSERT_FALSE(stats.ok());
  EXPECT_EQ(stats.error(), "Not a directory (os error 20)");
  // Three passages and one row are what the other process committed, untouched by the failed
  // refresh.
  EXPECT_EQ(count("SELECT count(*) FROM passages"), 3);
  EXPECT_EQ(count("SELECT count(*) FROM sources"), 1);
}

// Bytes appended after the walk are not read: the file is read only up to the size the walk saw,
// so they wait for the next refresh.
TEST_F(RefreshTest, LinesAppendedAfterTheWalkWaitForTheNextRefresh) {
  home_.write_rollout(kFile, kThreeRecords);
  const int64_t walked = file_size(home_.path(kFile));
  auto stats = refresh_index(*db_, home_.root(), {.before_lock = [&] {
    home_.append_lines(kFile, {rollout::user_message("appended")});
  }});
  ASSERT_TRUE(stats.ok()) << stats.error();
  EXPECT_EQ(stats->passages, 2);
  auto row = source(kFile);
  // Both size and offset are the walked size, not the size after the append.
  EXPECT_EQ(row->size, walked);
  EXPECT_EQ(row->offset, walked);
  const auto first = passages(kFile);

  // The next refresh sees a larger size and reads on from the stored offset.
  EXPECT_EQ(refresh().updated_files, 1);
  const auto now = passages(kFile);
  ASSERT_EQ(now.size(), 3u);
  EXPECT_EQ(now[0].id, first[0].id);
  EXPECT_EQ(now[2].body, "appended");
  EXPECT_EQ(source(kFile)->offset, file_size(home_.path(kFile)));

  // Read on from a stored offset, the limit is the bytes between it and the
  // size the walk took.
  home_.append_lines(kFile, {rollout::assistant_message("read on")});
  const int64_t walked_again = file_size(home_.path(kFile));
  stats = refresh_index(*db_, home_.root(), {.before_lock = [&] {
    home_.append_lines(kFile, {rollout::user_message("after the walk")});
  }});
  ASSERT_TRUE(stats.ok()) << stats.error();
  // Two passages plus "appended" plus "read on"; "after the walk" waits for the next refresh.
  EXPECT_EQ(stats->passages, 4);
  EXPECT_EQ(passages(kFile).back().body, "read on");
  row = source(kFile);
  EXPECT_EQ(row->size, walked_again);
  EXPECT_EQ(row->offset, walked_again);
}

// A commit by another process while the folders are walked may leave rows
// newer than what the walk saw: the refresh then walks again under the lock.
TEST_F(RefreshTest, ACommitDuringTheWalkMakesTheRefreshWalkAgain) {
  home_.write_rollout(kFile, kThreeRecords);
  refresh();
  const auto before = passages(kFile);
  OtherProcess other(data_.sub("index.sqlite"));
  auto stats = refresh_index(*db_, home_.root(), {.after_walk = [&] {
    home_.append_lines(kFile, {rollout::user_message("appended")});
    other.refresh(home_.root());
  }});
  ASSERT_TRUE(stats.ok()) << stats.error();
  // On the second walk the file matches the row the other process wrote, so nothing is read.
  EXPECT_EQ(stats->updated_files, 0) << "the other process read the line already";
  const auto now = passages(kFile);
  ASSERT_EQ(now.size(), 3u);
  EXPECT_EQ(now[0].id, before[0].id);
  // Max id 3 shows that this refresh inserted nothing.
  EXPECT_EQ(count("SELECT max(id) FROM passages"), 3);
}

// The walk under the lock reads the titles and threads again too: a thread
// renamed or started while the refresh waited shows its title now.
TEST_F(RefreshTest, ARefreshThatWaitedReadsTheTitlesAgain) {
  const std::string started = CodexHome::rollout_path("t2");
  home_.write_session_index({{"t1", "Old title"}});
  home_.write_rollout(kFile, kThreeRecords);
  refresh();
  ASSERT_EQ(source(kFile)->title, "Old title");
  OtherProcess other(data_.sub("index.sqlite"));
  // The other process's refresh inside the hook makes this refresh see newer rows and walk again
  // under the lock.
  auto stats = refresh_index(*db_, home_.root(), {.before_lock = [&] {
    home_.write_session_index({{"t1", "Renamed while waiting"}, {"t2", "Started while waiting"}});
    home_.write_rollout(started, {rollout::session_meta("t2"), rollout::user_message("hello")});
    other.refresh(home_.root());
  }});
  ASSERT_TRUE(stats.ok()) << stats.error();
  EXPECT_EQ(source(kFile)->title, "Renamed while waiting");
  EXPECT_EQ(source(started)->title, "Started while waiting");
}

}  // namespace
}  // namespace rollbook::history
