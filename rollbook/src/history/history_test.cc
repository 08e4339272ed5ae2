// Tests of the history command: the choice of command, Codex home, opening
// and migrating the index, the poisoned lock, and which commands refresh.
#include "rollbook/src/history/history.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "common/platform/platform.h"
#include "rollbook/src/history/codex_home.h"
#include "rollbook/src/history/command_choice.h"
#include "rollbook/src/history/history_lock.h"
#include "rollbook/src/history/index_db.h"
#include "rollbook/src/history/texts.h"
#include "tests/support/codex_home.h"
#include "tests/support/write_lock.h"

namespace rollbook::history {
namespace {

namespace rollout = test_support::rollout;
using common::JsonValue;
using test_support::CodexHome;
using test_support::TempDir;

// Sets (or with nullopt unsets) environment variables for one test and puts
// the old values back afterwards.
class ScopedEnv {
 public:
  // Each variable's old value is saved before it is changed, so the destructor can put back the
  // state from before the test, including "was unset".
  ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> changes) {
    for (const auto& [name, value] : changes) {
      // getenv's pointer is copied into a std::string at once, since a later setenv may overwrite
      // or free the text it points to.
      const char* old = ::getenv(name);
      saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
      set(name, value);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) set(name.c_str(), value);
  }

 private:
  // nullopt unsets the variable rather than setting it to an empty string; ResolveCodexHome treats
  // those two as different cases.
  static void set(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

bool exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Opens a connection of its own on each call, so it sees only what earlier commands committed, and
// reads column 0 of the first row; the connection closes on return.
int64_t query_int(const std::string& index, const std::string& sql) {
  auto db = common::Database::open(index);
  EXPECT_TRUE(db.ok());
  auto query = db->prepare(sql);
  EXPECT_TRUE(query.ok()) << sql;
  EXPECT_TRUE(query->step_row().ok()) << sql;
  return *query->column_int64(0);
}

// The cases trace the priority: "pins" wins only when it is boolean true; "pin" needs a string
// (empty gives kInvalidReference) and becomes kUnpin only with boolean true "remove"; "status"
// needs boolean true; "read" takes any string, even empty; anything else is kSearch.
TEST(ChooseCommand, FirstMatchingKeyWins) {
  // One character past the longest reference accepted: 200 characters give kPin and 201 give
  // kInvalidReference.
  const std::string long_ref(201, 'r');
  const struct {
    const char* command;
    CommandChoice choice;
  } cases[] = {
      {"null", CommandChoice::kSearch},
      {"{}", CommandChoice::kSearch},
      {R"({"pins":true,"status":true})", CommandChoice::kPins},
      {R"({"pins":"true"})", CommandChoice::kSearch},
      {R"({"pins":true,"pin":"a:1"})", CommandChoice::kPins},
      {R"({"pin":"a:1","status":true})", CommandChoice::kPin},
      {R"({"pin":"a:1","remove":true})", CommandChoice::kUnpin},
      {R"({"pin":"a:1","remove":"true"})", CommandChoice::kPin},
      {R"({"pin":"","status":true})", CommandChoice::kInvalidReference},
      {R"({"pin":5,"status":true})", CommandChoice::kStatus},
      {R"({"status":true,"read":"a:1"})", CommandChoice::kStatus},
      {R"({"status":1,"read":"a:1"})", CommandChoice::kRead},
      {R"({"read":"","search":"words"})", CommandChoice::kRead},
      {R"({"read":5,"search":"words"})", CommandChoice::kSearch},
  };
  for (const auto& c : cases) {
    auto command = common::parse_json(c.command);
    ASSERT_TRUE(command.ok()) << c.command;
    EXPECT_EQ(choose_command(*command), c.choice) << c.command;
  }
  EXPECT_EQ(choose_command({{"pin", std::string(200, 'r')}}), CommandChoice::kPin);
  EXPECT_EQ(choose_command({{"pin", long_ref}}), CommandChoice::kInvalidReference);
}

// Order shown by the cases: CODEX_HOME when set, even to ""; otherwise USERPROFILE plus "/.codex",
// where an empty USERPROFILE gives ".codex" without trying HOME; then HOME, with its trailing
// slash not doubled; with none of them, a relative ".codex".
TEST(ResolveCodexHome, EnvironmentOrder) {
  const struct {
    std::optional<std::string> codex_home, userprofile, home;
    std::string expected;
  } cases[] = {
      {"/c/home", "/u", "/h", "/c/home"},
      {"", "/u", "/h", ""},
      {std::nullopt, "/u", "/h", "/u/.codex"},
      {std::nullopt, "", "/h", ".codex"},
      {std::nullopt, std::nullopt, "/h/", "/h/.codex"},
      {std::nullopt, std::nullopt, std::nullopt, ".codex"},
  };
  for (const auto& c : cases) {
    // Built inside the loop, so each case's variables are restored before the next case sets its
    // own.
    ScopedEnv env({{"CODEX_HOME", c.codex_home}, {"USERPROFILE", c.userprofile}, {"HOME", c.home}});
    EXPECT_EQ(resolve_codex_home(), c.expected);
  }
}

// Uses a HistoryLock of its own, so a test that poisons it leaves the process-wide lock behind
// history_command untouched.
class RunHistoryCommandTest : public ::testing::Test {
 protected:
  std::string index() const { return data_.sub("data/history/index.sqlite"); }

  common::Result<JsonValue> run(const JsonValue& command, const CommandRunner& runner) {
    return run_history_command(lock_, data_.path(), command, runner);
  }

  static common::Result<JsonValue> answer(common::Database&, const std::string&, const JsonValue&) {
    return JsonValue{{"ok", true}};
  }

  TempDir data_;
  HistoryLock lock_;
};

// A non-null, non-object command must be refused before the lock is taken or any folder is made;
// that "data" does not exist afterwards proves nothing was touched.
TEST_F(RunHistoryCommandTest, CommandCheckComesFirst) {
  for (const char* text : {"true", "5", "\"search\"", "[]"}) {
    auto result = run(*common::parse_json(text), answer);
    ASSERT_FALSE(result.ok()) << text;
    EXPECT_EQ(result.error(), kBadCommandText) << text;
  }
  EXPECT_FALSE(exists(data_.sub("data"))) << "no file is touched";
}

// The runner records, from inside the open index, the Codex home it was given and the connection's
// busy timeout; the checks that follow cover the schema version, WAL mode and the eight objects
// kIndexSchemaSql creates.
TEST_F(RunHistoryCommandTest, NewDataHomeGetsTheWholeSchema) {
  ScopedEnv env({{"CODEX_HOME", "/somewhere/codex"}});
  std::string seen_home;
  int64_t busy_timeout = 0;
  auto result = run(nullptr,
                    [&](common::Database& db, const std::string& codex_home,
                        const JsonValue&) -> common::Result<JsonValue> {
                      seen_home = codex_home;
                      auto pragma = db.prepare("PRAGMA busy_timeout");
                      EXPECT_TRUE(pragma->step_row().ok());
                      busy_timeout = *pragma->column_int64(0);
                      return JsonValue("done");
                    });
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, "done");
  EXPECT_EQ(seen_home, "/somewhere/codex");
  EXPECT_EQ(busy_timeout, 30000);
  EXPECT_EQ(query_int(index(), "PRAGMA user_version"), 3);
  auto db = common::Database::open(index());
  auto mode = db->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode->step_row().ok());
  EXPECT_EQ(*mode->column_text(0), "wal");
  // Three tables, two indexes, the fts5 table and the two search triggers; the companion objects
  // are not counted.
  EXPECT_EQ(query_int(index(),
                      "SELECT count(*) FROM sqlite_schema WHERE name IN ('sources','passages',"
                      "'pins','passage_source','passage_thread','search','passage_ai',"
                      "'passage_ad')"),
            8);
  struct stat folder {};
  ASSERT_EQ(::stat(data_.sub("data/history").c_str(), &folder), 0);
  // Only the permission bits are compared: the folder must be open to its owner alone.
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
}

// Processes started together on a new data home: one has reset the index
// and holds its write lock to switch it to WAL when the next comes to make
// the same switch. That one waits for it instead of failing.
TEST_F(RunHistoryCommandTest, TheSwitchToWalWaitsForAnotherProcess) {
  // The reset batch alone leaves user_version at the current version but the journal mode at
  // "delete", so reset_other_version does nothing and the run's own switch_to_wal has to wait for
  // the held lock.
  ASSERT_TRUE(common::create_directories(data_.sub("data/history")).ok());
  {
    auto db = common::Database::open(index());
    ASSERT_TRUE(db.ok()) << db.error();
    ASSERT_TRUE(db->execute_batch(kIndexResetSql).ok());
  }
  ASSERT_EQ(test_support::journal_mode(index()), "delete");
  test_support::HeldWriteLock other(index(), std::chrono::milliseconds(150));
  auto result = run(nullptr, answer);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(test_support::journal_mode(index()), "wal");
}

TEST_F(RunHistoryCommandTest, OtherVersionsAreResetKeepingPins) {
  ASSERT_TRUE(run(nullptr, answer).ok());
  {
    auto db = common::Database::open(index());
    // The passage insert fires passage_ai, so "hello" is searchable before the version is set back
    // to 2.
    ASSERT_TRUE(
        db->execute_batch("INSERT INTO pins VALUES('abc:1','T','2025',1);"
                          "INSERT INTO sources VALUES('/p',1,'m',1,1,'t','',0,'t',0,'c','');"
                          "INSERT INTO passages(ref,path,body) VALUES('abc:1','/p','hello');"
                          "PRAGMA user_version=2;")
            .ok());
  }
  ASSERT_TRUE(run(nullptr, answer).ok());
  EXPECT_EQ(query_int(index(), "PRAGMA user_version"), 3);
  EXPECT_EQ(query_int(index(), "SELECT count(*) FROM pins"), 1);
  EXPECT_EQ(query_int(index(), "SELECT count(*) FROM sources"), 0);
  EXPECT_EQ(query_int(index(), "SELECT count(*) FROM passages"), 0);
  // An empty MATCH shows the search table was dropped and made again, not just left without its
  // passages.
  EXPECT_EQ(query_int(index(), "SELECT count(*) FROM search WHERE search MATCH 'hello'"), 0);
}

TEST_F(RunHistoryCommandTest, AnotherVersionIsResetOnlyOnItsNextOpen) {
  ASSERT_TRUE(run(nullptr, answer).ok());
  const auto add_source = [this](const char* path) {
    auto db = common::Database::open(index());
    ASSERT_TRUE(db.ok()) << db.error();
    ASSERT_TRUE(db->execute_batch(std::string("INSERT INTO sources VALUES('") + path +
                                  "',1,'m',1,1,'t','',0,'t',0,'c','');")
                    .ok());
  };
  add_source("/kept");
  // At the current version nothing is reset, so the source added by hand survives.
  ASSERT_TRUE(run(nullptr, answer).ok());
  EXPECT_EQ(query_int(index(), "SELECT count(*) FROM sources"), 1);  // same version: kept

  {
    auto db = common::Database::open(index());
    // Any version other than the current one counts as another version, newer as well as older.
    ASSERT_TRUE(db->execute_batch("PRAGMA user_version=4;").ok());
  }
  ASSERT_TRUE(run(nullptr, answer).ok());
  EXPECT_EQ(query_int(index(), "SELECT count(*) FROM sources"), 0);
  add_source("/after-reset");
  // Two runs after the reset show it is not repeated: the reset set the version back to 3.
  ASSERT_TRUE(run(nullptr, answer).ok());
  ASSERT_TRUE(run(nullptr, answer).ok());
  EXPECT_EQ(query_int(index(), "SELECT count(*) FROM sources"), 1);
  EXPECT_EQ(query_int(index(), "PRAGMA user_version"), 3);
}

// Failures before `run` come back as the error text; they are not thrown, so the lock stays
// unpoisoned.
TEST_F(RunHistoryCommandTest, FailuresAreReturnedAsText) {
  // A file where the data folder should be.
  test_support::write_file(data_.sub("data"), "in the way");
  auto result = run(nullptr, answer);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Not a directory (os error 20)");

  TempDir other;
  // A file that is not SQLite where the index belongs, in a second data home, so the same lock
  // serves both checks.
  test_support::write_file(other.sub("data/history/index.sqlite"), std::string(4096, 'x'));
  auto not_db = run_history_command(lock_, other.path(), nullptr, answer);
  ASSERT_FALSE(not_db.ok());
  EXPECT_EQ(not_db.error(), "file is not a database");
  EXPECT_FALSE(lock_.poisoned());
}

TEST_F(RunHistoryCommandTest, AnExceptionPoisonsTheLockAfterClosingTheIndex) {
  bool wal_while_open = false;
  auto thrown = run(
      nullptr,
      [&](common::Database&, const std::string&, const JsonValue&) -> common::Result<JsonValue> {
        // Checked while the index is open, to tell the later missing -wal file apart from a log
        // that was never made.
        wal_while_open = exists(index() + "-wal");
        throw std::runtime_error("boom inside");
      });
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.error(), "boom inside");
  EXPECT_TRUE(lock_.poisoned());
  EXPECT_TRUE(wal_while_open);
  // The last connection to close removes the write-ahead log.
  EXPECT_FALSE(exists(index() + "-wal")) << "the index was left open";

