// The board's posts in one SQLite file, the store that needs nothing set
// up. WAL lets a few reader connections, one per reader thread, read side by
// side while the one writer thread commits whatever has queued up in one
// transaction, so that many posts share one sync under load.
#include "sqlite_store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "log.hpp"
#include "wire/utf8.hpp"

namespace quorvel::board {

namespace {

// What keeps the search index in step with the posts table, which each
// step that makes that table anew must make again.
constexpr std::string_view index_triggers =
    "CREATE TRIGGER posts_text_insert AFTER INSERT ON posts BEGIN"
    " INSERT INTO posts_text(rowid, name, article) VALUES (new.id, new.name, new.article);"
    " END;"
    "CREATE TRIGGER posts_text_delete AFTER DELETE ON posts BEGIN"
    " INSERT INTO posts_text(posts_text, rowid, name, article)"
    " VALUES ('delete', old.id, old.name, old.article);"
    " END;"
    "CREATE TRIGGER posts_text_update AFTER UPDATE ON posts BEGIN"
    " INSERT INTO posts_text(posts_text, rowid, name, article)"
    " VALUES ('delete', old.id, old.name, old.article);"
    " INSERT INTO posts_text(rowid, name, article) VALUES (new.id, new.name, new.article);"
    " END;";

// One step of the schema, and what it costs on a database that holds posts:
// what the log calls it, and how much room it needs free for each byte of
// the posts' text (see check_room_to_migrate).
struct SchemaStep {
  std::string sql;
  const char* verb;     // such as "index"; empty when it costs nothing worth a word
  const char* doing;    // "indexing"
  const char* done;     // "indexed"
  const char* purpose;  // " for search"
  std::uintmax_t room_per_text_byte;
};

// Each step brings the schema from the version of its place in the list to
// the next: adding a version is adding a step. 1: the posts. 2: posts_text,
// the trigram index that search looks up, which holds every run of three
// characters, case folded, and no copy of the posts: it reads them from
// the posts table. 3: the posts table anew, with AUTOINCREMENT: without it
// SQLite numbers a post one past the highest number there is, and the
// number of a removed newest post went to the next one, which a second
// `remove` of that number then took. The copy keeps every number, which
// the index refers to, and SQLite drops the old table's index and triggers
// with it.
const std::vector<SchemaStep>& schema_steps() {
  static const std::vector<SchemaStep> steps = {
      {"CREATE TABLE posts ("
       " id INTEGER PRIMARY KEY,"
       " name TEXT NOT NULL,"
       " article TEXT NOT NULL,"
       " created INTEGER NOT NULL DEFAULT (unixepoch()));"
       "CREATE INDEX posts_by_name ON posts(name);"
       "INSERT INTO posts(name, article) VALUES ('welcome',"
       " 'Welcome to QUORVEL. Press Post to write your own article.');",
       "", "", "", "", 0},
      {"CREATE VIRTUAL TABLE posts_text USING fts5(name, article, content='posts',"
       " content_rowid='id', tokenize='trigram case_sensitive 0');"
       "INSERT INTO posts_text(posts_text) VALUES ('rebuild');"
       // A rebuild leaves the index in many pieces, each of which every search
       // would look through; merged, a search at a million posts costs a third.
       "INSERT INTO posts_text(posts_text) VALUES ('optimize');" +
           std::string(index_triggers),
       // The index goes into the WAL and then into the database at the
       // checkpoint, so it needs twice its size free. Measured: 5.6 to 11.8
       // times the posts' text, by how varied the text is.
       "index", "indexing", "indexed", " for search", 12},
      {"CREATE TABLE posts_numbered ("
       " id INTEGER PRIMARY KEY AUTOINCREMENT,"
       " name TEXT NOT NULL,"
       " article TEXT NOT NULL,"
       " created INTEGER NOT NULL DEFAULT (unixepoch()));"
       "INSERT INTO posts_numbered(id, name, article, created)"
       " SELECT id, name, article, created FROM posts ORDER BY id;"
       "DROP TABLE posts;"
       "ALTER TABLE posts_numbered RENAME TO posts;"
       "CREATE INDEX posts_by_name ON posts(name);" +
           std::string(index_triggers),
       // The copy, in the WAL and then in the database, beside the old
       // table until the checkpoint.
       "copy", "copying", "copied", " so that no removed post's number is given again", 3},
  };
  return steps;
}
long long schema_version() { return static_cast<long long>(schema_steps().size()); }

using steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long a connection waits for another's lock before it gives up, unless
// its search's bound ends the wait sooner.
constexpr auto lock_patience = 5s;
// A text longer than this many characters that its rarest trigrams (below)
// cannot look up is looked up in the index by a piece of this many, and the
// posts found are then checked for the whole text: FTS5 follows every
// trigram of a phrase through every post that has them all, so a phrase's
// cost grows with its length.
constexpr std::size_t piece_characters = 32;
// A text of several words, or a long one, is looked up by its rarest
// trigrams, and the posts found are checked for the whole text: a phrase
// makes FTS5 read the positions of each of its trigrams in every post that
// holds them all, and the common ones, such as a letter, a space and a
// letter, are in a fifth of the posts. A single word of up to
// piece_characters is looked up by its phrase, which costs less than
// weighing its trigrams. How common each trigram is among the newest posts
// is read from the newest posts that hold it, this many at most, for this
// many of the text's different trigrams.
constexpr int trigram_sample = 50;
constexpr std::size_t trigrams_weighed = 32;
// Trigrams are added, rarest first, until the posts expected to hold them
// all are this few, or there are this many of them: each costs a reading of
// the posts that hold it.
constexpr double few_enough_posts = 50;
constexpr std::size_t most_trigrams_looked_up = 4;
// A lookup by trigrams that leaves this many posts or more to check is not
// made: a phrase, whose positions rule most posts out without reading
// them, costs less. Trigrams that each seem rare may come together far more
// often than their shares say, as those of one word do: the posts that hold
// them all are found first, up to this many, and then each is read and
// checked.
constexpr int most_posts_to_check = 500;
// How many of SQLite's steps a query takes between two looks at its bound.
constexpr int steps_between_looks = 1000;
// Readers that always overlap keep a passive checkpoint from ever starting
// the WAL over: past this many pages, the writer waits a moment for them to
// leave it, so that the next commit writes from its start again.
// The wait grows with the WAL, from restart_wait at restart_after_pages, so
// that readers slowed down by a busy machine cannot keep it from starting
// over for long, while the writer, which waits, seldom waits long.
constexpr int restart_after_pages = 1000;
constexpr auto restart_wait = 20ms;
constexpr auto longest_restart_wait = 500ms;
constexpr auto restart_retry = 100ms;
// What a WAL that has grown past this is cut back to when it starts over.
constexpr long long wal_kept_bytes = 16LL << 20;

struct CloseDatabase {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

std::runtime_error failure(sqlite3* db, const std::string& what) {
  return std::runtime_error(what + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

void run(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw failure(db, sql);
  }
}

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

// "another program (name, pid N)": the one that holds the write lock of the
// database at `path`, which SQLite takes on a byte of the shared-memory
// file in WAL mode, or on the database itself (`db_fd`) in its older
// journal mode. Only on the way out: opening and closing another
// descriptor on a file drops this process's own POSIX locks on it.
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

// Why the board cannot start on `path` when SQLite said that it was busy.
std::runtime_error locked_at_start(const std::string& path, int db_fd) {
  return std::runtime_error("cannot start on " + path + ": " + write_lock_holder(path, db_fd) +
                            " holds a write lock on it; let it finish its transaction, then start "
                            "the board again");
}

// Why `sql` failed at start, saying who holds the database up when it is
// locked.
std::runtime_error failure_at_start(sqlite3* db, const char* sql, const std::string& path,
                                    int db_fd) {
  if ((sqlite3_errcode(db) & 0xff) == SQLITE_BUSY) {
    return locked_at_start(path, db_fd);
  }
  return failure(db, sql);
}

void run_at_start(sqlite3* db, const char* sql, const std::string& path, int db_fd) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw failure_at_start(db, sql, path, db_fd);
  }
}

// A write transaction that rolls back unless it is committed, whichever
// way its scope is left: past a failed statement, or by an exception.
class Transaction {
 public:
  // Takes the write lock at once, so that no statement inside waits for it.
  explicit Transaction(sqlite3* db)
      : db_(db),
        open_(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() {
    if (open_) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }

  // False, with SQLite's message on the connection, when it could not begin.
  bool began() const { return open_; }
  // False, with SQLite's message on the connection, when it could not
  // commit; then it rolls back.
  bool commit() {
    open_ = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK;
    return !open_;
  }

 private:
  sqlite3* db_;
  bool open_;  // begun and neither committed nor rolled back
};

// Holds a lock on the database file for the board's life, so that a second
// board on it is refused: each would keep a count of its own. flock() locks
// apart from the POSIX locks that SQLite takes on the same file, so no
// other program that opens the database is kept out. The descriptor must
// outlive every SQLite connection to the file, since closing any descriptor
// on it drops the POSIX locks that this process holds there.
class BoardLock {
 public:
  explicit BoardLock(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) {
      throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    }
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      const int why = errno;
      ::close(fd_);
      throw std::runtime_error(
          why == EWOULDBLOCK
              ? "another quorvel-board is serving " + path +
                    "; two boards on one SQLite file would each count its posts wrongly. Stop "
                    "it first, or give this board another --db"
              : "cannot lock " + path + ": " + std::strerror(why));
    }
  }
  BoardLock(const BoardLock&) = delete;
  BoardLock& operator=(const BoardLock&) = delete;
  ~BoardLock() { ::close(fd_); }

