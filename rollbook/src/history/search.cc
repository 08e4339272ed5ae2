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
#include "rollbook/src/history/search_text.h"

namespace rollbook::history {
namespace {

using common::Database;
using common::JsonValue;
using common::Result;
using common::Statement;

constexpr uint64_t kDefaultLimit = 30;
constexpr uint64_t kMaxLimit = 100;
constexpr uint64_t kMaxOffset = 100000;
constexpr int kFingerprintColumn = 10;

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
  uint64_t limit = kDefaultLimit;
  uint64_t offset = 0;
};

std::string_view string_member(const JsonValue& command, std::string_view key) {
  const std::string* value = common::json_as_string(common::json_member(command, key));
  return value ? std::string_view(*value) : std::string_view("");
}

SearchOptions read_options(const JsonValue& command) {
  SearchOptions options;
  options.query = common::trim(string_member(command, "search"));
  options.thread = string_member(command, "thread");
  std::string_view kind = string_member(command, "kind");
  for (std::string_view known : kKinds) {
    if (kind == known) options.kind = kind;
  }
  options.any = common::json_is_true(common::json_member(command, "any"));
  options.tools = common::json_is_true(common::json_member(command, "tools"));
  if (std::optional<uint64_t> limit = common::json_as_u64(common::json_member(command, "limit"))) {
    options.limit = std::clamp<uint64_t>(*limit, 1, kMaxLimit);
  }
  if (std::optional<uint64_t> offset =
          common::json_as_u64(common::json_member(command, "offset"))) {
    options.offset = std::min(*offset, kMaxOffset);
  }
  return options;
}

std::string statement_text(const SearchOptions& options) {
  std::string sql = "SELECT ";
  sql += kPassageColumns;
  if (options.query.empty()) {
    sql +=
        ",p.fingerprint FROM passages p JOIN sources s ON s.path=p.path WHERE (?1='' OR "
        "p.thread=?1) AND (?2='' OR p.kind=?2)";
  } else {
    sql +=
        ",p.fingerprint FROM search JOIN passages p ON p.id=search.rowid JOIN sources s ON "
        "s.path=p.path WHERE search MATCH ?2 AND (?1='' OR p.thread=?1) AND (?3='' OR p.kind=?3)";
  }
  if (!options.tools) sql += " AND p.kind!='tool'";
  if (options.query.empty()) {
    sql += " ORDER BY p.stamp DESC,p.id DESC";
  } else {
    sql +=
        " ORDER BY CASE WHEN p.body LIKE '%# AGENTS.md instructions%' THEN 1 ELSE 0 END,"
        "bm25(search),CASE p.kind WHEN 'assistant' THEN 0 WHEN 'user' THEN 1 WHEN 'agent' "
        "THEN 2 WHEN 'commentary' THEN 3 ELSE 4 END,p.stamp DESC";
  }
  return sql;
}

Result<Statement> prepare_search(Database& db, const SearchOptions& options) {
  Result<Statement> prepared = db.prepare(statement_text(options));
  if (!prepared) return prepared;
  Statement& statement = *prepared;
  COMMON_TRY(statement.bind_text(1, options.thread));
  if (options.query.empty()) {
    COMMON_TRY(statement.bind_text(2, options.kind));
  } else {
    COMMON_TRY(statement.bind_text(2, match_expression(options.query, options.any)));
    COMMON_TRY(statement.bind_text(3, options.kind));
  }
  return prepared;
}

// Reads the rows of a search in statement order, keeping only their
// fingerprints: a row's other columns are read only when it becomes a hit.
class FingerprintWalk {
 public:
  enum class Step { kEnd, kRepeat, kDistinct };

  explicit FingerprintWalk(Statement& statement) : statement_(statement) {}

  // Steps to the next row; kRepeat when its fingerprint was read before.
  Result<Step> next() {
    Result<bool> stepped = statement_.step();
    if (!stepped) return common::fail(std::move(stepped).error());
    if (!*stepped) return Step::kEnd;
    Result<std::string> fingerprint = statement_.column_text(kFingerprintColumn);
    if (!fingerprint) return common::fail(std::move(fingerprint).error());
    if (!seen_.insert(std::move(*fingerprint)).second) {
      ++repeats_;
      return Step::kRepeat;
    }
    return Step::kDistinct;
  }

  uint64_t repeats() const { return repeats_; }

 private:
  Statement& statement_;
  std::unordered_set<std::string> seen_;
  uint64_t repeats_ = 0;
};

}  // namespace

Result<JsonValue> search_passages(Database& db, const JsonValue& command, const JsonValue& stats) {
  const SearchOptions options = read_options(command);
  Result<Statement> prepared = prepare_search(db, options);
  if (!prepared) return common::fail(std::move(prepared).error());
  Statement& statement = *prepared;

  // The excerpt centres on the first word as typed, quotes included.
  const std::vector<std::string_view> words = common::split_whitespace(options.query);
  const std::string_view first_word = words.empty() ? std::string_view() : words.front();

  // Earlier pages are read again from the first row so that grouping is the
  // same on every page; reading stops at the first distinct row after this
  // page, and only the rows of this page are turned into hits.
  FingerprintWalk walk(statement);
  using Step = FingerprintWalk::Step;
  Step step = Step::kDistinct;
  for (uint64_t skipped = 0; skipped < options.offset;) {
    Result<Step> next = walk.next();
    if (!next) return common::fail(std::move(next).error());
    step = *next;
    if (step == Step::kEnd) break;
    if (step == Step::kDistinct) ++skipped;
  }

  JsonValue results = JsonValue::array();
  bool more = false;
  while (step != Step::kEnd) {
    Result<Step> next = walk.next();
    if (!next) return common::fail(std::move(next).error());
    step = *next;
    if (step != Step::kDistinct) continue;
    if (results.size() == options.limit) {
      more = true;
      break;
    }
    Result<JsonValue> hit = passage_row_object(statement);
    if (!hit) return common::fail(std::move(hit).error());
    JsonValue& text = (*hit)["text"];
    if (const std::string* whole = common::json_as_string(&text)) {
      text = hit_excerpt(*whole, first_word);
    }
    results.push_back(std::move(*hit));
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
