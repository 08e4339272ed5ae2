// The search's results against the plain ranking statement it replaces: on a
// generated Codex home, every page of many queries must hold exactly the
// rows, order, copy counts and next offsets that the plain statement, read
// from its first row and grouped by fingerprint, gives.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/sqlite/sqlite.h"
#include "rollbook/src/history/commands.h"
#include "rollbook/src/history/index_db.h"
#include "rollbook/src/history/refresh.h"
#include "rollbook/src/history/search_internal.h"
#include "rollbook/src/history/search_text.h"
#include "tests/support/codex_home.h"
#include "tests/support/test_index.h"

namespace rollbook::history {
namespace {

using common::JsonValue;
using test_support::CodexHome;
using testing::json;
using testing::numbered;
using testing::sample_stats;
namespace rollout = test_support::rollout;

// The ranking statements as they were first written: every match (or every
// passage) is read with its body and sorted whole.
constexpr std::string_view kPlainSearch =
    "SELECT p.ref,p.fingerprint FROM search JOIN passages p ON p.id=search.rowid JOIN sources s ON "
    "s.path=p.path WHERE search MATCH ?2 AND (?1='' OR p.thread=?1) AND (?3='' OR p.kind=?3)";
constexpr std::string_view kPlainSearchOrder =
    " ORDER BY CASE WHEN p.body LIKE '%# AGENTS.md instructions%' THEN 1 ELSE 0 END,"
    "bm25(search),CASE p.kind WHEN 'assistant' THEN 0 WHEN 'user' THEN 1 WHEN 'agent' "
    "THEN 2 WHEN 'commentary' THEN 3 ELSE 4 END,p.stamp DESC";
constexpr std::string_view kPlainRecent =
    "SELECT p.ref,p.fingerprint FROM passages p JOIN sources s ON s.path=p.path WHERE (?1='' OR "
    "p.thread=?1) AND (?2='' OR p.kind=?2)";
constexpr std::string_view kPlainRecentOrder = " ORDER BY p.stamp DESC,p.id DESC";

struct PlainRow {
  std::string ref;
  std::string fingerprint;
};

std::vector<PlainRow> plain_rows(common::Database& db, const std::string& query,
                                 const std::string& thread, const std::string& kind, bool any,
                                 bool tools) {
  std::string sql(query.empty() ? kPlainRecent : kPlainSearch);
  if (!tools) sql += " AND p.kind!='tool'";
  sql += query.empty() ? kPlainRecentOrder : kPlainSearchOrder;
  auto statement = db.prepare(sql);
  EXPECT_TRUE(statement.ok()) << statement.error();
  EXPECT_TRUE(statement->bind_text(1, thread).ok());
  if (query.empty()) {
    EXPECT_TRUE(statement->bind_text(2, kind).ok());
  } else {
    EXPECT_TRUE(statement->bind_text(2, match_expression(query, any)).ok());
    EXPECT_TRUE(statement->bind_text(3, kind).ok());
  }
  std::vector<PlainRow> rows;
  while (*statement->step())
    rows.push_back({*statement->column_text(0), *statement->column_text(1)});
  return rows;
}

// One page of `rows` grouped by fingerprint, as the search pages them.
struct PlainPage {
  std::vector<std::string> refs;
  uint64_t copies = 0;
  bool more = false;
};

PlainPage plain_page(const std::vector<PlainRow>& rows, uint64_t offset, uint64_t limit) {
  PlainPage page;
  std::unordered_set<std::string> seen;
  uint64_t skipped = 0;
  for (const PlainRow& row : rows) {
    if (!seen.insert(row.fingerprint).second) {
      ++page.copies;
      continue;
    }
    if (skipped < offset) {
      ++skipped;
    } else if (page.refs.size() == limit) {
      page.more = true;
      break;
    } else {
      page.refs.push_back(row.ref);
    }
  }
  return page;
}

// A deterministic Codex home: words drawn with a skewed distribution, so
// that some are in most passages and some in few; repeated texts (copies
// with equal fingerprints and equal scores), runs of equal stamps, every
// kind, the AGENTS.md phrase in several cases, and forked threads.
class GeneratedHome {
 public:
  explicit GeneratedHome(CodexHome& home) : home_(home) {
    for (int file = 0; file < 24; ++file) write_file(file);
  }

 private:
  uint32_t next() {
    state_ = state_ * 1664525u + 1013904223u;
    return state_ >> 8;
  }
  // Word i is drawn with a weight of about 1/(i+1).
  std::string word() {
    const uint32_t roll = next() % 4096;
    uint32_t i = 0;
    while (i < 40 && roll < 4096u / (i + 2)) ++i;
    return numbered("w", static_cast<int64_t>(40 - i));
  }
  std::string text(int words) {
    std::string out;
    for (int i = 0; i < words; ++i) out += (i ? " " : "") + word();
    return out;
  }
  std::string stamp() {
    if (next() % 3 != 0) ++second_;
    return "2025-04-01T10:" + numbered("", 10 + second_ / 60) + ":" +
           numbered("", 10 + second_ % 50) + ".000Z";
  }
  std::string body() {
    switch (next() % 12) {
      case 0:
        return "# AGENTS.md instructions for /repo\n" + text(6);
      case 1:
        return "see # agents.MD INSTRUCTIONS " + text(3);
      case 2:
        return "w1 w2";  // the same text again and again
      case 3:
        return text(2);
      default:
        return text(3 + static_cast<int>(next() % 20));
    }
  }