  int fd() const { return fd_; }

 private:
  int fd_;
};

// Why this process may not write the database: the file's own permission,
// or its folder's, where SQLite must create the journal beside it.
std::string why_not_writable(const std::string& path) {
  if (::access(path.c_str(), W_OK) != 0 && errno != ENOENT) {
    return std::strerror(errno);
  }
  const std::filesystem::path folder = std::filesystem::absolute(path).parent_path();
  if (::access(folder.c_str(), W_OK) != 0) {
    return std::string(std::strerror(errno)) + " (the folder " + folder.string() +
           ", where the journal is kept)";
  }
  return "";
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

// Steps `statement` through its rows, handing each to `row`, and resets it:
// a statement left on a row keeps its read transaction open, and the reader
// would go on seeing the board as it was then. Fails, with SQLite's
// message, when a step fails, which a partial result must never hide.
template <typename Row>
StoreOutcome each_row(sqlite3* db, sqlite3_stmt* statement, Row row) {
  int step = SQLITE_ROW;
  while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
    row(statement);
  }
  StoreOutcome outcome;
  if (step != SQLITE_DONE) {
    outcome = {StoreOutcome::Kind::failed, sqlite3_errmsg(db)};
  }
  sqlite3_reset(statement);
  return outcome;
}

long long single_number(sqlite3* db, const char* sql) {
  const Statement statement = prepare(db, sql);
  long long number = 0;
  const StoreOutcome read =
      each_row(db, statement.get(), [&](sqlite3_stmt* s) { number = sqlite3_column_int64(s, 0); });
  if (!read.done()) {
    throw std::runtime_error(std::string(sql) + ": " + read.why);
  }
  return number;
}

std::string in_megabytes(std::uintmax_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return text;
}

// What bringing an older database up to date does, in the log's words: its
// costliest step's, whose words it takes, and the room that all its steps
// need for each byte of the posts' text.
struct Migration {
  const SchemaStep* costliest = nullptr;  // none when no step costs anything
  std::uintmax_t room_per_text_byte = 0;
};

Migration migration_from(long long found) {
  Migration migration;
  for (long long step = found; step < schema_version(); ++step) {
    const SchemaStep& each = schema_steps()[static_cast<std::size_t>(step)];
    migration.room_per_text_byte += each.room_per_text_byte;
    if (each.room_per_text_byte > 0 &&
        (migration.costliest == nullptr ||
         each.room_per_text_byte > migration.costliest->room_per_text_byte)) {
      migration.costliest = &each;
    }
  }
  return migration;
}

// Refuses at start a migration that would fill the disk: indexing takes
// about a minute at a million posts, in one transaction, and would fail
// after minutes, and meanwhile leave no room to every other program there.
void check_room_to_migrate(sqlite3* db, const std::string& path, const Migration& migration) {
  const auto text = static_cast<std::uintmax_t>(single_number(
      db,
      "SELECT coalesce(sum(length(CAST(name AS BLOB)) + length(CAST(article AS BLOB))), 0)"
      " FROM posts"));
  const std::filesystem::path folder = std::filesystem::absolute(path).parent_path();
  std::error_code unknown;  // then `available` is the largest value: no refusal
  const std::uintmax_t available = std::filesystem::space(folder, unknown).available;
  if (available / migration.room_per_text_byte < text) {
    throw std::runtime_error(std::string("cannot ") + migration.costliest->verb + " " + path +
                             migration.costliest->purpose + ": it needs about " +
                             in_megabytes(text * migration.room_per_text_byte) + " free in " +
                             folder.string() + ", where " + in_megabytes(available) +
                             " are free; make room, or move the database to a larger disk");
  }
}

// Tells the log every ten seconds, while it lives, that a migration on
// `db` goes on.
class Migrating {
 public:
  Migrating(sqlite3* db, const std::string& path, const char* doing)
      : db_(db), path_(path), doing_(doing) {
    sqlite3_progress_handler(db_, 100000, &Migrating::progress, this);
  }
  Migrating(const Migrating&) = delete;
  Migrating& operator=(const Migrating&) = delete;
  ~Migrating() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }

