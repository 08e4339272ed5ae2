// The pins list, pinning and unpinning, and the status of the index. Pins
// work on the index as they find it (no refresh), so the reader's pin
// buttons answer at once.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/text/text.h"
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

}  // namespace

// Reads the newest pins first, at most kListedPins of them, and wraps them as {"pins":[...]}. An
// empty table gives an empty array. Every column is read as text, so one stored pin with a NULL
// title fails the whole list rather than being skipped.
Result<JsonValue> list_pins(Database& db) {
  COMMON_ASSIGN_OR_RETURN(
      Statement statement,
      db.prepare("SELECT ref,title,stamp FROM pins ORDER BY added DESC LIMIT ?"));
  COMMON_TRY(statement.bind_int64(1, kListedPins));
  JsonValue pins = JsonValue::array();
  while (true) {
    COMMON_ASSIGN_OR_RETURN(const bool stepped, statement.step());
    if (!stepped) break;
    COMMON_ASSIGN_OR_RETURN(std::string ref, statement.column_text(0));
    COMMON_ASSIGN_OR_RETURN(std::string title, statement.column_text(1));
    COMMON_ASSIGN_OR_RETURN(std::string stamp, statement.column_text(2));
    JsonValue entry = JsonValue::object();
    entry["ref"] = std::move(ref);
    entry["timestamp"] = std::move(stamp);
    entry["title"] = std::move(title);
    pins.push_back(std::move(entry));
  }
  JsonValue result = JsonValue::object();
  result["pins"] = std::move(pins);
  return result;
}

// Copies the passage's title and stamp into the pin row, so the pin can still be listed after its
// passage and source are purged from the index.
Result<JsonValue> pin_passage(Database& db, const std::string& ref) {
  // Whatever stops the lookup (no such passage, a bad column, a busy
  // database), the reader's remedy is the same: search again.
  std::string title;
  std::string stamp;
  {
    const auto no_longer_indexed = [] { return common::fail(std::string(kNoLongerIndexedText)); };
    Result<Statement> lookup = db.prepare(passage_query("s.title,p.stamp", "p.ref=?"));
    // A ref with no row, a failed prepare and a failed bind all end here with the same text.
    if (!lookup || !lookup->bind_text(1, ref).ok() || !lookup->step_row().ok()) {
      return no_longer_indexed();
    }
    Result<std::string> found_title = lookup->column_text(0);
    Result<std::string> found_stamp = lookup->column_text(1);
    // A stored NULL title or stamp also fails here, because column_text does not accept a non-text
    // column.
    if (!found_title || !found_stamp) return no_longer_indexed();
    title = std::move(*found_title);
    stamp = std::move(*found_stamp);
  }

  // Repinning a ref replaces its row instead of adding a second one, and resets added to now,
  // which moves it to the front of list_pins. The stamp is in whole seconds, so pins made within
  // one second tie on order.
  COMMON_ASSIGN_OR_RETURN(Statement insert,
                          db.prepare("INSERT OR REPLACE INTO pins(ref,title,stamp,added) "
                                     "VALUES(?,?,?,strftime('%s','now'))"));
  COMMON_TRY(insert.bind_text(1, ref));
  COMMON_TRY(insert.bind_text(2, title));
  COMMON_TRY(insert.bind_text(3, stamp));
  COMMON_TRY(insert.step());

  JsonValue result = JsonValue::object();
  result["pinned"] = ref;
  return result;
}

// Deleting a ref that was never pinned still succeeds and echoes the ref back.
Result<JsonValue> unpin_passage(Database& db, const std::string& ref) {
  COMMON_ASSIGN_OR_RETURN(Statement remove, db.prepare("DELETE FROM pins WHERE ref=?"));
  COMMON_TRY(remove.bind_text(1, ref));
  COMMON_TRY(remove.step());

  JsonValue result = JsonValue::object();
  result["removed"] = ref;
  return result;
}

// Assembles the status object. threads counts distinct thread values, so every source with an
// empty thread counts once, as a single thread. kinds holds only kinds whose total is above zero.
// The stats are passed through unchanged.
Result<JsonValue> index_status(Database& db, const std::string& codex_home,
                               const JsonValue& stats) {
  COMMON_ASSIGN_OR_RETURN(const int64_t threads,
                          db.query_int64("SELECT count(DISTINCT thread) FROM sources"));

  COMMON_ASSIGN_OR_RETURN(Statement statement,
                          db.prepare("SELECT kind,total FROM passage_kinds WHERE total>0"));
  JsonValue kinds = JsonValue::object();
  while (true) {
    COMMON_ASSIGN_OR_RETURN(const bool stepped, statement.step());
    if (!stepped) break;
    COMMON_ASSIGN_OR_RETURN(std::string kind, statement.column_text(0));
    COMMON_ASSIGN_OR_RETURN(const int64_t count, statement.column_int64(1));
    kinds[std::move(kind)] = count;
  }

  JsonValue status = JsonValue::object();
  status["kinds"] = std::move(kinds);
  // The home path is made valid UTF-8 before it is stored, so that writing the status as JSON does
  // not throw on a path with invalid bytes.
  status["sourceHome"] = common::to_valid_utf8(codex_home);
  status["stats"] = stats;
  status["threads"] = threads;
  return status;
}

}  // namespace rollbook::history
