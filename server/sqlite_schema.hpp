// What a board does to its SQLite file before it serves and after it has
// stopped: holds it against a second board, brings an older schema up to
// date, checks a file that may have changed since a clean stop, and leaves
// the marker of one. Each refuses to start, by throwing, with a message for
// the operator.
#pragma once

#include <sqlite3.h>

#include <string>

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

// Reads every page once, without the cross-checks of integrity_check, so
// that a damaged database is refused at start rather than found out by
// the searches that read its broken pages: about a second for each million
// posts, during which the board does not listen.
void check_integrity(sqlite3* db, const std::string& path);

// Leaves the marker of a clean stop beside the database once every
// connection to it has closed and SQLite has emptied its WAL into it; not
// while another program keeps it open, as its WAL then stays.
void mark_clean_stop(const std::string& path);

// Whether the board stopped cleanly on the database at `path` and nothing
// has written it since; takes the marker away either way.
bool left_by_a_clean_stop(const std::string& path);

}  // namespace quorvel::board::sqlite
