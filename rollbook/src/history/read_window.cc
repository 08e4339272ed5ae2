// The read command: one passage in its conversation context, across the
// history that its thread inherited from its parent threads.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "rollbook/src/history/commands.h"
#include "rollbook/src/history/index_db.h"
#include "rollbook/src/history/limits.h"
#include "rollbook/src/history/texts.h"

namespace rollbook::history {
namespace {

using common::Database;
using common::JsonValue;
using common::Result;
using common::Statement;

// The own thread's limit: none of its passages is cut off.
constexpr int64_t kNoLimit = std::numeric_limits<int64_t>::max();

// One thread of the lineage: only its passages with ordinal < `limit`
// belong to the history.
struct LineageEntry {
  std::string thread;
  int64_t limit;
};

uint64_t window_side(const JsonValue& command, std::string_view key, uint64_t fallback) {
  std::optional<uint64_t> value = common::json_as_u64(common::json_member(command, key));
  return value ? std::min(*value, kWindowMaxSide) : fallback;
}

// The parent and cutoff of `thread`, or nullopt when it has none. A lookup
// that fails in any way counts as no parent: the lineage then stops there.
std::optional<std::pair<std::string, int64_t>> parent_of(Database& db, const std::string& thread) {
  Result<Statement> prepared =
      db.prepare("SELECT parent,cutoff FROM sources WHERE thread=? AND parent!='' LIMIT 1");
  if (!prepared) return std::nullopt;
  Statement& statement = *prepared;
  if (!statement.bind_text(1, thread).ok() || !statement.step_row().ok()) return std::nullopt;
  Result<std::string> parent = statement.column_text(0);
  Result<int64_t> cutoff = statement.column_int64(1);
  if (!parent || !cutoff) return std::nullopt;
  return std::make_pair(std::move(*parent), *cutoff);
}

// Appends the lineage of `thread` (limit `limit`) to `lineage`, root
// ancestor first, adding every thread met to `visited`. Each ancestor's
// limit is the smaller of its child's cutoff and its child's limit. Walks
// upward iteratively so that a long chain of parents cannot exhaust the
// stack; fails with kCycleText when a thread comes back.
common::Status collect_lineage(Database& db, std::string thread, int64_t limit,
                               std::unordered_set<std::string>& visited,
                               std::vector<LineageEntry>& lineage) {
  std::vector<LineageEntry> upward;
  while (true) {
    if (!visited.insert(thread).second) return common::fail(std::string(kCycleText));
    std::optional<std::pair<std::string, int64_t>> parent = parent_of(db, thread);
    upward.push_back({std::move(thread), limit});
    if (!parent) break;
    thread = std::move(parent->first);
    limit = std::min(parent->second, limit);
  }
  lineage.insert(lineage.end(), std::make_move_iterator(upward.rbegin()),
                 std::make_move_iterator(upward.rend()));
  return {};
}

Result<bool> thread_is_indexed(Database& db, const std::string& thread) {
  COMMON_ASSIGN_OR_RETURN(const int64_t count,
                          db.query_int64("SELECT count(*) FROM sources WHERE thread=?", {thread}));
  return count != 0;
}

// A passage of the history: what finding the centre and cutting the window
// need. The passage's columns are read in full only for the window.
struct HistoryPassage {
  int64_t id;
  std::string ref;
  int64_t ordinal;
  std::string fingerprint;
};

// The columns of the history statements: those of kPassageColumns, except
// that the body is only typed (its text is read for the window alone), then
// the fingerprint at kFingerprintColumn and the row id.
constexpr std::string_view kLightColumns =
    "p.ref,p.thread,s.title,p.stamp,p.kind,typeof(p.body),p.path,p.line,p.ordinal,p.turn,"
    "p.fingerprint,p.id";
constexpr int kBodyColumn = 5;
constexpr int kIdColumn = kFingerprintColumn + 1;

// Reads the current row without the body's text, checking the column types
// as passage_row_object would: every column of the passage object, the
// fingerprint and the id. The first column that holds another type than the
// one it is read as fails with the same text passage_row_object would give.
Result<HistoryPassage> read_light_row(const Statement& row) {
  HistoryPassage passage;
  for (int index = 0; index <= kFingerprintColumn; ++index) {
    if (index == kBodyColumn) {
      // Unwrapped by hand: GCC 12 warns maybe-uninitialized on the macro here.
      Result<std::string> stored = row.column_text(index);
      if (!stored) return common::fail(std::move(stored).error());
      const common::ColumnType type = common::column_type_named(*stored);
      if (type != common::ColumnType::kText) {
        return common::fail(common::column_type_error(type, kBodyColumn, "body"));
      }
    } else if (index == 7 || index == 8) {  // line, ordinal
      COMMON_ASSIGN_OR_RETURN(const int64_t value, row.column_int64(index));
      if (index == 8) passage.ordinal = value;
    } else {
      COMMON_ASSIGN_OR_RETURN(std::string text, row.column_text(index));
      if (index == 0) passage.ref = std::move(text);
      if (index == kFingerprintColumn) passage.fingerprint = std::move(text);
    }
  }
  COMMON_ASSIGN_OR_RETURN(passage.id, row.column_int64(kIdColumn));
  return passage;
}

// The passages of one lineage entry with ordinals in [from, below), one
// ordinal at a time, walking forward (ascending ordinals) or backward.
// Within one ordinal the passages come in history order (byte offset, then
// row id) with copies (equal fingerprints) dropped, whichever the
// direction. Copies share their thread and ordinal, so only one ordinal's
// rows need holding, and a window costs the rows it steps over, not the
// length of the thread.
class OrdinalGroups {
 public:
  enum class Direction { kForward, kBackward };

