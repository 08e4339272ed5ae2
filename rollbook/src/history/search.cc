// The search command: ranked full-text matches, or the most recent passages
// for an empty search text, grouped by fingerprint and paged.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/text/text.h"
#include "rollbook/src/history/commands.h"
#include "rollbook/src/history/index_db.h"
#include "rollbook/src/history/limits.h"
#include "rollbook/src/history/search_text.h"

namespace rollbook::history {
namespace {

using common::Database;
using common::JsonValue;
using common::Result;
using common::Statement;

constexpr std::array<std::string_view, 5> kKinds = {"user", "tool", "agent", "assistant",
                                                    "commentary"};

// The command's keys after their defaults and bounds. Views point into the
// command object, which outlives the search, or at "" (never at null: a
// null view would bind as SQL NULL, and NULL='' matches no row).
struct SearchOptions {
  std::string_view query = "";   // trimmed
  std::string_view thread = "";  // "" for every thread
  std::string_view kind = "";    // "" for no kind filter
  bool any = false;
  bool tools = false;
  uint64_t limit = kSearchDefaultLimit;
  uint64_t offset = 0;
};

// The string member `key` of `command` in place, or "" when it is missing
// or no string.
std::string_view member_text_view(const JsonValue& command, std::string_view key) {
  const std::string* value = common::json_as_string(common::json_member(command, key));
  return value ? std::string_view(*value) : std::string_view("");
}

SearchOptions read_options(const JsonValue& command) {
  SearchOptions options;
  options.query = common::trim(member_text_view(command, "search"));
  options.thread = member_text_view(command, "thread");
  std::string_view kind = member_text_view(command, "kind");
  for (std::string_view known : kKinds) {
    if (kind == known) options.kind = kind;
  }
  options.any = common::json_is_true(common::json_member(command, "any"));
  options.tools = common::json_is_true(common::json_member(command, "tools"));
  if (std::optional<uint64_t> limit = common::json_as_u64(common::json_member(command, "limit"))) {
    options.limit = std::clamp<uint64_t>(*limit, 1, kSearchMaxLimit);
  }
  if (std::optional<uint64_t> offset =
          common::json_as_u64(common::json_member(command, "offset"))) {
    options.offset = std::min(*offset, kSearchMaxOffset);
  }
  return options;
}

// The order of results is that of the ranked statement: for a search, the
// passages containing "# AGENTS.md instructions" (any ASCII case) last, then
// the best bm25 score first, then by kind (assistant, user, agent,
// commentary, others), then the newest stamp first; for the recent list the
// newest stamp first and then the passage stored last. Passages that tie on
// every key of a search come in row id order, the order in which the
// full-text match hands them to the sort.
//
// The statement yields only each row's id, and a search reads its filters
// and keys from passage_rank (`p` there), so that the sort never reads a
// passage row: the fingerprint of a row is read afterwards by id, and the
// other columns only for a hit. A search sorts only the rows it may page through (`LIMIT ?4`: the
// sort keeps the best of them); when grouping needs more rows, the statement runs again with a
// larger limit. The recent list walks passage_stamp in order and needs no limit.
std::string ranked_statement_text(const SearchOptions& options) {
  std::string sql;
  if (options.query.empty()) {
    sql = "SELECT p.id FROM passages p WHERE (?1='' OR p.thread=?1) AND (?2='' OR p.kind=?2)";
  } else {
    sql =
        "SELECT p.id FROM search CROSS JOIN passage_rank p ON p.id=search.rowid WHERE search "
        "MATCH ?2 AND (?1='' OR p.thread=?1) AND (?3='' OR p.kind=?3)";
  }
  if (!options.tools) sql += " AND p.kind!='tool'";
  sql += " AND EXISTS(SELECT 1 FROM sources s WHERE s.path=p.path)";
  if (options.query.empty()) {
    sql += " ORDER BY p.stamp DESC,p.id DESC";
  } else {
    sql +=
        " ORDER BY p.agents,bm25(search),CASE p.kind WHEN 'assistant' THEN 0 WHEN 'user' THEN 1 "
        "WHEN 'agent' THEN 2 WHEN 'commentary' THEN 3 ELSE 4 END,p.stamp DESC,p.id LIMIT ?4";
  }
  return sql;
}

// The rows of the ranked statement in order, each looked up by its id in
// `row` (a statement of passage_by_id_query) and left there as its current
// row: the fingerprint is read for every row walked, the others only for a
// hit. A
// search's statement is limited to a window of rows; reading past the
// window runs it again with a window four times larger and skips the rows
// already handed out, which come back the same since the order is total.
class RankedRows {
 public:
  RankedRows(Database& db, const SearchOptions& options, uint64_t first_window, Statement& row)
      : db_(db), options_(options), window_(first_window), row_(row) {}