  double seconds() const { return std::chrono::duration<double>(steady::now() - began_).count(); }

 private:
  // An SQLite progress handler; never interrupts.
  static int progress(void* context) {
    auto& migrating = *static_cast<Migrating*>(context);
    if (steady::now() >= migrating.next_word_) {
      log_line("quorvel-board: still %s %s, %.0f s so far", migrating.doing_,
               migrating.path_.c_str(), migrating.seconds());
      migrating.next_word_ += std::chrono::seconds(10);
    }
    return 0;
  }

  sqlite3* db_;
  const std::string& path_;
  const char* doing_;
  steady::time_point began_ = steady::now();
  steady::time_point next_word_ = began_ + std::chrono::seconds(10);
};

// Brings the schema up to date, one version at a time, in one transaction:
// a board stopped halfway leaves the database as it was.
void migrate(sqlite3* db, const std::string& path, int db_fd) {
  Transaction transaction(db);
  if (!transaction.began()) {
    throw failure_at_start(db, "BEGIN IMMEDIATE", path, db_fd);
  }
  const long long found = single_number(db, "PRAGMA user_version");
  const long long version = schema_version();
  if (found > version) {
    throw std::runtime_error(path + " was written by a newer quorvel-board (schema " +
                             std::to_string(found) + ")");
  }
  if (found == version) {
    return;
  }
  // A new database has no posts to carry over.
  const Migration migration = found > 0 ? migration_from(found) : Migration{};
  const SchemaStep* said = migration.costliest;
  const long long posts = said != nullptr ? single_number(db, "SELECT count(*) FROM posts") : 0;
  if (said != nullptr) {
    check_room_to_migrate(db, path, migration);
    log_line("quorvel-board: %s %lld posts of %s%s, once (schema %lld to %lld)…", said->doing,
             posts, path.c_str(), said->purpose, found, version);
  }
  // Made after the transaction, so that its handler is gone by the rollback.
  const Migrating migrating(db, path, said != nullptr ? said->doing : "");
  for (auto step = schema_steps().begin() + found; step != schema_steps().end(); ++step) {
    run(db, step->sql.c_str());
  }
  run(db, ("PRAGMA user_version = " + std::to_string(version)).c_str());
  if (!transaction.commit()) {
    throw failure(db, "COMMIT");
  }
  if (said != nullptr) {
    log_line("quorvel-board: %s %lld posts of %s%s in %.1f s", said->done, posts, path.c_str(),
             said->purpose, migrating.seconds());
  }
}

// Says in the log every ten seconds, while it lives, that `what` goes on.
// From a thread of its own: a check is one step of SQLite's, which calls no
// progress handler until it ends.
class StillGoing {
 public:
  explicit StillGoing(std::string what)
      : what_(std::move(what)), thread_([this] {
          std::unique_lock lock(mutex_);
          while (!ended_.wait_for(lock, 10s, [this] { return over_; })) {
            log_line("quorvel-board: still %s, %.0f s so far", what_.c_str(), seconds());
          }
        }) {}
  StillGoing(const StillGoing&) = delete;
  StillGoing& operator=(const StillGoing&) = delete;
  ~StillGoing() {
    {
      const std::lock_guard lock(mutex_);
      over_ = true;
    }
    ended_.notify_one();
    thread_.join();
  }

  double seconds() const { return std::chrono::duration<double>(steady::now() - began_).count(); }

 private:
  const std::string what_;
  const steady::time_point began_ = steady::now();
  std::mutex mutex_;
  std::condition_variable ended_;
  bool over_ = false;  // guarded by mutex_
  std::thread thread_;
};

