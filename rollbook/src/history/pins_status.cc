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

namespace rollbook::history {
namespace {

using common::Database;
using common::JsonValue;
using common::Result;
using common::Statement;

Result<int64_t> single_count(Database& db, std::string_view sql) {
  Result<Statement> prepared = db.prepare(sql);
  if (!prepared) return common::fail(std::move(prepared).error());
  COMMON_TRY(prepared->step_row());
  return prepared->column_int64(0);
}

}  // namespace

Result<JsonValue> list_pins(Database& db) {
  Result<Statement> prepared =
      db.prepare("SELECT ref,title,stamp FROM pins ORDER BY added DESC LIMIT 30");
  if (!prepared) return common::fail(std::move(prepared).error());
  Statement& statement = *prepared;
  JsonValue pins = JsonValue::array();
  while (true) {
    Result<bool> stepped = statement.step();
    if (!stepped) return common::fail(std::move(stepped).error());
    if (!*stepped) break;
    Result<std::string> ref = statement.column_text(0);
    if (!ref) return common::fail(std::move(ref).error());
    Result<std::string> title = statement.column_text(1);
    if (!title) return common::fail(std::move(title).error());
    Result<std::string> stamp = statement.column_text(2);
    if (!stamp) return common::fail(std::move(stamp).error());
    JsonValue entry = JsonValue::object();
    entry["ref"] = std::move(*ref);
    entry["timestamp"] = std::move(*stamp);
    entry["title"] = std::move(*title);
    pins.push_back(std::move(entry));
  }
  JsonValue result = JsonValue::object();
  result["pins"] = std::move(pins);
  return result;
}

Result<JsonValue> pin_passage(Database& db, const std::string& ref) {
  // Whatever stops the lookup (no such passage, a bad column, a busy
  // database), the reader's remedy is the same: search again.
  std::string title;
  std::string stamp;
  {
    const auto no_longer_indexed = [] {
      return common::fail("Passage no longer indexed; search again");
    };
    Result<Statement> lookup = db.prepare(
        "SELECT s.title,p.stamp FROM passages p JOIN sources s ON s.path=p.path WHERE p.ref=?");
    if (!lookup || !lookup->bind_text(1, ref).ok() || !lookup->step_row().ok()) {
      return no_longer_indexed();
    }
    Result<std::string> found_title = lookup->column_text(0);
    Result<std::string> found_stamp = lookup->column_text(1);
    if (!found_title || !found_stamp) return no_longer_indexed();
    title = std::move(*found_title);
    stamp = std::move(*found_stamp);
  }

  Result<Statement> insert = db.prepare(
      "INSERT OR REPLACE INTO pins(ref,title,stamp,added) VALUES(?,?,?,strftime('%s','now'))");
  if (!insert) return common::fail(std::move(insert).error());
  COMMON_TRY(insert->bind_text(1, ref));
  COMMON_TRY(insert->bind_text(2, title));
  COMMON_TRY(insert->bind_text(3, stamp));
  Result<bool> stepped = insert->step();
  if (!stepped) return common::fail(std::move(stepped).error());

  JsonValue result = JsonValue::object();
  result["pinned"] = ref;
  return result;
}

Result<JsonValue> unpin_passage(Database& db, const std::string& ref) {
  Result<Statement> remove = db.prepare("DELETE FROM pins WHERE ref=?");
  if (!remove) return common::fail(std::move(remove).error());
  COMMON_TRY(remove->bind_text(1, ref));
  Result<bool> stepped = remove->step();
  if (!stepped) return common::fail(std::move(stepped).error());

  JsonValue result = JsonValue::object();
  result["removed"] = ref;
  return result;
}

Result<JsonValue> index_status(Database& db, const std::string& codex_home,
                               const JsonValue& stats) {
  Result<int64_t> threads = single_count(db, "SELECT count(DISTINCT thread) FROM sources");
  if (!threads) return common::fail(std::move(threads).error());

  Result<Statement> prepared = db.prepare("SELECT kind,total FROM passage_kinds WHERE total>0");
  if (!prepared) return common::fail(std::move(prepared).error());
  Statement& statement = *prepared;
  JsonValue kinds = JsonValue::object();
  while (true) {
    Result<bool> stepped = statement.step();
    if (!stepped) return common::fail(std::move(stepped).error());
    if (!*stepped) break;
    Result<std::string> kind = statement.column_text(0);
    if (!kind) return common::fail(std::move(kind).error());
    Result<int64_t> count = statement.column_int64(1);
    if (!count) return common::fail(std::move(count).error());
    kinds[std::move(*kind)] = *count;
  }

  JsonValue status = JsonValue::object();
  status["kinds"] = std::move(kinds);
  status["sourceHome"] = common::to_valid_utf8(codex_home);
  status["stats"] = stats;
  status["threads"] = *threads;
  return status;
}

}  // namespace rollbook::history