  // Once poisoned, every later command fails before the runner is called, as `ran` shows.
  bool ran = false;
  auto later = run(
      nullptr,
      [&](common::Database&, const std::string&, const JsonValue&) -> common::Result<JsonValue> {
        ran = true;
        return JsonValue();
      });
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error(), kPoisonedLockText);
  EXPECT_FALSE(ran);
  // The command check still comes before the lock.
  auto bad = run(JsonValue::array(), answer);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), kBadCommandText);
}

// history_command itself, over a real Codex home.
class HistoryCommandTest : public ::testing::Test {
 protected:
  // env_ is declared after home_, so members are built in that order and home_.root() exists
  // before CODEX_HOME is pointed at it.
  HistoryCommandTest() : env_({{"CODEX_HOME", home_.root()}}) {
    home_.write_rollout(CodexHome::rollout_path("t1"),
                        {rollout::session_meta("t1"), rollout::user_message("hello index")});
  }

  common::Result<JsonValue> command(const char* text) {
    auto parsed = common::parse_json(text);
    EXPECT_TRUE(parsed.ok()) << text;
    return history_command(data_.path(), *parsed);
  }
  int64_t indexed_files() {
    return query_int(data_.sub("data/history/index.sqlite"), "SELECT count(*) FROM sources");
  }

