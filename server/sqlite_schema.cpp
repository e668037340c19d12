#include "sqlite_schema.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "log.hpp"
#include "sqlite_db.hpp"

namespace quorvel::board::sqlite {

namespace {

using steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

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

// Says in the log every ten seconds, while it lives, what `doing` says
// goes on. From a thread of its own: a check is one step of SQLite's, which
// calls no progress handler until it ends.
class StillGoing {
 public:
  explicit StillGoing(std::function<std::string()> doing)
      : doing_(std::move(doing)), thread_([this] {
          std::unique_lock lock(mutex_);
          while (!ended_.wait_for(lock, 10s, [this] { return over_; })) {
            log_line("quorvel-board: still %s, %.0f s so far", doing_().c_str(), seconds());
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

 private:
  double seconds() const { return std::chrono::duration<double>(steady::now() - began_).count(); }

  const std::function<std::string()> doing_;
  const steady::time_point began_ = steady::now();
  std::mutex mutex_;
  std::condition_variable ended_;
  bool over_ = false;  // guarded by mutex_
  std::thread thread_;
};

// What the database at `path` takes on disk, its WAL with it.
std::uintmax_t size_on_disk(const std::string& path) {
  std::error_code none;  // then it counts for nothing
  const std::uintmax_t db = std::filesystem::file_size(path, none);
  const std::uintmax_t wal = std::filesystem::file_size(path + "-wal", none);
  return (db == static_cast<std::uintmax_t>(-1) ? 0 : db) +
         (wal == static_cast<std::uintmax_t>(-1) ? 0 : wal);
}

// What quick_check says of the database on `db`: "ok", its first finding,
// or why it could not read on. Throws when the check cannot begin.
std::string quick_check(sqlite3* db) {
  const Statement check = prepare(db, "PRAGMA quick_check(1)");
  std::string verdict;
  const Outcome<> read =
      each_row(db, check.get(), [&](sqlite3_stmt* s) { verdict = column_text(s, 0); });
  return read.done() ? verdict : read.why();
}

// How far the thread `thread_id` has read into a file of `size` bytes that
// it checks: SQLite reads each page with a read of its own, so the
// thread's count of bytes read is how far it has come.
std::string progress(const std::string& path, std::uintmax_t size, pid_t thread_id) {
  std::string said = "checking " + path;
  const std::string io = "/proc/self/task/" + std::to_string(thread_id) + "/io";
  if (FILE* file = std::fopen(io.c_str(), "re")) {
    unsigned long long bytes = 0;
    if (std::fscanf(file, "rchar: %llu", &bytes) == 1) {
      said += ": " + in_megabytes(bytes) + " of " + in_megabytes(size) + " read";
    }
    std::fclose(file);
  }
  return said;
}

void say_checking(const std::string& path, std::uintmax_t size) {
  log_line(
      "quorvel-board: checking every page of %s (%s), which may have changed since a board last "
      "stopped cleanly on it…",
      path.c_str(), in_megabytes(size).c_str());
}

std::string refusal_of_damaged(const std::string& path, const std::string& verdict) {
  return path + " is damaged (" + verdict +
         "); restore it from a backup, or move it away to start an empty board";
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

}  // namespace

void migrate(sqlite3* db, const std::string& path, int db_fd) {
  // The usual start, with nothing to write, takes no write lock, which a
  // check of every page may hold meanwhile.
  if (!needs_migration(db)) {
    return;
  }
  Outcome<Transaction> transaction = Transaction::begin(db);
  if (!transaction.done()) {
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
  if (!transaction->commit().done()) {
    throw failure(db, "COMMIT");
  }
  if (said != nullptr) {
    log_line("quorvel-board: %s %lld posts of %s%s in %.1f s", said->done, posts, path.c_str(),
             said->purpose, migrating.seconds());
  }
}

bool needs_migration(sqlite3* db) {
  return single_number(db, "PRAGMA user_version") != schema_version();
}

void check_integrity(sqlite3* db, const std::string& path) {
  const auto began = steady::now();
  const std::uintmax_t size = size_on_disk(path);
  say_checking(path, size);
  const pid_t thread_id = ::gettid();
  std::string verdict;
  {
    const StillGoing checking([&] { return progress(path, size, thread_id); });
    verdict = quick_check(db);
  }
  if (verdict != "ok") {
    throw std::runtime_error(refusal_of_damaged(path, verdict));
  }
  log_line("quorvel-board: checked %s in %.1f s", path.c_str(),
           std::chrono::duration<double>(steady::now() - began).count());
}

PageCheck::PageCheck(const std::string& path)
    : path_(path), size_(size_on_disk(path)), db_(open_database(path, SQLITE_OPEN_READWRITE)) {
  say_checking(path_, size_);
  thread_ = std::thread([this] { check(); });
}

PageCheck::~PageCheck() { stop(); }

void PageCheck::check() {
  thread_id_ = ::gettid();
  const auto began = steady::now();
  sqlite3* db = db_.get();
  sqlite3_busy_handler(db, &PageCheck::wait_for_lock, this);
  std::string verdict;
  try {
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
      verdict = sqlite3_errmsg(db);
    } else {
      const StillGoing told([this] { return progress(path_, size_, thread_id_.load()); });
      verdict = quick_check(db);
    }
  } catch (const std::runtime_error& failed) {
    verdict = failed.what();
  }
  // Nothing was written: the write lock goes, and posts may follow.
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  if (stopping_) {
    end(Verdict::stopped, "");
  } else if (verdict != "ok") {
    end(Verdict::damaged, refusal_of_damaged(path_, verdict));
  } else {
    log_line("quorvel-board: checked %s in %.1f s", path_.c_str(),
             std::chrono::duration<double>(steady::now() - began).count());
    end(Verdict::passed, "");
  }
}

void PageCheck::end(Verdict verdict, std::string why) {
  std::function<void(const std::string&)> tell;
  {
    const std::lock_guard lock(mutex_);
    verdict_ = verdict;
    why_ = std::move(why);
    if (verdict == Verdict::damaged) {
      tell = std::move(damaged_);
    }
  }
  ended_.notify_all();
  if (tell) {
    tell(why_);
  }
}

// An SQLite busy handler: the check waits for another program's write lock
// for as long as it holds it, as a post would, and says so once.
int PageCheck::wait_for_lock(void* context, int tries) {
  auto& page_check = *static_cast<PageCheck*>(context);
  if (page_check.stopping_) {
    return 0;
  }
  constexpr auto pause = std::chrono::milliseconds(10);
  if (!page_check.said_locked_ && tries * pause >= std::chrono::seconds(1)) {
    log_line(
        "quorvel-board: the check of every page of %s waits for another program, which holds a "
        "write lock on it; posts wait for the check",
        page_check.path_.c_str());
    page_check.said_locked_ = true;
  }
  std::this_thread::sleep_for(pause);
  return 1;
}

Outcome<> PageCheck::passed_by(steady::time_point until) {
  std::unique_lock lock(mutex_);
  const auto ended = [this] { return verdict_ != Verdict::checking; };
  if (until == steady::time_point::max()) {
    ended_.wait(lock, ended);
  } else {
    ended_.wait_until(lock, until, ended);
  }
  switch (verdict_) {
    case Verdict::passed:
      return Done{};
    case Verdict::damaged:
      return StoreOutcome{StoreOutcome::Kind::failed, why_};
    case Verdict::stopped:
      return StoreOutcome{
          StoreOutcome::Kind::failed,
          "the board stopped before the check of every page of " + path_ + " ended"};
    case Verdict::checking:
      break;
  }
  return StoreOutcome{StoreOutcome::Kind::failed,
                      "the check of every page of " + path_ + " has not ended yet"};
}

bool PageCheck::passed() {
  const std::lock_guard lock(mutex_);
  return verdict_ == Verdict::passed;
}

bool PageCheck::checking() {
  const std::lock_guard lock(mutex_);
  return verdict_ == Verdict::checking;
}

void PageCheck::when_damaged(std::function<void(const std::string&)> damaged) {
  std::unique_lock lock(mutex_);
  if (verdict_ != Verdict::damaged) {
    damaged_ = std::move(damaged);
    return;
  }
  const std::string why = why_;
  lock.unlock();
  damaged(why);
}

void PageCheck::stop() {
  stopping_ = true;
  {
    // An interrupt that comes before SQLite begins a statement is lost:
    // sent again until the check has ended.
    std::unique_lock lock(mutex_);
    while (verdict_ == Verdict::checking) {
      sqlite3_interrupt(db_.get());
      ended_.wait_for(lock, 10ms);
    }
  }
  if (thread_.joinable()) {
    thread_.join();
  }
}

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

BoardLock::BoardLock(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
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

BoardLock::~BoardLock() { ::close(fd_); }

std::string why_not_reachable(const std::string& path) {
  const std::filesystem::path folder = std::filesystem::absolute(path).parent_path();
  std::error_code ec;
  const bool there = std::filesystem::is_directory(folder, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return "this user may not reach its folder " + folder.string() + " (" + ec.message() +
           "); give --db a file in a folder that it may write";
  }
  if (!there) {
    return "its folder " + folder.string() +
           " does not exist; create it, or give --db a file in a folder that does";
  }
  if (::access(folder.c_str(), X_OK) != 0) {
    return "this user may not enter its folder " + folder.string() + " (" + std::strerror(errno) +
           "); give --db a file in a folder that it may write";
  }
  return "";
}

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

}  // namespace quorvel::board::sqlite
