// Opening the card database at start.
#include "keepsake/src/main/card_db.h"

#include <utility>

#include "common/platform/platform.h"
#include "common/text/text.h"

namespace keepsake {

std::string card_database_path(const std::string& data_home) {
  return common::join_path(data_home, "profile.sqlite");
}

common::Result<common::Database> open_card_database(const std::string& data_home) {
  if (!data_home.empty()) COMMON_TRY(common::create_directories(data_home));
  const std::string path = card_database_path(data_home);
  // Only decides the mode of a new file. When it cannot be made, SQLite's
  // own open fails too, and its text is the one the user should read.
  (void)common::create_private_file(path);
  COMMON_ASSIGN_OR_RETURN(common::Database db, common::Database::open(path));
  COMMON_TRY(db.register_text_function(std::string(kLowerFunction), common::to_lower));
  // On its own first, so that it waits for processes starting on a new card
  // at the same moment; the schema batch's own switch then finds it made.
  COMMON_TRY(db.switch_to_wal());
  COMMON_TRY(db.execute_batch(kSchemaSql));
  return db;
}

}  // namespace keepsake
