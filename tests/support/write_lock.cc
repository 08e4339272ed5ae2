// The held write transaction and the journal-mode reading.
#include "tests/support/write_lock.h"

#include <stdexcept>

namespace test_support {

HeldWriteLock::HeldWriteLock(const std::string& path, std::chrono::milliseconds hold) {
  common::Result<common::Database> db = common::Database::open(path);
  if (!db.ok()) throw std::runtime_error("held write lock: " + db.error());
  db_.emplace(std::move(db).value());
  // BEGIN IMMEDIATE takes the write lock at once, so other connections see the database busy as
  // soon as the constructor returns.
  const common::Status begun = db_->execute_batch("BEGIN IMMEDIATE");
  if (!begun.ok()) throw std::runtime_error("held write lock: " + begun.error());
  // The predicate keeps waiting through spurious wakeups. It also ends the wait at once when
  // release() ran before the thread started waiting.
  committer_ = std::thread([this, hold] {
    std::unique_lock<std::mutex> lock(mutex_);
    released_.wait_for(lock, hold, [this] { return release_; });
    (void)db_->execute_batch("COMMIT");
  });
}

HeldWriteLock::~HeldWriteLock() {
  // Releasing first makes the join wait only for the commit, not for the rest of `hold`.
  release();
  committer_.join();
}

void HeldWriteLock::release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    release_ = true;
  }
  released_.notify_all();
}

std::string journal_mode(const std::string& path) {
  common::Result<common::Database> db = common::Database::open(path);
  // Errors come back in the same string as the mode, so a test comparing the result with "wal"
  // fails and shows the engine's message.
  if (!db.ok()) return db.error();
  common::Result<common::Statement> mode = db->prepare("PRAGMA journal_mode");
  if (!mode.ok()) return mode.error();
  if (common::Status row = mode->step_row(); !row.ok()) return row.error();
  common::Result<std::string> text = mode->column_text(0);
  return text.ok() ? *text : text.error();
}

}  // namespace test_support
