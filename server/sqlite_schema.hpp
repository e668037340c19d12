// What a board does to its SQLite file before it serves and after it has
// stopped: holds it against a second board, brings an older schema up to
// date, checks a file that may have changed since a clean stop, and leaves
// the marker of one. Each refuses to start, by throwing, with a message for
// the operator; but the check, which may end once the board serves.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "outcome.hpp"
#include "sqlite_db.hpp"

namespace quorvel::board::sqlite {

// Holds a lock on the database file for the board's life, so that a second
// board on it is refused: each would keep a count of its own. flock() locks
// apart from the POSIX locks that SQLite takes on the same file, so no
// other program that opens the database is kept out. The descriptor must
// outlive every SQLite connection to the file, since closing any descriptor
// on it drops the POSIX locks that this process holds there.
class BoardLock {
 public:
  explicit BoardLock(const std::string& path);
  BoardLock(const BoardLock&) = delete;
  BoardLock& operator=(const BoardLock&) = delete;
  ~BoardLock();

  int fd() const { return fd_; }

 private:
  int fd_;
};

// Why this process cannot reach the database's folder, with what to do:
// the folder does not exist, or this user may not enter it. Empty when it
// can.
std::string why_not_reachable(const std::string& path);

// Why this process may not write the database: the file's own permission,
// or its folder's, where SQLite must create the journal beside it. Empty
// when it may.
std::string why_not_writable(const std::string& path);

// Brings the schema up to date, one version at a time, in one transaction:
// a board stopped halfway leaves the database as it was. `db_fd` is the
// board's lock on it, for saying who holds it up.
void migrate(sqlite3* db, const std::string& path, int db_fd);

// Whether the schema is not this board's: migrate then brings it up to
// date, or refuses a newer one.
bool needs_migration(sqlite3* db);

// The check of every page below, on `db` and this thread, before the
// board listens and without the write lock, which a migration after it
// takes, or names the program that holds. Throws when the file is damaged.
void check_integrity(sqlite3* db, const std::string& path);

// The check of every page of a database that may have changed since a
// board last stopped cleanly on it, without the cross-checks of
// integrity_check: about a second for each million posts. It runs on a
// connection and a thread of its own, so that the board answers its index
// and searches meanwhile, and it holds the write lock while it reads, so
// that what it passes is what the board goes on to write to: no post may
// be stored in a damaged file. It tells the log how far it has read.
class PageCheck {
 public:
  explicit PageCheck(const std::string& path);
  PageCheck(const PageCheck&) = delete;
  PageCheck& operator=(const PageCheck&) = delete;
  ~PageCheck();

  // Waits until the check has ended, or `until`: done once it has passed;
  // else failed, with the refusal of a damaged file for the operator, or
  // with why there is no verdict yet.
  Outcome<> passed_by(std::chrono::steady_clock::time_point until);
  bool passed();
  bool checking();
  // `damaged` runs once, with the refusal, should the check find the file
  // damaged: from the check's thread, or from this call when it already
  // has. Never after stop().
  void when_damaged(std::function<void(const std::string&)> damaged);
  // Gives up the check, which then has no verdict, and waits for its end.
  void stop();

 private:
  enum class Verdict { checking, passed, damaged, stopped };
  void check();
  void end(Verdict verdict, std::string why);
  static int wait_for_lock(void* check, int tries);

  const std::string path_;
  const std::uintmax_t size_;          // of the file and its WAL, at start
  Database db_;                        // the check's, and its thread's but for interrupts
  std::atomic<bool> stopping_{false};  // stop() has begun
  std::atomic<pid_t> thread_id_{0};    // the check's thread, whose reads tell its progress
  bool said_locked_ = false;           // the check's thread's
  std::mutex mutex_;                   // guards the three below
  std::condition_variable ended_;
  Verdict verdict_ = Verdict::checking;
  std::string why_;                                  // the refusal, once damaged
  std::function<void(const std::string&)> damaged_;  // to be told once damaged
  std::thread thread_;
};

// Leaves the marker of a clean stop beside the database once every
// connection to it has closed and SQLite has emptied its WAL into it; not
// while another program keeps it open, as its WAL then stays.
void mark_clean_stop(const std::string& path);

// Whether the board stopped cleanly on the database at `path` and nothing
// has written it since; takes the marker away either way.
bool left_by_a_clean_stop(const std::string& path);

}  // namespace quorvel::board::sqlite