  void write_file(int file) {
    const std::string thread = numbered("thread-", file);
    std::vector<std::string> lines;
    if (file % 6 == 5) {
      lines.push_back(rollout::forked_session_meta(thread, numbered("thread-", file - 1), 6));
    } else {
      lines.push_back(rollout::session_meta(thread));
    }
    for (int turn = 0; turn < 6; ++turn) {
      lines.push_back(rollout::turn_context(numbered("turn-", file * 10 + turn), stamp()));
      lines.push_back(rollout::user_message(body(), stamp()));
      lines.push_back(rollout::function_call("shell", "{}", stamp()));
      lines.push_back(rollout::function_call_output(body(), stamp()));
      lines.push_back(rollout::assistant_message(body(), stamp(), "commentary"));
      lines.push_back(rollout::assistant_message(body(), stamp()));
    }
    home_.write_rollout(CodexHome::rollout_path(thread), lines);
  }

  CodexHome& home_;
  uint32_t state_ = 12345;
  int second_ = 0;
};

TEST(SearchOrderTest, EveryPageMatchesThePlainStatement) {
  CodexHome home;
  GeneratedHome generated(home);
  // A file, so that searches can rank id ranges on connections of their own.
  auto db = common::Database::open(home.root() + "/index.sqlite");
  ASSERT_TRUE(db.ok()) << db.error();
  ASSERT_TRUE(db->execute_batch(kIndexResetSql).ok());
  ASSERT_TRUE(db->execute_batch(kIndexSchemaSql).ok());
  ASSERT_TRUE(ensure_index_companions(*db).ok());
  auto stats = refresh_index(*db, home.root());
  ASSERT_TRUE(stats.ok()) << stats.error();
  ASSERT_GT(stats->passages, 500);
  // A passage whose file lost its sources row is never a result.
  ASSERT_TRUE(db->execute_batch("DELETE FROM sources WHERE thread='thread-3'").ok());
  // Nor is one whose path is empty, which names no sources row either.
  ASSERT_TRUE(db->execute_batch("UPDATE passages SET path='' WHERE id<=20 OR id%53=0").ok());

  struct Case {
    std::string query;
    std::string thread = "";
    std::string kind = "";
    bool any = false;
    bool tools = false;
  };
  const std::vector<Case> cases = {
      {"w40"},
      {"w40", "", "", false, true},
      {"w39"},
      {"w1"},
      {"w1 w2"},
      {"w1 w2", "", "", true, true},
      {"w40 w3", "", "", true},
      {"w12"},
      {"instructions", "", "", false, true},
      {"agents.md"},
      {"w40", "thread-4"},
      {"w40", "", "commentary"},
      {"w40", "", "tool", false, true},
      {"w2", "", "user"},
      {"nowhere"},
      {""},
      {"", "", "", false, true},
      {"", "thread-5"},
      {"", "", "assistant"},
  };
  for (const Case& c : cases) {
    const std::vector<PlainRow> rows = plain_rows(*db, c.query, c.thread, c.kind, c.any, c.tools);
    for (unsigned parts : {1u, 3u}) {
      for (uint64_t limit : {uint64_t{1}, uint64_t{7}, uint64_t{30}}) {
        for (uint64_t offset = 0;; offset += limit) {
          SCOPED_TRACE("query '" + c.query + "' thread '" + c.thread + "' kind '" + c.kind +
                       "' any " + std::to_string(c.any) + " tools " + std::to_string(c.tools) +
                       " parts " + std::to_string(parts) + " limit " + std::to_string(limit) +
                       " offset " + std::to_string(offset));
          JsonValue command = {{"search", c.query}, {"thread", c.thread}, {"kind", c.kind},
                               {"any", c.any},      {"tools", c.tools},   {"limit", limit},
                               {"offset", offset}};
          auto page = search_passages(*db, command, sample_stats(), RankingSplit{parts, 1});
          ASSERT_TRUE(page.ok()) << page.error();
          const PlainPage expected = plain_page(rows, offset, limit);
          std::vector<std::string> got;
          for (const JsonValue& hit : (*page)["results"])
            got.push_back(hit["ref"].get<std::string>());
          ASSERT_EQ(got, expected.refs);
          ASSERT_EQ((*page)["groupedCopies"], expected.copies);
          ASSERT_EQ((*page)["nextOffset"],
                    expected.more ? JsonValue(offset + limit) : JsonValue(nullptr));
          // Pages of one hit are followed only so far; larger pages to the end.
          if (!expected.more || (limit == 1 && offset >= 60)) break;
        }
      }
    }
  }
}

// Rows that one id range held back rank before rows that another gave: the
// first range is all strong matches (many copies, then distinct ones), the
// second weaker ones, so a page that walks past the first window must rank
// the first range again rather than go on with the second's rows.
TEST(SearchOrderTest, ARangeCutShortIsRankedAgain) {
  CodexHome home;
  testing::TestIndex index(home.root() + "/index.sqlite");
  int64_t ordinal = 0;
  auto add = [&](const std::string& body) {
    ++ordinal;
    index.add_passage(
        {.ref = numbered("r", ordinal), .thread = "t", .ordinal = ordinal, .body = body});
  };
  for (int i = 0; i < 100; ++i) add("dup");
  for (int i = 0; i < 20; ++i) add(numbered("dup x", i));
  for (int i = 0; i < 120; ++i) add(numbered("dup y", i) + " y y y");

  const JsonValue command = {{"search", "dup"}, {"limit", 10}};
  auto split = search_passages(index.db(), command, sample_stats(), RankingSplit{2, 1});
  ASSERT_TRUE(split.ok()) << split.error();
  auto whole = search_passages(index.db(), command, sample_stats(), RankingSplit{1, 1});
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_EQ((*split)["results"], (*whole)["results"]);
  EXPECT_EQ((*split)["groupedCopies"], 99);
  EXPECT_EQ((*split)["results"][1]["text"], "dup x0");
}

}  // namespace
}  // namespace rollbook::history