// Reads every page once, without the cross-checks of integrity_check, so
// that a damaged database is refused at start rather than found out by
// the searches that read its broken pages: about a second for each million
// posts, during which the board does not listen.
void check_integrity(sqlite3* db, const std::string& path) {
  log_line(
      "quorvel-board: checking every page of %s, which may have changed since a board last stopped "
      "cleanly on it…",
      path.c_str());
  const StillGoing checking("checking " + path);
  const Statement check = prepare(db, "PRAGMA quick_check(1)");
  std::string verdict;
  const StoreOutcome read =
      each_row(db, check.get(), [&](sqlite3_stmt* s) { verdict = column_text(s, 0); });
  if (!read.done() || verdict != "ok") {
    throw std::runtime_error(
        path + " is damaged (" + (read.done() ? verdict : read.why) +
        "); restore it from a backup, or move it away to start an empty board");
  }
  log_line("quorvel-board: checked %s in %.1f s", path.c_str(), checking.seconds());
}

// A clean stop leaves this beside the database, saying what the file was
// like then; a start takes it away before anything may write, so that a
// crash from then on leaves none. A file that is as the marker says has not
// been written since the board's last connection to it closed, so the start
// skips the check of every page.
std::string clean_stop_marker(const std::string& path) { return path + "-clean-stop"; }

// The file at `path` as the marker says it: which file it is, its size,
// and its times of change to the nanosecond; empty when there is none.
std::string file_state(const std::string& path) {
  struct stat now {};
  if (::stat(path.c_str(), &now) != 0) {
    return "";
  }
  const auto number = [](auto n) { return std::to_string(n) + " "; };
  return number(now.st_dev) + number(now.st_ino) + number(now.st_size) +
         number(now.st_mtim.tv_sec) + number(now.st_mtim.tv_nsec) + number(now.st_ctim.tv_sec) +
         std::to_string(now.st_ctim.tv_nsec) + "\n";
}

// Leaves the marker once every connection to the database has closed and
// SQLite has emptied its WAL into it; not while another program keeps it
// open, as its WAL then stays.
void mark_clean_stop(const std::string& path) {
  if (std::filesystem::exists(path + "-wal")) {
    return;
  }
  // The file's modification time set to the nanosecond: a write after this
  // one sets the kernel's clock of the moment, which ticks more coarsely,
  // so even one within the same tick shows.
  timespec times[2] = {{0, UTIME_OMIT}, {}};
  ::clock_gettime(CLOCK_REALTIME, &times[1]);
  const std::string state =
      ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0 ? file_state(path) : "";
  const std::string marker = clean_stop_marker(path);
  const int fd =
      state.empty() ? -1 : ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    return;
  }
  const bool written =
      ::write(fd, state.data(), state.size()) == static_cast<ssize_t>(state.size()) &&
      ::fsync(fd) == 0;
  ::close(fd);
  if (!written) {
    ::unlink(marker.c_str());
  }
}

// Whether the board stopped cleanly on the database at `path` and nothing
// has written it since; takes the marker away either way.
bool left_by_a_clean_stop(const std::string& path) {
  const std::string marker = clean_stop_marker(path);
  std::string said;
  if (FILE* file = std::fopen(marker.c_str(), "re")) {
    char line[160] = {};
    if (std::fgets(line, sizeof line, file) != nullptr) {
      said = line;
    }
    std::fclose(file);
    ::unlink(marker.c_str());
  }
  return !said.empty() && said == file_state(path) && !std::filesystem::exists(path + "-wal");
}

// Case folding as the trigram index does it, so that a text that the index
// cannot look up (one of fewer than three characters, or the whole of a
// long text, of which the index is asked for a piece) is compared with the
// posts as the index would compare it. Learnt from the index's own
// tokenizer, once: it folds each character on its own, and none beyond the
// first two planes, where no script has case.
class Folding {
 public:
  explicit Folding(sqlite3* db) : below_(0x10000) {
    for (char32_t c = 0; c < below_.size(); ++c) {
      below_[c] = c;
    }
    std::string every;
    for (char32_t c = 1; c < last_with_case; ++c) {
      if (c < 0xD800 || c > 0xDFFF) {
        utf8::unchecked::append(c, std::back_inserter(every));
      }
    }
    char32_t c = 1;
    for (const char32_t to : trigram_folded(db, every)) {
      if (c < below_.size()) {
        below_[c] = to;
      } else if (to != c) {
        above_.emplace_back(c, to);
      }
      c = c == 0xD7FF ? 0xE000 : c + 1;
    }
  }

  // Appends `text` folded to `out`. Bytes that are not UTF-8, which another
  // program may have stored, stand for themselves.
  void fold(std::string_view text, std::string& out) const {
    const auto* at = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = at + text.size();
    while (at < end) {
      if (*at < 0x80) {
        out.push_back(static_cast<char>(below_[*at++]));
        continue;
      }
      const auto* next = at;
      std::uint32_t c = 0;
      if (utf8::internal::validate_next(next, end, c) != utf8::internal::UTF8_OK) {
        out.push_back(static_cast<char>(*at++));
        continue;
      }
      utf8::unchecked::append(of(c), std::back_inserter(out));
      at = next;
    }
  }

  std::string folded(std::string_view text) const {
    std::string out;
    fold(text, out);
    return out;
  }

 private:
  char32_t of(char32_t c) const {
    if (c < below_.size()) {
      return below_[c];
    }
    const auto found = std::lower_bound(above_.begin(), above_.end(), std::pair(c, char32_t{0}));
    return found != above_.end() && found->first == c ? found->second : c;
  }

