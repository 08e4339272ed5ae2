// Another connection's write transaction on a database file, held while a
// test opens the same file, as another process holds it while it resets a
// new database or switches it to WAL.
#ifndef TESTS_SUPPORT_WRITE_LOCK_H_
#define TESTS_SUPPORT_WRITE_LOCK_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/sqlite/sqlite.h"

namespace test_support {

// Opens `path` (creating the file) and begins an immediate transaction on
// it, so that this connection holds the database's write lock. A thread of
// its own commits it after `hold`, or as soon as release() is called.
// Throws when the lock cannot be taken. The destructor releases and joins.
class HeldWriteLock {
 public:
  HeldWriteLock(const std::string& path, std::chrono::milliseconds hold);
  HeldWriteLock(const HeldWriteLock&) = delete;
  HeldWriteLock& operator=(const HeldWriteLock&) = delete;
  ~HeldWriteLock();

  void release();

 private:
  std::optional<common::Database> db_;
  std::mutex mutex_;
  std::condition_variable released_;
  bool release_ = false;  // guarded by mutex_
  std::thread committer_;
};

// The journal mode of the database at `path` as a new connection reads it
// ("delete", "wal", ...), or the engine's text.
std::string journal_mode(const std::string& path);

}  // namespace test_support

#endif  // TESTS_SUPPORT_WRITE_LOCK_H_
