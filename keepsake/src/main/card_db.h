// The card database: profile.sqlite under the data home, its schema, and the
// one connection keepsake holds for its whole run.
#ifndef KEEPSAKE_MAIN_CARD_DB_H_
#define KEEPSAKE_MAIN_CARD_DB_H_

#include <string>
#include <string_view>

#include "common/result.h"
#include "common/sqlite/sqlite.h"

namespace keepsake {

// The schema batch run at every start: WAL journal, a 5000 ms busy timeout,
// the profile_fields table and its lookup index. SQLite keeps the creating
// texts in the file as written, so their spacing is part of the format.
// An existing table or index of the same name is left as it is.
inline constexpr std::string_view kSchemaSql =
    "PRAGMA journal_mode=WAL; PRAGMA busy_timeout=5000;\n"
    "      CREATE TABLE IF NOT EXISTS profile_fields (\n"
    "        id TEXT PRIMARY KEY, category TEXT NOT NULL, label TEXT NOT NULL,\n"
    "        value TEXT NOT NULL, context TEXT NOT NULL, source TEXT NOT NULL,\n"
    "        updated_at INTEGER NOT NULL, archived_at INTEGER\n"
    "      );\n"
    "      CREATE INDEX IF NOT EXISTS profile_field_lookup ON "
    "profile_fields(category,label,archived_at);";

// The SQL function that keepsake registers on its connection: the full
// Unicode lowercase form of a text (common::to_lower), so that stored texts
// compare with a query lowercased the same way. SQLite's own lower() folds
// the ASCII letters only.
inline constexpr std::string_view kLowerFunction = "keepsake_lower";

// "profile.sqlite" joined onto `data_home` (just the file name when the data
// home is the empty path).
std::string card_database_path(const std::string& data_home);

// Creates `data_home` (unless it is the empty path) and its missing parents,
// opens the card database in it, registers kLowerFunction, switches it to WAL
// (waiting for other processes that switch it at the same moment) and runs
// kSchemaSql. A database file that does not exist yet is made for the user
// alone first, so SQLite's log files beside it inherit that mode. Fails with
// the operating system's text when the folder cannot be made, or with the
// engine's text when the database cannot be opened or prepared; statements
// of the batch before a failing one stay done.
common::Result<common::Database> open_card_database(const std::string& data_home);

}  // namespace keepsake

#endif  // KEEPSAKE_MAIN_CARD_DB_H_