  // Each character of `text`, as the index's trigram tokenizer folds it:
  // the first of each trigram, and the last two of the last one.
  static std::vector<char32_t> trigram_folded(sqlite3* db, const std::string& text) {
    fts5_api* api = nullptr;
    sqlite3_stmt* ask = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &ask, nullptr) == SQLITE_OK) {
      sqlite3_bind_pointer(ask, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
      sqlite3_step(ask);
    }
    sqlite3_finalize(ask);
    void* context = nullptr;
    fts5_tokenizer trigram{};
    Fts5Tokenizer* tokenizer = nullptr;
    const char* options[] = {"case_sensitive", "0"};
    if (api == nullptr || api->xFindTokenizer(api, "trigram", &context, &trigram) != SQLITE_OK ||
        trigram.xCreate(context, options, 2, &tokenizer) != SQLITE_OK) {
      throw std::runtime_error("this SQLite has no FTS5 trigram tokenizer");
    }
    struct Collected {
      std::vector<char32_t> folded;
      std::string last;
    } collected;
    const auto token = [](void* into, int, const char* bytes, int size, int, int) {
      auto& c = *static_cast<Collected*>(into);
      c.last.assign(bytes, static_cast<std::size_t>(size));
      c.folded.push_back(utf8::unchecked::peek_next(c.last.begin()));
      return SQLITE_OK;
    };
    trigram.xTokenize(tokenizer, &collected, FTS5_TOKENIZE_DOCUMENT, text.data(),
                      static_cast<int>(text.size()), token);
    trigram.xDelete(tokenizer);
    auto rest = collected.last.begin();
    utf8::unchecked::next(rest);
    while (rest != collected.last.end()) {
      collected.folded.push_back(utf8::unchecked::next(rest));
    }
    return collected.folded;
  }

  static constexpr char32_t last_with_case = 0x20000;

  std::vector<char32_t> below_;                       // the folding of each, by its code
  std::vector<std::pair<char32_t, char32_t>> above_;  // the others that fold, in order
};

// folded_has(text, folded): whether `text`, folded, holds `folded`. For the
// posts' columns, in the statements below.
void folded_has(sqlite3_context* context, int, sqlite3_value** values) {
  const auto* folding = static_cast<const Folding*>(sqlite3_user_data(context));
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(values[0]));
  const auto* wanted = static_cast<const char*>(sqlite3_value_blob(values[1]));
  const int wanted_size = sqlite3_value_bytes(values[1]);
  if (text == nullptr || wanted == nullptr) {
    sqlite3_result_int(context, 0);
    return;
  }
  thread_local std::string folded;
  folded.clear();
  folding->fold(std::string_view(text, static_cast<std::size_t>(sqlite3_value_bytes(values[0]))),
                folded);
  sqlite3_result_int(context, ::memmem(folded.data(), folded.size(), wanted,
                                       static_cast<std::size_t>(wanted_size)) != nullptr);
}

// `text` as one FTS5 phrase, so that no word of it is read as an operator:
// inside double quotes only a doubled quote means anything.
std::string as_phrase(std::string_view text) {
  std::string phrase = "\"";
  for (const char c : text) {
    phrase += c;
    if (c == '"') {
      phrase += '"';
    }
  }
  return phrase + "\"";
}

// The piece of a long `text` that the index is asked for: of its runs of
// piece_characters characters, the one with the most different trigrams,
// which the fewest posts are likely to hold all of. A text of repeated
// words has as few in every piece; then the first piece is as good as any.
std::string_view piece_to_look_up(std::string_view text) {
  std::vector<std::size_t> starts;  // the byte where each character starts
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (starts_character(text[i])) {
      starts.push_back(i);
    }
  }
  const std::size_t count = starts.size();
  if (count <= piece_characters) {
    return text;
  }
  starts.push_back(text.size());
  const auto trigram = [&](std::size_t i) {
    return text.substr(starts[i], starts[i + 3] - starts[i]);
  };
  std::unordered_map<std::string_view, int> in_piece;
  const std::size_t trigrams = piece_characters - 2;
  for (std::size_t i = 0; i < trigrams; ++i) {
    ++in_piece[trigram(i)];
  }
  std::size_t best = 0;
  std::size_t most = in_piece.size();
  for (std::size_t first = 1; first + piece_characters <= count; ++first) {
    if (--in_piece[trigram(first - 1)] == 0) {
      in_piece.erase(trigram(first - 1));
    }
    ++in_piece[trigram(first + trigrams - 1)];
    if (in_piece.size() > most) {
      most = in_piece.size();
      best = first;
    }
  }
  return text.substr(starts[best], starts[best + piece_characters] - starts[best]);
}