  CodexHome home_;
  TempDir data_;
  ScopedEnv env_;
};

// A refresh would add the one rollout to sources, so a count of 0 after both commands shows
// neither refreshed.
TEST_F(HistoryCommandTest, PinCommandsDoNotRefresh) {
  auto pins = command(R"({"pins":true,"status":true})");
  ASSERT_TRUE(pins.ok()) << pins.error();
  EXPECT_TRUE(pins->contains("pins"));
  auto invalid = command(R"({"pin":"","status":true})");
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error(), "Invalid passage reference");
  EXPECT_EQ(indexed_files(), 0);
}

TEST_F(HistoryCommandTest, StatusReadAndSearchRefreshFirst) {
  const struct {
    const char* command;
    const char* key;  // a key the command's result holds
  } cases[] = {
      {R"({"pin":5,"status":true})", "threads"},
      {"null", "results"},
      {R"({"search":"hello"})", "results"},
  };
  // Each case gets a fresh data home, so its stats describe a first refresh: one file, one
  // passage, one updated file.
  for (const auto& c : cases) {
    TempDir fresh;
    auto result = history_command(fresh.path(), *common::parse_json(c.command));
    ASSERT_TRUE(result.ok()) << c.command << ": " << result.error();
    EXPECT_TRUE(result->contains(c.key)) << c.command;
    EXPECT_EQ(
        (*result)["stats"],
        (JsonValue{{"files", 1}, {"malformedLines", 0}, {"passages", 1}, {"updatedFiles", 1}}))
        << c.command;
  }
  (void)command(R"({"read":"","search":"hello"})");
  EXPECT_EQ(indexed_files(), 1) << "read refreshed before answering";
}

// A file where "sessions" should be makes the refresh fail for status. The pins command after it
// still succeeds, because a returned refresh error does not poison the lock and pins never
// refresh.
TEST_F(HistoryCommandTest, ARefreshFailureFailsTheCommandButNotThePins) {
  CodexHome broken;
  broken.write_bytes("sessions", "a file");
  ScopedEnv env({{"CODEX_HOME", broken.root()}});
  auto status = command(R"({"status":true})");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "Not a directory (os error 20)");
  auto pins = command(R"({"pins":true})");
  ASSERT_TRUE(pins.ok()) << pins.error();
}

}  // namespace
}  // namespace rollbook::history