  static Result<OrdinalGroups> open(Database& db, const std::string& thread, int64_t from,
                                    int64_t below, bool tools, Direction direction) {
    std::string condition = "p.thread=? AND p.ordinal>=? AND p.ordinal<? ";
    if (!tools) condition += "AND p.kind!='tool'";
    condition += direction == Direction::kForward
                     ? " ORDER BY p.ordinal,p.byte,p.id"
                     : " ORDER BY p.ordinal DESC,p.byte DESC,p.id DESC";
    COMMON_ASSIGN_OR_RETURN(Statement statement,
                            db.prepare(passage_query(kLightColumns, condition)));
    COMMON_TRY(statement.bind_text(1, thread));
    COMMON_TRY(statement.bind_int64(2, from));
    COMMON_TRY(statement.bind_int64(3, below));
    return OrdinalGroups(std::move(statement), direction == Direction::kBackward);
  }

  // Sets `group` to the next ordinal's passages, in history order and
  // without copies; false when no ordinal is left.
  Result<bool> next(std::vector<HistoryPassage>& group) {
    std::vector<HistoryPassage> rows;
    if (pending_) {
      rows.push_back(std::move(*pending_));
      pending_.reset();
    }
    while (!done_) {
      COMMON_ASSIGN_OR_RETURN(const bool stepped, statement_.step());
      if (!stepped) {
        done_ = true;
        break;
      }
      COMMON_ASSIGN_OR_RETURN(HistoryPassage passage, read_light_row(statement_));
      if (!rows.empty() && passage.ordinal != rows.front().ordinal) {
        pending_ = std::move(passage);
        break;
      }
      rows.push_back(std::move(passage));
    }
    if (backward_) std::reverse(rows.begin(), rows.end());
    group.clear();
    std::set<std::string> fingerprints;
    for (HistoryPassage& passage : rows) {
      if (fingerprints.insert(passage.fingerprint).second) group.push_back(std::move(passage));
    }
    return !group.empty();
  }

 private:
  OrdinalGroups(Statement statement, bool backward)
      : statement_(std::move(statement)), backward_(backward) {}

