// Tests of the title and thread maps read from session_index.jsonl and
// state_5.sqlite.
#include "rollbook/src/history/titles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/codex_home.h"

namespace rollbook::history {
namespace {

using test_support::CodexHome;
using namespace std::string_literals;

// Both maps read afresh, as current_thread_maps reads them.
ThreadMaps load_thread_maps(const std::string& codex_home) {
  ThreadMaps maps;
  // The index is read before the table on purpose: read_thread_table adds a row's title only for
  // an id the index left out, so reading the table first would let database titles win over index
  // names.
  read_session_index(codex_home, maps.titles);
  read_thread_table(codex_home, maps.titles, maps.threads);
  return maps;
}

// With neither file present, both readers add nothing, and thread_title_view falls back to the id
// itself.
TEST(ThreadTitles, NoSourcesGivesTheThreadId) {
  CodexHome home;
  ThreadMaps maps = load_thread_maps(home.root());
  EXPECT_TRUE(maps.titles.empty());
  EXPECT_TRUE(maps.threads.empty());
  EXPECT_EQ(thread_title_view(maps.titles, "t1"), "t1");
}

TEST(ThreadTitles, KeptMapsAreReadAgainWhenAFileChanges) {
  CodexHome home;
  const auto title_now = [&home] {
    return std::string(thread_title_view(current_thread_maps(home.root())->titles, "t1"));
  };
  const auto name = [&home](const char* title, int64_t seconds) {
    home.write_session_index({{"t1", title}});
    if (seconds > 0) home.set_mtime("session_index.jsonl", seconds);
  };
  // A fixed time far in the past makes the file older than kSettledSeconds, so the maps read from
  // it are kept in the cache.
  name("one", 1'600'000'000);
  EXPECT_EQ(title_now(), "one");
  // "two" has as many bytes as "one", and the time is set back to the same second, so the stamp
  // matches and the kept maps, still saying "one", are returned.
  name("two", 1'600'000'000);
  EXPECT_EQ(title_now(), "one") << "same size and time: the file is taken as unchanged";
  // One second later gives the file another stamp, so it is read again.
  name("two", 1'600'000'001);
  EXPECT_EQ(title_now(), "two");
  // state_5.sqlite goes from not found to found, which alone changes the stamps; its old time
  // keeps the new maps settled as well.
  home.add_thread("t1", home.path(CodexHome::rollout_path("t1")), "from state", false);
  home.set_mtime("state_5.sqlite", 1'600'000'000);
  EXPECT_EQ(current_thread_maps(home.root())->threads.size(), 1u) << "state_5.sqlite appeared";

  // A file written just now may change again within its time's tick, so
  // it is read every time.
  name("six", 0);
  // With 0 seconds set_mtime is skipped, so the file's time is now, within kSettledSeconds: the
  // maps are not kept, and "ten" is seen though it has the same size as "six".
  EXPECT_EQ(title_now(), "six");
  name("ten", 0);
  EXPECT_EQ(title_now(), "ten");
}

// The byte order mark stays in front of the first line, so only that line fails to parse; the
// invalid byte fails the UTF-8 check of the whole file, so no line is read.
TEST(ThreadTitles, SessionIndexLines) {
  const struct {
    const char* name;
    std::string contents;
    TitleMap expected;
  } cases[] = {
      {"last line wins, even empty",
       "{\"id\":\"a\",\"thread_name\":\"First\"}\n{\"id\":\"a\",\"thread_name\":\"\"}\n",
       {{"a", ""}}},
      {"CRLF and a last line without a feed",
       "{\"id\":\"a\",\"thread_name\":\"A\"}\r\n{\"id\":\"b\",\"thread_name\":\"B\"}",
       {{"a", "A"}, {"b", "B"}}},
      {"not JSON is skipped", "not json\n\n{\"id\":\"a\",\"thread_name\":\"A\"}\n", {{"a", "A"}}},
      {"an array names the empty id", "[1]\n", {{"", ""}}},
      {"other types read as empty",
       "{\"id\":5,\"thread_name\":[\"x\"]}\n{\"id\":\"c\"}\n",
       {{"", ""}, {"c", ""}}},
      {"byte order mark loses the first line",
       "\xEF\xBB\xBF{\"id\":\"a\",\"thread_name\":\"A\"}\n{\"id\":\"b\",\"thread_name\":\"B\"}\n",
       {{"b", "B"}}},
      {"one invalid byte drops the whole file", "{\"id\":\"a\",\"thread_name\":\"A\"}\n\xFF\n", {}},
      {"text after a NUL makes the line no JSON",
       "{\"id\":\"a\",\"thread_name\":\"A\"}\n"
       "{\"id\":\"a\",\"thread_name\":\"Replaced\"}\0junk\n"
       "{\"id\":\"b\",\"thread_name\":\"B\"}\0\n"
       "{\"id\":\"c\",\"thread_name\":\"C\"}\n"s,
       {{"a", "A"}, {"c", "C"}}},
  };
  // Each case gets a fresh home, so no file from an earlier case is read.
  for (const auto& c : cases) {
    CodexHome home;
    home.write_bytes("session_index.jsonl", c.contents);
    TitleMap titles;
    read_session_index(home.root(), titles);
    EXPECT_EQ(titles, c.expected) << c.name;
  }
}

TEST(ThreadTitles, ThreadTableRows) {
  CodexHome home;
  // The Windows path is stored with backslashes, and source_key turns them into slashes for the
  // thread map's key.
  home.add_thread("t1", "C:\\Users\\u\\.codex\\sessions\\a.jsonl", "Row title", false);
  home.add_thread("t2", "/h/.codex/archived_sessions/b.jsonl", "Archived", true);
  // Same id again: the title map keeps the first row's title. Same path
  // again: the thread map keeps the later row.
  home.run_state_sql(
      "INSERT INTO threads(id,rollout_path,title,archived) VALUES('t1b','/x/dup.jsonl','X',0);"
      "INSERT INTO threads(id,rollout_path,title,archived) VALUES('t3','/x/dup.jsonl','Y',1);");
  home.run_state_sql(
      "INSERT INTO threads(id,rollout_path,title,archived) VALUES('n1','/x/n1.jsonl',NULL,0);");
  // Read first, the index name of t2 fills its title, and the row's "Archived" title is then not
  // added.
  home.write_session_index({{"t2", "Named in the index"}});

  ThreadMaps maps = load_thread_maps(home.root());
  EXPECT_EQ(
      maps.titles,
      (TitleMap{{"t1", "Row title"}, {"t2", "Named in the index"}, {"t1b", "X"}, {"t3", "Y"}}));
  ASSERT_EQ(maps.threads.size(), 3u);
  const ThreadInfo& windows = maps.threads.at("C:/Users/u/.codex/sessions/a.jsonl");
  EXPECT_EQ(windows.id, "t1");
  EXPECT_FALSE(windows.archived);
  EXPECT_TRUE(maps.threads.at("/h/.codex/archived_sessions/b.jsonl").archived);
  EXPECT_EQ(maps.threads.at("/x/dup.jsonl").id, "t3");
  // The row with a NULL title is skipped whole: it gives neither a title nor a thread entry.
  EXPECT_FALSE(maps.threads.contains("/x/n1.jsonl"));
}

TEST(ThreadTitles, RowsOfOtherTypesAreSkipped) {
  CodexHome home;
  // Columns without a declared type keep every value as it was given.
  home.run_state_sql(
      "CREATE TABLE threads(id,rollout_path,title,archived);"
      "INSERT INTO threads VALUES('ok','/x/ok.jsonl','T',0);"
      "INSERT INTO threads VALUES('n1','/x/n1.jsonl','T','1');"
      "INSERT INTO threads VALUES('n2','/x/n2.jsonl','T',1.0);"
      "INSERT INTO threads VALUES('n3','/x/n3.jsonl',7,0);"
      "INSERT INTO threads VALUES('n4',x'2f782e6a736f6e6c','T',0);"
      "INSERT INTO threads VALUES(NULL,'/x/n5.jsonl','T',0);"
      "INSERT INTO threads VALUES('n6',CAST(x'2fff' AS TEXT),'T',0);");
  // Only the 'ok' row has text in the three text columns and an integer flag; a text flag, a real
  // flag, an integer title, a blob path, a NULL id and a text path of invalid UTF-8 each make a
  // column read fail, and the row is skipped.
  ThreadMaps maps = load_thread_maps(home.root());
  EXPECT_EQ(maps.titles, (TitleMap{{"ok", "T"}}));
  ASSERT_EQ(maps.threads.size(), 1u);
  EXPECT_EQ(maps.threads.at("/x/ok.jsonl").id, "ok");
}

TEST(ThreadTitles, UnusableDatabasesAreSkipped) {
  const struct {
    const char* name;
    const char* contents;  // null: a database without a threads table
  } cases[] = {
      {"not a database", "this is not sqlite"},
      {"no threads table", nullptr},
  };
  for (const auto& c : cases) {
    CodexHome home;
    if (c.contents) {
      home.write_bytes("state_5.sqlite", c.contents);
    } else {
      home.run_state_sql("CREATE TABLE other(id TEXT);");
    }
    home.write_session_index({{"a", "A"}});
    ThreadMaps maps;
    read_session_index(home.root(), maps.titles);
    // False comes from the failed open or prepare; the titles from the index stay as they were,
    // and threads stays empty.
    EXPECT_FALSE(read_thread_table(home.root(), maps.titles, maps.threads)) << c.name;
    EXPECT_EQ(maps.titles, (TitleMap{{"a", "A"}})) << c.name;
    EXPECT_TRUE(maps.threads.empty()) << c.name;
  }
}

TEST(ThreadTitles, StateDatabaseIsNotWritten) {
  CodexHome home;
  home.add_thread("t1", "/x/a.jsonl", "T", false);
  // Size and nanosecond modification time are compared before and after the read to show that the
  // read-only open leaves the file's stamp as it was.
  struct stat before {};
  ASSERT_EQ(::stat(home.path("state_5.sqlite").c_str(), &before), 0);
  ThreadMaps maps;
  EXPECT_TRUE(read_thread_table(home.root(), maps.titles, maps.threads));
  EXPECT_EQ(maps.threads.size(), 1u);
  struct stat after {};
  ASSERT_EQ(::stat(home.path("state_5.sqlite").c_str(), &after), 0);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
}

}  // namespace
}  // namespace rollbook::history