// One reader thread's connection and its statements. While a search runs,
// every query and every wait for a lock gives up once the search's bound
// says so.
struct Reader {
  Reader(const std::string& path, const Folding& folding)
      : db(open_database(path, SQLITE_OPEN_READWRITE)), folding(folding) {
    sqlite3_create_function_v2(
        db.get(), "folded_has", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
        const_cast<Folding*>(&folding), folded_has, nullptr, nullptr, nullptr);
    holding = prepare(db.get(),
                      "SELECT rowid FROM posts_text WHERE posts_text MATCH ?1"
                      " ORDER BY rowid DESC LIMIT ?2");
    newest_id = prepare(db.get(), "SELECT max(id) FROM posts");
    mentioning = prepare(db.get(),
                         "SELECT name, article FROM posts WHERE id = ?1 AND name <> ?2"
                         " AND (folded_has(name, ?3) OR folded_has(article, ?3))");
    named = prepare(db.get(),
                    "SELECT name, article FROM posts WHERE name = ?1"
                    " ORDER BY id DESC LIMIT ?2");
    mentions = prepare(db.get(),
                       "SELECT name, article FROM posts_text"
                       " WHERE posts_text MATCH ?1 AND name <> ?2"
                       " AND (?4 IS NULL OR folded_has(name, ?4) OR folded_has(article, ?4))"
                       " ORDER BY rowid DESC LIMIT ?3");
    newest_mentions = prepare(db.get(),
                              "SELECT name, article FROM posts"
                              " WHERE id > (SELECT max(id) FROM posts) - ?3 AND name <> ?1"
                              " AND (folded_has(name, ?4) OR folded_has(article, ?4))"
                              " ORDER BY id DESC LIMIT ?2");
    run(db.get(), "PRAGMA query_only = 1");
    sqlite3_progress_handler(db.get(), steps_between_looks, give_up_now, this);
    sqlite3_busy_handler(db.get(), wait_for_lock, this);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Sets bound while it looks `job` up.
  SearchResult search(const SearchJob& job) {
    bound = &job.bound;
    SearchResult result = look_up(job.text, job.how_many);
    if (!result.outcome.done() && job.bound.passed()) {
      result = SearchResult{};
      result.outcome.kind = StoreOutcome::Kind::stopped;
    }
    bound = nullptr;
    return result;
  }

  SearchResult look_up(std::string_view text, int how_many) {
    SearchResult result;
    const auto add = [&result](bool exact) {
      return [&result, exact](sqlite3_stmt* s) {
        result.found.push_back({column_text(s, 0), column_text(s, 1), exact});
      };
    };
    bind_text(named.get(), 1, text);
    sqlite3_bind_int(named.get(), 2, how_many);
    result.outcome = each_row(db.get(), named.get(), add(true));
    const int more = how_many - static_cast<int>(result.found.size());
    if (!result.outcome.done() || more <= 0) {
      return result;
    }
    const std::string folded = folding.folded(text);
    const std::optional<std::vector<long long>> rarest =
        characters(text) >= 3 && (characters(text) > piece_characters ||
                                  text.find_first_of(" \t\r\n") != std::string::npos)
            ? rarest_trigrams(folded)
            : std::nullopt;
    if (rarest) {
      // Every post that holds the rarest trigrams is known: each is read
      // on its own, newest first, rather than found again.
      for (auto id = rarest->begin(); id != rarest->end() && result.outcome.done() &&
                                      result.found.size() < static_cast<std::size_t>(how_many);
           ++id) {
        sqlite3_bind_int64(mentioning.get(), 1, *id);
        bind_text(mentioning.get(), 2, text);
        bind_text(mentioning.get(), 3, folded);
        result.outcome = each_row(db.get(), mentioning.get(), add(false));
      }
    } else if (characters(text) >= 3) {
      const std::string_view piece = piece_to_look_up(text);
      bind_text(mentions.get(), 1, as_phrase(piece));
      bind_text(mentions.get(), 2, text);
      sqlite3_bind_int(mentions.get(), 3, more);
      if (piece.size() < text.size()) {
        bind_text(mentions.get(), 4, folded);
      } else {
        sqlite3_bind_null(mentions.get(), 4);
      }
      result.outcome = each_row(db.get(), mentions.get(), add(false));
    } else {
      bind_text(newest_mentions.get(), 1, text);
      sqlite3_bind_int(newest_mentions.get(), 2, more);
      sqlite3_bind_int64(newest_mentions.get(), 3, short_text_window);
      bind_text(newest_mentions.get(), 4, folded);
      result.outcome = each_row(db.get(), newest_mentions.get(), add(false));
      result.newest_only = true;
    }
    return result;
  }

  // The newest posts that `query` finds, up to `most` of them, newest
  // first; none when they cannot be read.
  std::optional<std::vector<long long>> newest_found(const std::string& query, int most) {
    std::vector<long long> ids;
    bind_text(holding.get(), 1, query);
    sqlite3_bind_int(holding.get(), 2, most);
    if (!each_row(db.get(), holding.get(), [&](sqlite3_stmt* s) {
           ids.push_back(sqlite3_column_int64(s, 0));
         }).done()) {
      return std::nullopt;
    }
    return ids;
  }

  // Every post that holds the rarest trigrams of `folded`, newest first;
  // none when they are too many to check, or when it cannot be told, and
  // then the phrase is asked for.
  std::optional<std::vector<long long>> rarest_trigrams(std::string_view folded) {
    long long newest = 0;
    if (!each_row(db.get(), newest_id.get(), [&](sqlite3_stmt* s) {
           newest = sqlite3_column_int64(s, 0);
         }).done()) {
      return std::nullopt;
    }
    std::vector<std::size_t> starts;  // the byte where each character starts
    for (std::size_t i = 0; i < folded.size(); ++i) {
      if (starts_character(folded[i])) {
        starts.push_back(i);
      }
    }
    starts.push_back(folded.size());
    std::vector<std::pair<double, std::string>> shares;  // of the newest posts, and the trigram
    std::unordered_set<std::string_view> weighed;
    for (std::size_t i = 0; i + 3 < starts.size() && weighed.size() < trigrams_weighed; ++i) {
      const std::string_view trigram = folded.substr(starts[i], starts[i + 3] - starts[i]);
      if (!weighed.insert(trigram).second) {
        continue;
      }
      auto holding_it = newest_found(as_phrase(trigram), trigram_sample);
      if (!holding_it || holding_it->empty()) {
        return holding_it;  // when empty, no post holds the text
      }
      // Of the newest posts, or of all when fewer hold it.
      const auto seen = static_cast<std::size_t>(trigram_sample);
      shares.emplace_back(
          static_cast<double>(holding_it->size()) /
              static_cast<double>(holding_it->size() < seen ? newest
                                                            : newest - holding_it->back() + 1),
          as_phrase(trigram));
    }
    std::sort(shares.begin(), shares.end());
    auto expected = static_cast<double>(newest);
    std::string query;
    for (std::size_t i = 0; i < shares.size() && i < most_trigrams_looked_up &&
                            (i == 0 || expected > few_enough_posts);
         ++i) {
      query += (i == 0 ? "" : " AND ") + shares[i].second;
      expected *= shares[i].first;
    }
    if (expected > most_posts_to_check) {
      return std::nullopt;
    }
    return all_found(query, newest);
  }

  // Every post that `query` finds, newest first, unless they are too many
  // to check: most_posts_to_check or more, or, told from the newest
  // trigram_sample of them as a trigram's share is, as many among the newest
  // posts as would make more. None then, or when they cannot be read.
  std::optional<std::vector<long long>> all_found(const std::string& query, long long newest) {
    std::vector<long long> ids;
    bind_text(holding.get(), 1, query);
    sqlite3_bind_int(holding.get(), 2, most_posts_to_check);
    const auto most = static_cast<std::size_t>(most_posts_to_check);
    const auto seen = static_cast<std::size_t>(trigram_sample);
    bool too_many = false;
    int step = SQLITE_ROW;
    while (!too_many && (step = sqlite3_step(holding.get())) == SQLITE_ROW) {
      ids.push_back(sqlite3_column_int64(holding.get(), 0));
      too_many = ids.size() >= most ||
                 (ids.size() == seen && static_cast<double>(seen) * static_cast<double>(newest) /
                                                static_cast<double>(newest - ids.back() + 1) >
                                            static_cast<double>(most));
    }
    sqlite3_reset(holding.get());
    if (too_many || step != SQLITE_DONE) {
      return std::nullopt;
    }
    return ids;
  }

  // SQLite's progress handler: a query ends, interrupted, when this says so.
  static int give_up_now(void* reader) {
    const auto& r = *static_cast<const Reader*>(reader);
    return r.bound != nullptr && r.bound->passed() ? 1 : 0;
  }

  // SQLite's busy handler: waits for another program's lock, for
  // lock_patience at most and never past the search's bound.
  static int wait_for_lock(void* reader, int tries) {
    auto& r = *static_cast<Reader*>(reader);
    if (tries == 0) {
      r.waiting_since = steady::now();
    }
    if (give_up_now(reader) != 0 || steady::now() - r.waiting_since >= lock_patience) {
      return 0;
    }
    std::this_thread::sleep_for(std::min<steady::duration>(1ms * (tries + 1), 10ms));
    return 1;
  }

  Database db;
  const Folding& folding;
  const SearchBound* bound = nullptr;  // the running search's, or none between searches
  steady::time_point waiting_since;    // when the present wait for a lock began
  Statement named;
  Statement holding;
  Statement newest_id;
  Statement mentioning;
  Statement mentions;
  Statement newest_mentions;
};

// The count and the newest names, read from the database.
Summary read_summary(sqlite3* db, const std::string& path) {
  Summary now;
  now.posts = single_number(db, "SELECT count(*) FROM posts");
  const Statement newest = prepare(db, "SELECT name FROM posts ORDER BY id DESC LIMIT ?1");
  sqlite3_bind_int(newest.get(), 1, static_cast<int>(newest_shown));
  const StoreOutcome read = each_row(db, newest.get(), [&](sqlite3_stmt* row) {
    now.newest_names.push_back(column_text(row, 0));
  });
  if (!read.done()) {
    throw std::runtime_error("cannot read the newest posts of " + path + ": " + read.why);
  }
  return now;
}

// The writer's connection, and what the readers share; the core calls it
// from its threads.
class SqliteBackend final : public Backend {
 public:
  SqliteBackend(const std::string& path, KeptSummary& summary);
  SqliteBackend(const SqliteBackend&) = delete;
  SqliteBackend& operator=(const SqliteBackend&) = delete;
  ~SqliteBackend() override;