  Statement statement_;
  bool backward_;
  bool done_ = false;
  std::optional<HistoryPassage> pending_;  // read ahead: the next ordinal's first row
};

// The index of the first passage whose `ref` is the string `ref`.
std::optional<std::size_t> position_of_ref(const std::vector<HistoryPassage>& passages,
                                           std::string_view ref) {
  for (std::size_t i = 0; i < passages.size(); ++i) {
    if (passages[i].ref == ref) return i;
  }
  return std::nullopt;
}

// The passage object of the passage with row id `id`, through `lookup`.
Result<JsonValue> full_passage(Statement& lookup, int64_t id) {
  COMMON_TRY(step_passage_by_id(lookup, id));
  COMMON_ASSIGN_OR_RETURN(JsonValue object, passage_row_object(lookup));
  lookup.reset();
  return object;
}

// The window of a read: its passages in history order and the references
// of its neighbours in the history, if any.
struct HistoryWindow {
  std::vector<HistoryPassage> passages;
  std::optional<std::string> previous;
  std::optional<std::string> next;
};

// Cuts the window of `before` and `after` passages around the centre, the
// passage `selected` of the lineage's last thread at `ordinal`, or the
// first passage of that thread at or after `ordinal` when `selected` is
// not in the history (a dropped copy, or a tool passage without `tools`).
// Walks from the centre's ordinal forward through that thread and backward
// through it and then its ancestors, reading one passage past each side
// for the neighbours.
Result<HistoryWindow> find_window(Database& db, const std::vector<LineageEntry>& lineage,
                                  std::string_view selected, int64_t ordinal, bool tools,
                                  std::size_t before, std::size_t after) {
  constexpr int64_t kNoFloor = std::numeric_limits<int64_t>::min();
  const LineageEntry& own = lineage.back();
  COMMON_ASSIGN_OR_RETURN(OrdinalGroups forward,
                          OrdinalGroups::open(db, own.thread, ordinal, own.limit, tools,
                                              OrdinalGroups::Direction::kForward));
  std::vector<HistoryPassage> group;
  COMMON_ASSIGN_OR_RETURN(const bool found, forward.next(group));
  if (!found) return common::fail(std::string(kHiddenText));
  const std::size_t c = position_of_ref(group, selected).value_or(0);
  const int64_t centre_ordinal = group.front().ordinal;

  // Each side nearest passage first, up to one more than it shows.
  std::vector<HistoryPassage> earlier;
  for (std::size_t i = c; i-- > 0;) earlier.push_back(std::move(group[i]));
  std::vector<HistoryPassage> later(std::make_move_iterator(group.begin() + c + 1),
                                    std::make_move_iterator(group.end()));
  HistoryPassage centre = std::move(group[c]);
  while (later.size() <= after) {
    COMMON_ASSIGN_OR_RETURN(const bool more, forward.next(group));
    if (!more) break;
    later.insert(later.end(), std::make_move_iterator(group.begin()),
                 std::make_move_iterator(group.end()));
  }
  for (std::size_t entry = lineage.size(); entry-- > 0 && earlier.size() <= before;) {
    const int64_t below = entry + 1 == lineage.size() ? centre_ordinal : lineage[entry].limit;
    COMMON_ASSIGN_OR_RETURN(OrdinalGroups backward,
                            OrdinalGroups::open(db, lineage[entry].thread, kNoFloor, below, tools,
                                                OrdinalGroups::Direction::kBackward));
    while (earlier.size() <= before) {
      COMMON_ASSIGN_OR_RETURN(const bool more, backward.next(group));
      if (!more) break;
      earlier.insert(earlier.end(), std::make_move_iterator(group.rbegin()),
                     std::make_move_iterator(group.rend()));
    }
  }

  HistoryWindow window;
  if (earlier.size() > before) window.previous = std::move(earlier[before].ref);
  if (later.size() > after) window.next = std::move(later[after].ref);
  earlier.resize(std::min(earlier.size(), before));
  later.resize(std::min(later.size(), after));
  window.passages.assign(std::make_move_iterator(earlier.rbegin()),
                         std::make_move_iterator(earlier.rend()));
  window.passages.push_back(std::move(centre));
  window.passages.insert(window.passages.end(), std::make_move_iterator(later.begin()),
                         std::make_move_iterator(later.end()));
  return window;
}

}  // namespace

Result<JsonValue> read_passage(Database& db, const JsonValue& command, const JsonValue& stats) {
  const std::string* read = common::json_as_string(common::json_member(command, "read"));
  const std::string selected = read ? *read : std::string();
  const uint64_t before = window_side(command, "before", kWindowDefaultBefore);
  const uint64_t after = window_side(command, "after", kWindowDefaultAfter);
  const bool tools = common::json_is_true(common::json_member(command, "tools"));

  // Any failure to find the passage, whatever its cause, reads as a stale
  // reference: the reader's answer is the same in every case.
  std::string thread;
  int64_t ordinal = 0;
  {
    Result<Statement> located = db.prepare("SELECT thread,ordinal FROM passages WHERE ref=?");
    if (!located || !located->bind_text(1, selected).ok() || !located->step_row().ok()) {
      return common::fail(std::string(kNoLongerIndexedText));
    }
    Result<std::string> located_thread = located->column_text(0);
    Result<int64_t> located_ordinal = located->column_int64(1);
    if (!located_thread || !located_ordinal) return common::fail(std::string(kNoLongerIndexedText));
    thread = std::move(*located_thread);
    ordinal = *located_ordinal;
  }

  // One read transaction: the window's rows are read after the lineage's.
  ReadTransaction transaction(db);
  COMMON_TRY(transaction.begin());
  std::unordered_set<std::string> visited;
  std::vector<LineageEntry> lineage;
  COMMON_TRY(collect_lineage(db, thread, kNoLimit, visited, lineage));

  JsonValue missing_parents = JsonValue::array();
  for (const LineageEntry& entry : lineage) {
    COMMON_ASSIGN_OR_RETURN(const bool indexed, thread_is_indexed(db, entry.thread));
    if (!indexed) missing_parents.push_back(entry.thread);
  }

  COMMON_ASSIGN_OR_RETURN(HistoryWindow found, find_window(db, lineage, selected, ordinal, tools,
                                                           static_cast<std::size_t>(before),
                                                           static_cast<std::size_t>(after)));

  JsonValue passages = JsonValue::array();
  {
    COMMON_ASSIGN_OR_RETURN(Statement lookup, db.prepare(passage_by_id_query()));
    for (const HistoryPassage& passage : found.passages) {
      COMMON_ASSIGN_OR_RETURN(JsonValue object, full_passage(lookup, passage.id));
      passages.push_back(std::move(object));
    }
  }
  JsonValue lineage_ids = JsonValue::array();
  for (LineageEntry& entry : lineage) lineage_ids.push_back(std::move(entry.thread));

  JsonValue window = JsonValue::object();
  window["stats"] = stats;
  window["selected"] = selected;
  window["passages"] = std::move(passages);
  window["previous"] = found.previous ? JsonValue(*found.previous) : JsonValue(nullptr);
  window["next"] = found.next ? JsonValue(*found.next) : JsonValue(nullptr);
  window["lineage"] = std::move(lineage_ids);
  window["missingParents"] = std::move(missing_parents);
  return window;
}

}  // namespace rollbook::history
