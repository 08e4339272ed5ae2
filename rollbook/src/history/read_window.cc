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

// A passage of the gathered history: what the centre search and the window
// need. The passage's columns are read in full only for the window.
struct HistoryPassage {
  int64_t id;
  std::string ref;
  std::string thread;
  int64_t ordinal;
};

// The columns of the history statement: those of kPassageColumns, except
// that the body is only typed (its text is read for the window alone), then
// the fingerprint at kFingerprintColumn and the row id.
constexpr std::string_view kLightColumns =
    "p.ref,p.thread,s.title,p.stamp,p.kind,typeof(p.body),p.path,p.line,p.ordinal,p.turn,"
    "p.fingerprint,p.id";
constexpr int kBodyColumn = 5;
constexpr int kIdColumn = kFingerprintColumn + 1;

// The type name that a column-type failure text gives for a stored type.
std::string_view type_name(std::string_view stored) {
  if (stored == "null") return "Null";
  if (stored == "integer") return "Integer";
  if (stored == "real") return "Real";
  if (stored == "blob") return "Blob";
  return "Text";
}

// Reads the current row without the body's text, checking the column types
// as passage_row_object would: every column of the passage object, the
// fingerprint and the id. The first column that holds another type than the
// one it is read as fails with the same text passage_row_object would give.
Result<HistoryPassage> read_light_row(const Statement& row, std::string& fingerprint) {
  HistoryPassage passage;
  for (int index = 0; index <= kFingerprintColumn; ++index) {
    if (index == kBodyColumn) {
      // Unwrapped by hand: GCC 12 warns maybe-uninitialized on the macro here.
      Result<std::string> stored = row.column_text(index);
      if (!stored) return common::fail(std::move(stored).error());
      if (*stored != "text") {
        return common::fail("Invalid column type " + std::string(type_name(*stored)) +
                            " at index: " + std::to_string(kBodyColumn) + ", name: body");
      }
    } else if (index == 7 || index == 8) {  // line, ordinal
      COMMON_ASSIGN_OR_RETURN(const int64_t value, row.column_int64(index));
      if (index == 8) passage.ordinal = value;
    } else {
      COMMON_ASSIGN_OR_RETURN(std::string text, row.column_text(index));
      if (index == 0) passage.ref = std::move(text);
      if (index == 1) passage.thread = std::move(text);
      if (index == kFingerprintColumn) fingerprint = std::move(text);
    }
  }
  COMMON_ASSIGN_OR_RETURN(passage.id, row.column_int64(kIdColumn));
  return passage;
}

// Appends the passages of `entry` to `history` in ordinal order, dropping
// copies (equal thread, ordinal and fingerprint). Rows come ordered by
// ordinal and every row of one entry has the entry's thread, so only the
// fingerprints of the current ordinal need remembering.
common::Status gather_thread(Database& db, const LineageEntry& entry, bool tools,
                             std::vector<HistoryPassage>& history) {
  std::string condition = "p.thread=? AND p.ordinal<? ";
  if (!tools) condition += "AND p.kind!='tool'";
  condition += " ORDER BY p.ordinal,p.byte";
  COMMON_ASSIGN_OR_RETURN(Statement statement, db.prepare(passage_query(kLightColumns, condition)));
  COMMON_TRY(statement.bind_text(1, entry.thread));
  COMMON_TRY(statement.bind_int64(2, entry.limit));

  std::optional<int64_t> current_ordinal;
  std::set<std::string> fingerprints_at_ordinal;
  std::string fingerprint;
  while (true) {
    COMMON_ASSIGN_OR_RETURN(const bool stepped, statement.step());
    if (!stepped) return {};
    COMMON_ASSIGN_OR_RETURN(HistoryPassage passage, read_light_row(statement, fingerprint));
    if (current_ordinal != passage.ordinal) {
      current_ordinal = passage.ordinal;
      fingerprints_at_ordinal.clear();
    }
    if (!fingerprints_at_ordinal.insert(std::move(fingerprint)).second) continue;
    history.push_back(std::move(passage));
  }
}

// The index of the first passage whose `ref` is the string `ref`.
std::optional<std::size_t> position_of_ref(const std::vector<HistoryPassage>& history,
                                           std::string_view ref) {
  for (std::size_t i = 0; i < history.size(); ++i) {
    if (history[i].ref == ref) return i;
  }
  return std::nullopt;
}

// The index of the first passage of `thread` whose ordinal is at least
// `ordinal`.
std::optional<std::size_t> find_passage_at_or_after(const std::vector<HistoryPassage>& history,
                                                    std::string_view thread, int64_t ordinal) {
  for (std::size_t i = 0; i < history.size(); ++i) {
    if (history[i].thread == thread && history[i].ordinal >= ordinal) return i;
  }
  return std::nullopt;
}

// The passage object of the passage with row id `id`, through `lookup`.
Result<JsonValue> full_passage(Statement& lookup, int64_t id) {
  lookup.reset();
  COMMON_TRY(lookup.bind_int64(1, id));
  COMMON_TRY(lookup.step_row());
  COMMON_ASSIGN_OR_RETURN(JsonValue object, passage_row_object(lookup));
  lookup.reset();
  return object;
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
  std::vector<HistoryPassage> history;
  for (const LineageEntry& entry : lineage) {
    COMMON_ASSIGN_OR_RETURN(const bool indexed, thread_is_indexed(db, entry.thread));
    if (!indexed) missing_parents.push_back(entry.thread);
    COMMON_TRY(gather_thread(db, entry, tools, history));
  }

  std::optional<std::size_t> centre = position_of_ref(history, selected);
  if (!centre) centre = find_passage_at_or_after(history, thread, ordinal);
  if (!centre) return common::fail(std::string(kHiddenText));

  const std::size_t c = *centre;
  const std::size_t n = history.size();
  const std::size_t start = before > c ? 0 : c - before;
  const std::size_t end = std::min<std::size_t>(c + after + 1, n);

  JsonValue passages = JsonValue::array();
  {
    COMMON_ASSIGN_OR_RETURN(Statement lookup, db.prepare(passage_by_id_query()));
    for (std::size_t i = start; i < end; ++i) {
      COMMON_ASSIGN_OR_RETURN(JsonValue object, full_passage(lookup, history[i].id));
      passages.push_back(std::move(object));
    }
  }
  JsonValue lineage_ids = JsonValue::array();
  for (LineageEntry& entry : lineage) lineage_ids.push_back(std::move(entry.thread));

  JsonValue window = JsonValue::object();
  window["stats"] = stats;
  window["selected"] = selected;
  window["passages"] = std::move(passages);
  window["previous"] = start > 0 ? JsonValue(history[start - 1].ref) : JsonValue(nullptr);
  window["next"] = end < n ? JsonValue(history[end].ref) : JsonValue(nullptr);
  window["lineage"] = std::move(lineage_ids);
  window["missingParents"] = std::move(missing_parents);
  return window;
}

}  // namespace rollbook::history