  // Steps to the next row and leaves it in `row`; false after the last.
  Result<bool> next() {
    if (!statement_) COMMON_TRY(start());
    for (;;) {
      COMMON_ASSIGN_OR_RETURN(const bool stepped, statement_->step());
      if (stepped) break;
      if (options_.query.empty() || read_ < window_) return false;
      window_ *= 4;
      COMMON_TRY(start());
      for (uint64_t skipped = 0; skipped < read_; ++skipped) {
        COMMON_ASSIGN_OR_RETURN(const bool again, statement_->step());
        if (!again) return false;
      }
    }
    ++read_;
    COMMON_ASSIGN_OR_RETURN(const int64_t id, statement_->column_int64(0));
    row_.reset();
    COMMON_TRY(row_.bind_int64(1, id));
    COMMON_TRY(row_.step_row());
    return true;
  }

 private:
  common::Status start() {
    statement_.reset();
    COMMON_ASSIGN_OR_RETURN(Statement statement, db_.prepare(ranked_statement_text(options_)));
    COMMON_TRY(statement.bind_text(1, options_.thread));
    if (options_.query.empty()) {
      COMMON_TRY(statement.bind_text(2, options_.kind));
    } else {
      COMMON_TRY(statement.bind_text(2, match_expression(options_.query, options_.any)));
      COMMON_TRY(statement.bind_text(3, options_.kind));
      const uint64_t window = std::min<uint64_t>(window_, INT64_MAX);
      COMMON_TRY(statement.bind_int64(4, static_cast<int64_t>(window)));
    }
    statement_.emplace(std::move(statement));
    return {};
  }

  Database& db_;
  const SearchOptions& options_;
  uint64_t window_;
  uint64_t read_ = 0;
  Statement& row_;
  std::optional<Statement> statement_;
};

// Reads the ranked rows keeping only their fingerprints: a row's other
// columns are read only when it becomes a hit.
class FingerprintWalk {
 public:
  enum class Step { kEnd, kRepeat, kDistinct };

  FingerprintWalk(RankedRows& rows, const Statement& row) : rows_(rows), row_(row) {}

  // Steps to the next row; kRepeat when its fingerprint was read before.
  Result<Step> next() {
    COMMON_ASSIGN_OR_RETURN(const bool stepped, rows_.next());
    if (!stepped) return Step::kEnd;
    COMMON_ASSIGN_OR_RETURN(std::string fingerprint, row_.column_text(kFingerprintColumn));
    if (!seen_.insert(std::move(fingerprint)).second) {
      ++repeats_;
      return Step::kRepeat;
    }
    return Step::kDistinct;
  }

  uint64_t repeats() const { return repeats_; }

 private:
  RankedRows& rows_;
  const Statement& row_;
  std::unordered_set<std::string> seen_;
  uint64_t repeats_ = 0;
};

// The passage object of the current row of `row`, its text cut to the excerpt.
Result<JsonValue> make_hit(const Statement& row, std::string_view first_word) {
  return passage_row_object(
      row, [first_word](std::string_view text) { return hit_excerpt(text, first_word); });
}

}  // namespace

Result<JsonValue> search_passages(Database& db, const JsonValue& command, const JsonValue& stats) {
  const SearchOptions options = read_options(command);
  // One read transaction, so that every run of the ranked statement and
  // every lookup sees the same index.
  ReadTransaction transaction(db);
  COMMON_TRY(transaction.begin());
  COMMON_ASSIGN_OR_RETURN(Statement row, db.prepare(passage_by_id_query()));

  // The excerpt centres on the first word as typed, quotes included.
  const std::vector<std::string_view> words = common::split_whitespace(options.query);
  const std::string_view first_word = words.empty() ? std::string_view() : words.front();

  // Earlier pages are read again from the first row so that grouping is the
  // same on every page; reading stops at the first distinct row after this
  // page, and only the rows of this page are turned into hits. The first
  // window holds the page and the row after it, with room for some copies.
  const uint64_t wanted = options.offset + options.limit + 1;
  RankedRows rows(db, options, wanted + wanted / 2 + 16, row);
  FingerprintWalk walk(rows, row);
  using Step = FingerprintWalk::Step;
  Step step = Step::kDistinct;
  for (uint64_t skipped = 0; skipped < options.offset;) {
    COMMON_ASSIGN_OR_RETURN(step, walk.next());
    if (step == Step::kEnd) break;
    if (step == Step::kDistinct) ++skipped;
  }

  JsonValue results = JsonValue::array();
  bool more = false;
  while (step != Step::kEnd) {
    COMMON_ASSIGN_OR_RETURN(step, walk.next());
    if (step != Step::kDistinct) continue;
    if (results.size() == options.limit) {
      more = true;
      break;
    }
    COMMON_ASSIGN_OR_RETURN(JsonValue hit, make_hit(row, first_word));
    results.push_back(std::move(hit));
  }

  JsonValue page = JsonValue::object();
  page["stats"] = stats;
  page["query"] = std::string(options.query);
  page["results"] = std::move(results);
  page["groupedCopies"] = walk.repeats();
  page["nextOffset"] = more ? JsonValue(options.offset + options.limit) : JsonValue(nullptr);
  return page;
}

}  // namespace rollbook::history
