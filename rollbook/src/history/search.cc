// The search command: ranked full-text matches, or the most recent passages
// for an empty search text, grouped by fingerprint and paged.
#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/platform/platform.h"
#include "common/sqlite/sqlite.h"
#include "common/text/text.h"
#include "rollbook/src/history/commands.h"
#include "rollbook/src/history/index_db.h"
#include "rollbook/src/history/limits.h"
#include "rollbook/src/history/passage_kinds.h"
#include "rollbook/src/history/search_internal.h"
#include "rollbook/src/history/search_score.h"
#include "rollbook/src/history/search_text.h"
#include "rollbook/src/history/texts.h"

namespace rollbook::history {
namespace {

using common::Database;
using common::JsonValue;
using common::Result;
using common::Statement;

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

SearchOptions read_options(const JsonValue& command) {
  SearchOptions options;
  options.query = common::trim(common::json_member_text(command, "search"));
  options.thread = common::json_member_text(command, "thread");
  std::string_view kind = common::json_member_text(command, "kind");
  if (is_passage_kind(kind)) options.kind = kind;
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
// The statements yield each row's id and fingerprint. A search reads its
// filters and keys from passage_rank (`p` there) and no passage row; the
// recent list walks passage_stamp and reads each passage row it passes for
// the filters, with the fingerprint from passage_rank. Either way the other
// columns are read by id, only for a hit.
//
// The kind's rank: "CASE p.kind WHEN 'assistant' THEN 0 ... ELSE 4 END" in
// the order of kSearchKindOrder.
std::string kind_rank_sql() {
  std::string sql = "CASE p.kind";
  for (std::size_t rank = 0; rank < kSearchKindOrder.size(); ++rank) {
    sql += " WHEN '";
    sql += kind_name(kSearchKindOrder[rank]);
    sql += "' THEN ";
    sql += std::to_string(rank);
  }
  sql += " ELSE ";
  sql += std::to_string(kSearchKindOrder.size());
  sql += " END";
  return sql;
}

// The filter that leaves tool passages out, unless `tools`.
std::string tool_filter(const SearchOptions& options) {
  if (options.tools) return "";
  std::string sql = " AND p.kind!='";
  sql += kind_name(PassageKind::kTool);
  sql += "'";
  return sql;
}

// The recent list walks passage_stamp in order and needs no limit.
std::string recent_statement_text(const SearchOptions& options) {
  std::string sql =
      "SELECT p.id,r.fingerprint FROM passages p CROSS JOIN passage_rank r ON r.id=p.id "
      "WHERE (?1='' OR p.thread=?1) AND (?2='' OR p.kind=?2)";
  sql += tool_filter(options);
  sql += " AND EXISTS(SELECT 1 FROM sources s WHERE s.path=p.path) ORDER BY p.stamp DESC,p.id DESC";
  return sql;
}

// A search sorts only the rows it may page through (`LIMIT ?4`: the sort
// keeps the best of them) among the row ids ?5 to ?6, and gives the sort
// keys with each row, so that the best rows of several id ranges can be
// merged into the order of the whole. `sized_bm25` is bm25(search) with the
// row's size read from the docsize row joined here.
std::string search_statement_text(const SearchOptions& options) {
  std::string sql = "SELECT p.id,p.fingerprint,p.agents,sized_bm25(search,d.sz),";
  sql += kind_rank_sql();
  sql +=
      ",p.stamp FROM search CROSS JOIN passage_rank p ON p.id=search.rowid LEFT JOIN "
      "search_docsize d ON d.id=search.rowid WHERE search MATCH ?2 AND search.rowid BETWEEN ?5 "
      "AND ?6 AND (?1='' OR p.thread=?1) AND (?3='' OR p.kind=?3)";
  sql += tool_filter(options);
  sql += " AND indexed_source(p.path) ORDER BY 3,4,5,6 DESC,1 LIMIT ?4";
  return sql;
}

// The paths of the sources table, for the test of a passage's file that the
// search statement calls `indexed_source`: the same as "EXISTS(SELECT 1
// FROM sources s WHERE s.path=p.path)", at the cost of a hash instead of an
// index search for every match.
using SourcePaths = std::unordered_set<std::string, common::TextHash, std::equal_to<>>;

Result<SourcePaths> load_source_paths(Database& db) {
  COMMON_ASSIGN_OR_RETURN(Statement select, db.prepare("SELECT path FROM sources"));
  SourcePaths paths;
  for (;;) {
    COMMON_ASSIGN_OR_RETURN(const bool stepped, select.step());
    if (!stepped) return paths;
    // A path that is no text matches no passage's path, which is text.
    if (select.column_type(0) != common::ColumnType::kText) continue;
    COMMON_ASSIGN_OR_RETURN(const std::string_view path, select.column_text_view(0));
    paths.emplace(path);
  }
}

// Registers the search statement's functions on `db`: `sized_bm25` (with
// the rows holding each phrase when they are counted already), and
// `indexed_source` over `paths`. Rows of one file come together, so the last
// path found is tried first.
common::Status register_search_functions(Database& db,
                                         const std::shared_ptr<const SourcePaths>& paths,
                                         std::optional<std::vector<int64_t>> phrase_rows) {
  COMMON_TRY(register_bm25_of_given_size(db, "sized_bm25", std::move(phrase_rows)));
  return db.register_text_predicate("indexed_source", [paths, last = std::optional<std::string>()](
                                                          std::string_view path) mutable {
    if (last && path == *last) return true;
    if (paths->find(path) == paths->end()) return false;
    last.emplace(path);
    return true;
  });
}

// A row of the ranked order: its id and fingerprint, and for a search the
// keys it is ordered by.
struct RankedRow {
  int64_t id = 0;
  // The fingerprint, or its read failure when it is no valid text.
  Result<std::string> fingerprint = std::string();
  int64_t agents = 0;  // 0 or 1, or -1 for NULL (a NULL body), which sorts first
  double score = 0;
  int64_t kind_rank = 0;
  common::SqlValue stamp;
};

// The fingerprint in column 1 of a ranked statement, or why it cannot be
// read.
Result<std::string> read_fingerprint(const Statement& statement) {
  return statement.column_text(1);
}

// The search statement's order.
bool ranks_before(const RankedRow& a, const RankedRow& b) {
  if (a.agents != b.agents) return a.agents < b.agents;
  if (a.score != b.score) return a.score < b.score;
  if (a.kind_rank != b.kind_rank) return a.kind_rank < b.kind_rank;
  if (const int stamps = common::compare_sql_values(a.stamp, b.stamp); stamps != 0) {
    return stamps > 0;
  }
  return a.id < b.id;
}

Result<RankedRow> read_search_row(const Statement& statement) {
  RankedRow row;
  COMMON_ASSIGN_OR_RETURN(row.id, statement.column_int64(0));
  row.fingerprint = read_fingerprint(statement);
  if (statement.column_type(2) == common::ColumnType::kNull) {
    row.agents = -1;
  } else {
    COMMON_ASSIGN_OR_RETURN(row.agents, statement.column_int64(2));
  }
  COMMON_ASSIGN_OR_RETURN(row.score, statement.column_double(3));
  COMMON_ASSIGN_OR_RETURN(row.kind_rank, statement.column_int64(4));
  row.stamp = statement.column_value(5);
  return row;
}

// The best `window` rows of the search among the row ids `low` to `high`,
// on `db`, where the search functions are registered, in order.
Result<std::vector<RankedRow>> rank_id_range(Database& db, const SearchOptions& options,
                                             const std::string& match, uint64_t window, int64_t low,
                                             int64_t high) {
  COMMON_ASSIGN_OR_RETURN(Statement statement, db.prepare(search_statement_text(options)));
  COMMON_TRY(statement.bind_text(1, options.thread));
  COMMON_TRY(statement.bind_text(2, match));
  COMMON_TRY(statement.bind_text(3, options.kind));
  COMMON_TRY(statement.bind_int64(4, static_cast<int64_t>(std::min<uint64_t>(window, INT64_MAX))));
  COMMON_TRY(statement.bind_int64(5, low));
  COMMON_TRY(statement.bind_int64(6, high));
  std::vector<RankedRow> rows;
  for (;;) {
    COMMON_ASSIGN_OR_RETURN(const bool stepped, statement.step());
    if (!stepped) return rows;
    COMMON_ASSIGN_OR_RETURN(RankedRow row, read_search_row(statement));
    rows.push_back(std::move(row));
  }
}

// The rows holding the phrase `quoted` (a term as next_quoted_term quotes
// it) among the row ids `low` to `high`.
Result<int64_t> count_phrase_rows(Database& db, const std::string& quoted, int64_t low,
                                  int64_t high) {
  COMMON_ASSIGN_OR_RETURN(
      Statement count,
      db.prepare("SELECT count(*) FROM search WHERE search MATCH ?1 AND rowid BETWEEN ?2 AND ?3"));
  COMMON_TRY(count.bind_text(1, quoted));
  COMMON_TRY(count.bind_int64(2, low));
  COMMON_TRY(count.bind_int64(3, high));
  COMMON_TRY(count.step_row());
  return count.column_int64(0);
}

// The lowest and highest passage id, or (0, -1) when there is none.
Result<std::pair<int64_t, int64_t>> passage_id_bounds(Database& db) {
  // Two subqueries: min() and max() together in one would read every row.
  COMMON_ASSIGN_OR_RETURN(
      Statement bounds,
      db.prepare("SELECT (SELECT min(id) FROM passage_rank),(SELECT max(id) FROM passage_rank)"));
  COMMON_TRY(bounds.step_row());
  if (bounds.column_type(0) == common::ColumnType::kNull) return std::pair<int64_t, int64_t>(0, -1);
  COMMON_ASSIGN_OR_RETURN(const int64_t low, bounds.column_int64(0));
  COMMON_ASSIGN_OR_RETURN(const int64_t high, bounds.column_int64(1));
  return std::pair(low, high);
}

// The text of the exception being handled: its own for a std::exception,
// kUnexpectedFailureText for any other.
std::string current_exception_text() {
  try {
    throw;
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return std::string(kUnexpectedFailureText);
  }
}

// Runs `work(range)` for every range below `ranges`, one range on the
// calling thread and more each on a thread of its own, and gives the first
// failure in range order. An exception out of `work` (or out of starting a
// thread) fails the run with its text, whether or not the work was split:
// the search only reads, so a failure leaves nothing half-changed, and the
// command fails like any other while the process goes on.
common::Status for_each_range(uint64_t ranges,
                              const std::function<common::Status(uint64_t)>& work) {
  try {
    std::vector<common::Status> done(ranges);
    // Kept as they are on the worker threads, which must not throw, and
    // turned into texts here.
    std::vector<std::exception_ptr> thrown(ranges);
    auto run = [&work, &done, &thrown](uint64_t range) noexcept {
      try {
        done[range] = work(range);
      } catch (...) {
        thrown[range] = std::current_exception();
      }
    };
    if (ranges == 1) {
      run(0);
    } else {
      std::vector<std::thread> threads;
      threads.reserve(ranges);
      std::exception_ptr refused;
      for (uint64_t range = 0; range < ranges && !refused; ++range) {
        try {
          threads.emplace_back(run, range);
        } catch (...) {
          refused = std::current_exception();  // no thread to be had; the started ones end first
        }
      }
      for (std::thread& thread : threads) thread.join();
      if (refused) std::rethrow_exception(refused);
    }
    for (uint64_t range = 0; range < ranges; ++range) {
      if (thrown[range]) std::rethrow_exception(thrown[range]);
      if (!done[range].ok()) return std::move(done[range]);
    }
    return {};
  } catch (...) {
    return common::fail(current_exception_text());
  }
}

// How many id ranges the ranking of `id_count` ids is split into under
// `split`, with up to `window` rows kept from each: no more than
// split.max_ranges, each of at least split.min_range_ids ids, and fewer for
// a deep page, so that all ranges together keep about kSearchMergedRows
// rows at most. 1 means the ranking is not split.
uint64_t ranking_ranges(const RankingSplit& split, uint64_t id_count, uint64_t window) {
  return std::max<uint64_t>(
      1,
      std::min<uint64_t>({split.max_ranges, id_count / std::max<uint64_t>(split.min_range_ids, 1),
                          kSearchMergedRows / std::max<uint64_t>(window, 1)}));
}

// The number of ids from `bounds.first` to `bounds.second`: 0 when there is
// none, and at most UINT64_MAX.
uint64_t id_count(const std::pair<int64_t, int64_t>& bounds) {
  if (bounds.second < bounds.first) return 0;
  const uint64_t last_offset =
      static_cast<uint64_t>(bounds.second) - static_cast<uint64_t>(bounds.first);
  return last_offset == UINT64_MAX ? last_offset : last_offset + 1;
}

// The rows of a search in order, `window` rows at a time. The row ids are
// split into ranges, each ranked on a connection of its own at the same
// time (on `db` alone when there is one range or the index is not a file),
// and the best rows of all merged: the first `window` of the merge are the
// first of the whole order, since no row left out of a range ranks before
// the rows that range gave. Reading past them ranks the ranges again with a
// window four times larger and skips the rows already handed out, which come
// back the same since the order is total.
//
// bm25 counts the rows holding each phrase over the whole index; the
// connections count them in their own ranges first, once, and rank with the
// sums, so that no range scans every row of a common word for that count.
// A caller that lets the ranking split holds the index's write lock, so that
// every connection reads the same state as the caller's transaction.
class SearchRows {
 public:
  SearchRows(Database& db, const SearchOptions& options, uint64_t first_window,
             const RankingSplit& split)
      : db_(db),
        options_(options),
        match_(match_expression(options.query, options.any)),
        window_(first_window),
        split_(split) {}

  // The next row, or nullptr after the last.
  Result<const RankedRow*> next() {
    if (!bounds_) COMMON_TRY(load());
    while (read_ == rows_.size()) {
      if (!some_range_held_rows_back_) return nullptr;
      window_ *= 4;
      COMMON_TRY(load());
    }
    return &rows_[read_++];
  }

 private:
  // Opens a connection per range and counts each phrase's rows with them.
  common::Status open_connections(uint64_t ranges) {
    std::vector<std::string> phrases;
    std::string_view rest = options_.query;
    while (std::optional<std::string> quoted = next_quoted_term(rest)) {
      phrases.push_back(std::move(*quoted));
    }
    const std::string file = db_.file_name();
    connections_.resize(ranges);
    std::vector<std::vector<int64_t>> counts(ranges, std::vector<int64_t>(phrases.size()));
    COMMON_TRY(for_each_range(ranges, [&](uint64_t range) -> common::Status {
      COMMON_ASSIGN_OR_RETURN(Database db, Database::open(file, common::OpenMode::kReadOnly));
      COMMON_TRY(db.set_busy_timeout(kIndexBusyTimeoutMs));
      const IdRange ids = id_range(bounds_->first, bounds_->second, range, ranges);
      for (std::size_t i = 0; i < phrases.size(); ++i) {
        COMMON_ASSIGN_OR_RETURN(counts[range][i],
                                count_phrase_rows(db, phrases[i], ids.first, ids.last));
      }
      connections_[range].emplace(std::move(db));
      return {};
    }));
    phrase_rows_.assign(phrases.size(), 0);
    for (const std::vector<int64_t>& range : counts) {
      for (std::size_t i = 0; i < range.size(); ++i) phrase_rows_[i] += range[i];
    }
    for (std::optional<Database>& db : connections_) {
      COMMON_TRY(register_search_functions(*db, paths_, phrase_rows_));
    }
    return {};
  }

  common::Status load() {
    if (!bounds_) {
      COMMON_ASSIGN_OR_RETURN(SourcePaths paths, load_source_paths(db_));
      paths_ = std::make_shared<const SourcePaths>(std::move(paths));
      // Before any statement of the search runs on this connection.
      COMMON_TRY(register_search_functions(db_, paths_, std::nullopt));
      COMMON_ASSIGN_OR_RETURN(bounds_, passage_id_bounds(db_));
    }
    // Plain names, not a structured binding: the lambda below captures them.
    const int64_t low = bounds_->first;
    const int64_t high = bounds_->second;
    rows_.clear();
    some_range_held_rows_back_ = false;
    if (high < low) return {};
    uint64_t ranges = ranking_ranges(split_, id_count(*bounds_), window_);
    if (ranges > 1 && db_.file_name().empty()) ranges = 1;
    if (ranges > 1) {
      if (connections_.empty()) COMMON_TRY(open_connections(ranges));
      ranges = std::min<uint64_t>(ranges, connections_.size());
    }

    std::vector<std::vector<RankedRow>> ranked(ranges);
    COMMON_TRY(for_each_range(ranges, [&](uint64_t range) -> common::Status {
      if (split_.before_ranking) split_.before_ranking(range);
      if (ranges == 1) {
        COMMON_ASSIGN_OR_RETURN(ranked[0],
                                rank_id_range(db_, options_, match_, window_, low, high));
        return {};
      }
      const IdRange ids = id_range(low, high, range, ranges);
      COMMON_ASSIGN_OR_RETURN(ranked[range], rank_id_range(*connections_[range], options_, match_,
                                                           window_, ids.first, ids.last));
      return {};
    }));
    for (std::vector<RankedRow>& range : ranked) {
      if (range.size() >= window_) some_range_held_rows_back_ = true;
      std::move(range.begin(), range.end(), std::back_inserter(rows_));
    }
    std::sort(rows_.begin(), rows_.end(), ranks_before);
    if (some_range_held_rows_back_ && rows_.size() > window_) rows_.resize(window_);
    if (read_ > rows_.size()) return common::fail("The ranked rows changed while paging");
    return {};
  }

  Database& db_;
  const SearchOptions& options_;
  const std::string match_;
  uint64_t window_;
  const RankingSplit& split_;
  std::optional<std::pair<int64_t, int64_t>> bounds_;
  std::shared_ptr<const SourcePaths> paths_;
  // The range connections and the rows holding each phrase, once opened.
  std::vector<std::optional<Database>> connections_;
  std::vector<int64_t> phrase_rows_;
  // Whether some range had more rows than it gave, so that reading past
  // these rows needs the ranges ranked again with a larger window.
  bool some_range_held_rows_back_ = false;
  std::vector<RankedRow> rows_;
  uint64_t read_ = 0;
};

// The rows of the recent list in order, straight from its statement.
class RecentRows {
 public:
  RecentRows(Database& db, const SearchOptions& options) : db_(db), options_(options) {}

  Result<const RankedRow*> next() {
    if (!statement_) {
      COMMON_ASSIGN_OR_RETURN(Statement statement, db_.prepare(recent_statement_text(options_)));
      COMMON_TRY(statement.bind_text(1, options_.thread));
      COMMON_TRY(statement.bind_text(2, options_.kind));
      statement_.emplace(std::move(statement));
    }
    COMMON_ASSIGN_OR_RETURN(const bool stepped, statement_->step());
    if (!stepped) return nullptr;
    COMMON_ASSIGN_OR_RETURN(row_.id, statement_->column_int64(0));
    row_.fingerprint = read_fingerprint(*statement_);
    return &row_;
  }

 private:
  Database& db_;
  const SearchOptions& options_;
  std::optional<Statement> statement_;
  RankedRow row_;
};

// Walks the ranked rows (a SearchRows or RecentRows) by fingerprint: a row
// whose fingerprint was walked before is a copy. `lookup` is a statement of
// passage_by_id_typed_body_query.
template <typename Rows>
class FingerprintWalk {
 public:
  enum class Step { kEnd, kRepeat, kDistinct };

  FingerprintWalk(Rows& rows, Statement& lookup) : rows_(rows), lookup_(lookup) {}

  // Steps to the next row; kRepeat when its fingerprint was read before.
  Result<Step> next() {
    COMMON_ASSIGN_OR_RETURN(const RankedRow* row, rows_.next());
    if (row == nullptr) return Step::kEnd;
    id_ = row->id;
    if (!row->fingerprint) return unreadable_fingerprint(row->fingerprint.error());
    if (!seen_.insert(*row->fingerprint).second) {
      ++repeats_;
      return Step::kRepeat;
    }
    return Step::kDistinct;
  }

  // The id of the row last stepped to.
  int64_t id() const { return id_; }
  uint64_t repeats() const { return repeats_; }

 private:
  // The failure of the passage row's own fingerprint column, which names
  // that column as the passage queries number it; `ranked_failure`, that of
  // the ranked statement's copy, when the passage row's reads well.
  Result<Step> unreadable_fingerprint(const std::string& ranked_failure) {
    COMMON_TRY(step_passage_by_id(lookup_, id_));
    Result<std::string> fingerprint = lookup_.column_text(kFingerprintColumn);
    if (!fingerprint.ok()) return common::fail(std::move(fingerprint).error());
    return common::fail(ranked_failure);
  }

  Rows& rows_;
  Statement& lookup_;
  std::unordered_set<std::string> seen_;
  int64_t id_ = 0;
  uint64_t repeats_ = 0;
};

// The passage object of the current row of `row`, a statement of
// passage_by_id_typed_body_query on the passage `id`, its text cut to the
// excerpt, which reads the body in place only as far as it needs.
Result<JsonValue> make_hit(const Statement& row, int64_t id, PassageBodies& bodies,
                           std::string_view first_word) {
  return passage_row_object(row, id, bodies, [first_word](PassageBodies& body) {
    return hit_excerpt(
        body.size(),
        [&body](std::size_t offset, std::size_t count) { return body.read(offset, count); },
        first_word);
  });
}

// One page of distinct rows from `rows`.
template <typename Rows>
Result<JsonValue> page_of(Database& db, const SearchOptions& options, Rows& rows,
                          const JsonValue& stats) {
  COMMON_ASSIGN_OR_RETURN(Statement row, db.prepare(passage_by_id_typed_body_query()));
  PassageBodies bodies(db);

  // The excerpt centres on the first word as typed, quotes included.
  const std::vector<std::string_view> words = common::split_whitespace(options.query);
  const std::string_view first_word = words.empty() ? std::string_view() : words.front();

  // Earlier pages are read again from the first row so that grouping is the
  // same on every page; reading stops at the first distinct row after this
  // page, and only the rows of this page are turned into hits.
  FingerprintWalk<Rows> walk(rows, row);
  using Step = typename FingerprintWalk<Rows>::Step;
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
    COMMON_TRY(step_passage_by_id(row, walk.id()));
    COMMON_ASSIGN_OR_RETURN(JsonValue hit, make_hit(row, walk.id(), bodies, first_word));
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

}  // namespace

IdRange id_range(int64_t low, int64_t high, uint64_t range, uint64_t ranges) {
  // Unsigned: the distance from `low` to `high` fits in 64 bits whatever
  // their signs, where a signed difference or sum can overflow.
  const uint64_t last_offset = static_cast<uint64_t>(high) - static_cast<uint64_t>(low);
  // The number of ids divided by `ranges`, without the overflow of counting
  // the ids when they are every 64-bit value.
  const uint64_t width = last_offset / ranges + (last_offset % ranges == ranges - 1 ? 1 : 0);
  const uint64_t first = static_cast<uint64_t>(low) + width * range;
  const uint64_t last = range + 1 == ranges ? static_cast<uint64_t>(high) : first + width - 1;
  return {static_cast<int64_t>(first), static_cast<int64_t>(last)};
}

Result<JsonValue> search_passages(Database& db, const JsonValue& command, const JsonValue& stats,
                                  const RankingSplit& split) {
  const SearchOptions options = read_options(command);
  if (options.query.empty()) {
    // One read transaction, so that the walk and every lookup see the same
    // index.
    ReadTransaction transaction(db);
    COMMON_TRY(transaction.begin());
    RecentRows rows(db, options);
    return page_of(db, options, rows, stats);
  }
  // The first window holds the page and the row after it, with room for
  // some copies.
  const uint64_t wanted = options.offset + options.limit + 1;
  const uint64_t window = wanted + wanted / 2 + 16;
  // A ranking split into id ranges reads on connections of its own, and
  // the write lock (taken, not used) keeps every other writer out meanwhile,
  // so that they and this transaction read one and the same index. Whether
  // it splits is judged from the ids before the transaction; a ranking not
  // judged to split takes no lock and stays in one range whatever the ids
  // are by then, so that searches of processes sharing a small index never
  // wait for each other.
  bool splits = false;
  if (split.max_ranges > 1 && !db.file_name().empty()) {
    COMMON_ASSIGN_OR_RETURN(const auto bounds, passage_id_bounds(db));
    splits = ranking_ranges(split, id_count(bounds), window) > 1;
  }
  RankingSplit unsplit = split;
  unsplit.max_ranges = 1;
  if (split.before_transaction) split.before_transaction();
  ReadTransaction transaction(db);
  COMMON_TRY(splits ? transaction.begin_locked() : transaction.begin());
  SearchRows rows(db, options, window, splits ? split : unsplit);
  return page_of(db, options, rows, stats);
}

Result<JsonValue> search_passages(Database& db, const JsonValue& command, const JsonValue& stats) {
  const RankingSplit split = {
      .max_ranges = std::min(common::usable_processor_count(), kSearchMaxRanges),
      .min_range_ids = kSearchMinRangeIds};
  return search_passages(db, command, stats, split);
}

}  // namespace rollbook::history
