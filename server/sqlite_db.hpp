// One SQLite connection as the board uses it: the connection and its
// statements, each owned; rows stepped through so that a failed step is
// never taken for the end; a write transaction that rolls back unless it is
// committed; and, when a write lock keeps the board out, who holds it.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "outcome.hpp"

namespace quorvel::board::sqlite {

// How long a connection waits for another's lock before it gives up, unless
// its search's bound ends the wait sooner.
constexpr std::chrono::seconds lock_patience{5};

struct CloseDatabase {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// `what` failed, with SQLite's message on `db`.
std::runtime_error failure(sqlite3* db, const std::string& what);

// Opens the database at `path` with `flags`, for one thread, waiting
// lock_patience for another's lock. Throws when it cannot.
Database open_database(const std::string& path, int flags);

// Runs `sql`, which returns no rows. Throws when it fails.
void run(sqlite3* db, const char* sql);

// Kept for the connection's life. Throws when `sql` does not compile.
Statement prepare(sqlite3* db, const char* sql);

std::string column_text(sqlite3_stmt* statement, int column);
void bind_text(sqlite3_stmt* statement, int parameter, std::string_view text);

// What failed on `db` just now, as a store's outcome.
StoreError failed_on(sqlite3* db);
// Whether what failed on `db` just now failed because another connection
// holds the lock that it needed.
bool locked_out(sqlite3* db);

// Steps `statement` through its rows, handing each to `row`, and resets it:
// a statement left on a row keeps its read transaction open, and the reader
// would go on seeing the board as it was then. Fails, with SQLite's
// message, when a step fails, which a partial result must never hide.
template <typename Row>
Outcome<> each_row(sqlite3* db, sqlite3_stmt* statement, Row row) {
  int step = SQLITE_ROW;
  while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
    row(statement);
  }
  Outcome<> outcome = Done{};
  if (step != SQLITE_DONE) {
    outcome = failed_on(db);
  }
  sqlite3_reset(statement);
  return outcome;
}

// The one number that `sql` reads, at start or in a removal. Throws when it
// cannot be read.
long long single_number(sqlite3* db, const char* sql);

// A write transaction that rolls back unless it is committed, whichever
// way its scope is left: past a failed statement, or by an exception.
class Transaction {
 public:
  // Takes the write lock at once, so that no statement inside waits for it.
  // Fails, with SQLite's message, which stays on the connection too.
  static Outcome<Transaction> begin(sqlite3* db);

  Transaction(Transaction&& moved) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // Fails, with SQLite's message, when it could not commit; then it rolls
  // back.
  Outcome<> commit();

 private:
  explicit Transaction(sqlite3* db) : db_(db) {}

  sqlite3* db_;  // none once committed, rolled back or moved from
};

// "another program (name, pid N)": the one that holds the write lock of the
// database at `path`, which SQLite takes on a byte of the shared-memory
// file in WAL mode, or on the database itself (`db_fd`) in its older
// journal mode. Only on the way out: opening and closing another
// descriptor on a file drops this process's own POSIX locks on it.
std::string write_lock_holder(const std::string& path, int db_fd);

// Why `sql` failed at start on the database at `path`, saying who holds it
// up when it is locked.
std::runtime_error failure_at_start(sqlite3* db, const char* sql, const std::string& path,
                                    int db_fd);

// Runs `sql` at start. Throws failure_at_start when it fails.
void run_at_start(sqlite3* db, const char* sql, const std::string& path, int db_fd);

}  // namespace quorvel::board::sqlite