  std::string description() const override { return path_; }
  Commit commit(const std::vector<Post>& batch) override;
  std::function<SearchResult(const SearchJob&)> reader() override;
  void after_replies() override { restart_wal_when_due(); }
  void tick() override;

 private:
  void restart_wal_when_due();
  // The data_version now, or -1 when it cannot be read.
  long long version_now();

  // SQLite's WAL hook: keeps the WAL's size for restart_wal_when_due. Taking
  // the hook ends SQLite's own passive checkpoints, which the restart does.
  static int wal_committed(void* backend, sqlite3*, const char*, int pages) {
    static_cast<SqliteBackend*>(backend)->wal_pages_ = pages;
    return SQLITE_OK;
  }

  std::string path_;
  KeptSummary& summary_;             // the store's; set here when another program wrote
  std::optional<BoardLock> lock_;    // made before the connections, gone after: see BoardLock
  Database writer_;                  // the one connection that writes; the writer thread's
  Statement insert_;                 // on the writer's connection
  Statement data_version_;           // on the writer's: moves when another connection commits
  long long seen_version_ = -1;      // data_version when the summary was last read
  int wal_pages_ = 0;                // in the WAL after the last commit
  steady::time_point next_restart_;  // no try to start the WAL over before then
  std::optional<Folding> folding_;   // what the readers fold with
};

SqliteBackend::SqliteBackend(const std::string& path, KeptSummary& summary)
    : path_(path), summary_(summary) {
  const bool needs_check = std::filesystem::exists(path) && !left_by_a_clean_stop(path);
  // SQLite counts the memory it holds under one lock that every thread's
  // allocations take; the board has no use for the count. Only possible
  // before SQLite's first use.
  static const bool uncounted = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
  (void)uncounted;
  writer_ = open_database(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  // SQLite opens a file it may not write read-only without a word, and
  // every post would then fail.
  if (sqlite3_db_readonly(writer_.get(), "main") == 1) {
    throw std::runtime_error("cannot write " + path + ": " + why_not_writable(path));
  }
  lock_.emplace(path);
  try {
    // Every acknowledged post must survive a crash or a power cut.
    run_at_start(writer_.get(),
                 ("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA journal_size_limit=" +
                  std::to_string(wal_kept_bytes))
                     .c_str(),
                 path, lock_->fd());
  } catch (const std::runtime_error& failed) {
    const std::string reason = why_not_writable(path);
    throw std::runtime_error(reason.empty() ? failed.what()
                                            : "cannot write " + path + ": " + reason);
  }
  if (needs_check) {
    check_integrity(writer_.get(), path);
  }
  migrate(writer_.get(), path, lock_->fd());
  insert_ = prepare(writer_.get(), "INSERT INTO posts(name, article) VALUES (?1, ?2)");
  data_version_ = prepare(writer_.get(), "PRAGMA data_version");
  sqlite3_wal_hook(writer_.get(), wal_committed, this);

  // The one count the board makes: from here on the core keeps it, and
  // it is counted again only when another program has written.
  seen_version_ = version_now();
  summary_.set(read_summary(writer_.get(), path));
  folding_.emplace(writer_.get());
}

// Only once the store has stopped: its readers' connections have closed
// with their threads, and the writer's closes here, the last of them.
SqliteBackend::~SqliteBackend() {
  insert_.reset();
  data_version_.reset();
  writer_.reset();
  mark_clean_stop(path_);
}

std::function<SearchResult(const SearchJob&)> SqliteBackend::reader() {
  // Shared only to fit in a std::function: it is the one reader thread's.
  auto reader = std::make_shared<Reader>(path_, *folding_);
  return [reader](const SearchJob& job) { return reader->search(job); };
}

Commit SqliteBackend::commit(const std::vector<Post>& batch) {
  sqlite3* db = writer_.get();
  const auto refused = [db] {
    return Commit{{StoreOutcome::Kind::failed, sqlite3_errmsg(db)}, {}, {}};
  };
  Transaction transaction(db);
  if (!transaction.began()) {
    return refused();
  }
  Commit stored;
  stored.ids.reserve(batch.size());
  for (const Post& post : batch) {
    bind_text(insert_.get(), 1, post.name);
    bind_text(insert_.get(), 2, post.article);
    const int step = sqlite3_step(insert_.get());
    sqlite3_reset(insert_.get());
    if (step != SQLITE_DONE) {
      return refused();
    }
    stored.ids.push_back(sqlite3_last_insert_rowid(db));
  }
  if (!transaction.commit()) {
    return refused();
  }
  return stored;
}

long long SqliteBackend::version_now() {
  long long version = -1;
  each_row(writer_.get(), data_version_.get(),
           [&](sqlite3_stmt* row) { version = sqlite3_column_int64(row, 0); });
  return version;
}

// Another program that wrote to the database, such as the sqlite3 shell,
// leaves the kept summary behind: it is read again within a second.
void SqliteBackend::tick() {
  const long long version = version_now();
  if (version != seen_version_ && version >= 0) {
    summary_.set(read_summary(writer_.get(), path_));
    seen_version_ = version;
  }
  restart_wal_when_due();
}

// Checkpoints the whole WAL and waits a moment for the readers to leave
// it, so that the next commit writes from its start. Readers on a costly
// search may hold it longer: then the checkpoint goes as far as it can,
// and the restart is tried again restart_retry later.
void SqliteBackend::restart_wal_when_due() {
  const auto now = steady::now();
  if (wal_pages_ < restart_after_pages || now < next_restart_) {
    return;
  }
  sqlite3* db = writer_.get();
  const auto wait = std::min<std::chrono::milliseconds>(
      restart_wait * (wal_pages_ / restart_after_pages), longest_restart_wait);
  sqlite3_busy_timeout(db, static_cast<int>(wait.count()));
  const int restarted =
      sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
  sqlite3_busy_timeout(db, static_cast<int>(std::chrono::milliseconds(lock_patience).count()));
  if (restarted == SQLITE_OK) {
    wal_pages_ = 0;
  } else {
    next_restart_ = now + restart_retry;
  }
}

}  // namespace

std::unique_ptr<Backend> open_sqlite(const std::string& path, KeptSummary& summary) {
  return std::make_unique<SqliteBackend>(path, summary);
}

std::vector<Removed> remove_from_sqlite(const Removal& removal) {
  // Never created: a mistyped path must not leave an empty file behind.
  const Database db = open_database(removal.db, SQLITE_OPEN_READWRITE);
  // Long enough for a board's commit, which holds the write lock briefly.
  sqlite3_busy_timeout(db.get(), 10000);
  run(db.get(), "PRAGMA synchronous = FULL");
  if (single_number(db.get(),
                    "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = 'posts'") ==
      0) {
    throw std::runtime_error(removal.db + " is not a board's database");
  }
  Transaction removing(db.get());
  if (!removing.began() && (sqlite3_errcode(db.get()) & 0xff) == SQLITE_BUSY) {
    const int db_fd = ::open(removal.db.c_str(), O_RDONLY | O_CLOEXEC);
    const std::string holder = write_lock_holder(removal.db, db_fd);
    if (db_fd >= 0) {
      ::close(db_fd);
    }
    throw std::runtime_error(holder + " holds a write lock on " + removal.db +
                             "; let it finish its transaction, then remove again");
  }
  if (!removing.began()) {
    throw failure(db.get(), "BEGIN IMMEDIATE");
  }
  const Statement taken =
      prepare(db.get(), removal.by_name ? "DELETE FROM posts WHERE name = ?1 RETURNING id, name"
                                        : "DELETE FROM posts WHERE id = ?1 RETURNING id, name");
  std::vector<Removed> removed;
  const auto take = [&] {
    const StoreOutcome took = each_row(db.get(), taken.get(), [&](sqlite3_stmt* row) {
      removed.push_back({sqlite3_column_int64(row, 0), column_text(row, 1)});
    });
    if (!took.done()) {
      throw std::runtime_error("cannot remove the posts: " + took.why);
    }
  };
  if (removal.by_name) {
    bind_text(taken.get(), 1, removal.name);
    take();
  }
  for (const long long id : removal.ids) {
    sqlite3_bind_int64(taken.get(), 1, id);
    take();
  }
  if (!removing.commit()) {
    throw failure(db.get(), "COMMIT");
  }
  return removed;
}

}  // namespace quorvel::board
