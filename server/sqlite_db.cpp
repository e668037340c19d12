#include "sqlite_db.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace quorvel::board::sqlite {

std::runtime_error failure(sqlite3* db, const std::string& what) {
  return std::runtime_error(what + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

Database open_database(const std::string& path, int flags) {
  sqlite3* opened = nullptr;
  const int result = sqlite3_open_v2(path.c_str(), &opened, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  Database db(opened);
  if (result != SQLITE_OK) {
    throw failure(db.get(), "cannot open " + path);
  }
  sqlite3_busy_timeout(db.get(),
                       static_cast<int>(std::chrono::milliseconds(lock_patience).count()));
  sqlite3_extended_result_codes(db.get(), 1);
  return db;
}

void run(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw failure(db, sql);
  }
}

Statement prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) !=
      SQLITE_OK) {
    throw failure(db, std::string("cannot prepare ") + sql);
  }
  return Statement(statement);
}

std::string column_text(sqlite3_stmt* statement, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  return text != nullptr
             ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)))
             : std::string();
}

void bind_text(sqlite3_stmt* statement, int parameter, std::string_view text) {
  sqlite3_bind_text(statement, parameter, text.data(), static_cast<int>(text.size()),
                    SQLITE_TRANSIENT);
}

StoreError failed_on(sqlite3* db) { return {StoreError::Kind::failed, sqlite3_errmsg(db)}; }

bool locked_out(sqlite3* db) { return (sqlite3_errcode(db) & 0xff) == SQLITE_BUSY; }

long long single_number(sqlite3* db, const char* sql) {
  const Statement statement = prepare(db, sql);
  long long number = 0;
  const Outcome<> read =
      each_row(db, statement.get(), [&](sqlite3_stmt* s) { number = sqlite3_column_int64(s, 0); });
  if (!read.done()) {
    throw std::runtime_error(std::string(sql) + ": " + read.why());
  }
  return number;
}

Outcome<Transaction> Transaction::begin(sqlite3* db) {
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return failed_on(db);
  }
  return Transaction(db);
}

Transaction::Transaction(Transaction&& moved) noexcept : db_(moved.db_) { moved.db_ = nullptr; }

Transaction::~Transaction() {
  if (db_ != nullptr) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

Outcome<> Transaction::commit() {
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return failed_on(db_);
  }
  db_ = nullptr;
  return Done{};
}

namespace {

// The process that holds the POSIX lock on `byte` of `fd` against a writer,
// as "name, pid N", or empty when none does or it cannot be told.
std::string lock_holder(int fd, off_t byte) {
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = byte;
  probe.l_len = 1;
  if (fd < 0 || ::fcntl(fd, F_GETLK, &probe) != 0 || probe.l_type == F_UNLCK || probe.l_pid <= 0) {
    return "";
  }
  std::string name;
  if (FILE* comm = std::fopen(("/proc/" + std::to_string(probe.l_pid) + "/comm").c_str(), "r")) {
    char line[64] = {};
    if (std::fgets(line, sizeof line, comm) != nullptr) {
      name.assign(line, strcspn(line, "\n"));
    }
    std::fclose(comm);
  }
  return (name.empty() ? "" : name + ", ") + "pid " + std::to_string(probe.l_pid);
}

}  // namespace

std::string write_lock_holder(const std::string& path, int db_fd) {
  constexpr off_t wal_write_lock = 120;
  constexpr off_t reserved_byte = 0x40000001;
  const int shm = ::open((path + "-shm").c_str(), O_RDONLY | O_CLOEXEC);
  std::string holder = lock_holder(shm, wal_write_lock);
  if (shm >= 0) {
    ::close(shm);
  }
  if (holder.empty()) {
    holder = lock_holder(db_fd, reserved_byte);
  }
  return "another program" + (holder.empty() ? "" : " (" + holder + ")");
}

std::runtime_error failure_at_start(sqlite3* db, const char* sql, const std::string& path,
                                    int db_fd) {
  if (locked_out(db)) {
    return std::runtime_error("cannot start on " + path + ": " + write_lock_holder(path, db_fd) +
                              " holds a write lock on it; let it finish its transaction, then "
                              "start the board again");
  }
  return failure(db, sql);
}

void run_at_start(sqlite3* db, const char* sql, const std::string& path, int db_fd) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw failure_at_start(db, sql, path, db_fd);
  }
}

}  // namespace quorvel::board::sqlite
