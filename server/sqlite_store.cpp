// The board's posts in one SQLite file, the store that needs nothing set
// up. WAL lets a few reader connections, one per reader thread, read side by
// side while the one writer thread commits whatever has queued up in one
// transaction, so that many posts share one sync under load.
#include "sqlite_store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "log.hpp"
#include "sqlite_db.hpp"
#include "sqlite_schema.hpp"
#include "sqlite_search.hpp"

namespace quorvel::board {

namespace {

using namespace sqlite;
using steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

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

// The count and the newest names, read from the database.
Summary read_summary(sqlite3* db, const std::string& path) {
  Summary now;
  now.posts = single_number(db, "SELECT count(*) FROM posts");
  const Statement newest = prepare(db, "SELECT name FROM posts ORDER BY id DESC LIMIT ?1");
  sqlite3_bind_int(newest.get(), 1, static_cast<int>(newest_shown));
  const Outcome<> read = each_row(db, newest.get(), [&](sqlite3_stmt* row) {
    now.newest_names.push_back(column_text(row, 0));
  });
  if (!read.done()) {
    throw std::runtime_error("cannot read the newest posts of " + path + ": " + read.why());
  }
  return now;
}

// The writer's connection, and what the readers share; the core calls it
// from its threads.
class SqliteBackend final : public Backend {
 public:
  SqliteBackend(const std::string& path, KeptSummary& summary, DiskFloor* floor);
  SqliteBackend(const SqliteBackend&) = delete;
  SqliteBackend& operator=(const SqliteBackend&) = delete;
  ~SqliteBackend() override;

  std::string description() const override { return path_; }
  std::size_t posts_with_room(const std::vector<Post>& batch) override;
  Outcome<Committed> commit(const std::vector<Post>& batch) override {
    QUORVEL_TRY(checked(batch.size()));
    return Committed{QUORVEL_TRY(insert(batch)), {}};
  }
  std::function<Outcome<Searched>(const SearchJob&)> reader() override;
  void after_replies() override { restart_wal_when_due(); }
  void tick() override;
  void stopping() override {
    if (check_) {
      check_->stop();
    }
  }
  void when_refused(const std::function<void(const std::string&)>& refused) override {
    if (check_) {
      check_->when_damaged(refused);
    }
  }

 private:
  // Done once the file may be written: at once, unless its check of every
  // page goes on, which a batch of `posts` waits for as it would for a lock.
  Outcome<> checked(std::size_t posts);
  // The batch's ids, once it is stored.
  Outcome<std::vector<long long>> insert(const std::vector<Post>& batch);
  void restart_wal_when_due();
  Outcome<long long> version_now();

  // SQLite's WAL hook: keeps the WAL's size for restart_wal_when_due. Taking
  // the hook ends SQLite's own passive checkpoints, which the restart does.
  static int wal_committed(void* backend, sqlite3*, const char*, int pages) {
    static_cast<SqliteBackend*>(backend)->wal_pages_ = pages;
    return SQLITE_OK;
  }

  std::string path_;
  KeptSummary& summary_;             // the store's; set here when another program wrote
  DiskFloor* floor_;                 // null for none
  std::optional<BoardLock> lock_;    // made before the connections, gone after: see BoardLock
  std::optional<PageCheck> check_;   // of a file that may have changed since a clean stop
  bool checked_ = false;             // the writer's: check_ has passed, or there is none
  Database writer_;                  // the one connection that writes; the writer thread's
  Statement insert_;                 // on the writer's connection
  Statement data_version_;           // on the writer's: moves when another connection commits
  long long seen_version_ = -1;      // data_version when the summary was last read; -1: unread
  int wal_pages_ = 0;                // in the WAL after the last commit
  steady::time_point next_restart_;  // no try to start the WAL over before then
  std::optional<Folding> folding_;   // what the readers fold with
};

SqliteBackend::SqliteBackend(const std::string& path, KeptSummary& summary, DiskFloor* floor)
    : path_(path), summary_(summary), floor_(floor) {
  if (const std::string why = why_not_reachable(path); !why.empty()) {
    throw std::runtime_error("cannot open " + path + ": " + why);
  }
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
  // A migration writes, and takes a minute or more anyway: the board
  // listens only once the check has passed and the migration is done.
  // Otherwise searches and the index are served while the check goes on,
  // and posts wait for it.
  if (needs_check && needs_migration(writer_.get())) {
    check_integrity(writer_.get(), path);
  } else if (needs_check) {
    check_.emplace(path);
  }
  try {
    migrate(writer_.get(), path, lock_->fd());
    insert_ = prepare(writer_.get(), "INSERT INTO posts(name, article) VALUES (?1, ?2)");
    data_version_ = prepare(writer_.get(), "PRAGMA data_version");
    sqlite3_wal_hook(writer_.get(), wal_committed, this);

    // The one count the board makes: from here on the core keeps it, and
    // it is counted again only when another program has written.
    if (const Outcome<long long> version = version_now(); version.done()) {
      seen_version_ = version.value();
    }
    summary_.set(read_summary(writer_.get(), path));
    folding_.emplace(writer_.get());
  } catch (const std::runtime_error&) {
    // What could not be read may be damaged; then that is the refusal.
    if (check_) {
      if (const Outcome<> passed = check_->passed_by(steady::time_point::max()); !passed.done()) {
        throw std::runtime_error(passed.why());
      }
    }
    throw;
  }
}

// Only once the store has stopped: its readers' connections have closed
// with their threads, and the writer's closes here, the last of them.
// A file whose check did not pass gets no marker of a clean stop, so that
// the next start checks it again.
SqliteBackend::~SqliteBackend() {
  const bool check_passed = !check_ || check_->passed();
  check_.reset();
  insert_.reset();
  data_version_.reset();
  writer_.reset();
  if (check_passed) {
    mark_clean_stop(path_);
  }
}

std::function<Outcome<Searched>(const SearchJob&)> SqliteBackend::reader() {
  return reader_on(path_, *folding_);
}

Outcome<> SqliteBackend::checked(std::size_t posts) {
  if (checked_ || !check_) {
    return Done{};
  }
  // A line for each batch that waits: a few while a check goes on.
  if (check_->checking()) {
    log_line("quorvel-board: %zu posts wait for the check of every page of %s, %lld s at most",
             posts, path_.c_str(), static_cast<long long>(lock_patience.count()));
  }
  QUORVEL_TRY(check_->passed_by(steady::now() + lock_patience));
  checked_ = true;
  return Done{};
}

// What a batch takes of the disk, measured on a tmpfs, in the WAL and then
// in the database, with the index: posts of 60 KB of lowercase letters,
// whose trigrams vary most, took 4.7 to 6.6 times their text in batches of
// 64 on a board that had room, and up to 11 times from an empty one, where
// the WAL grows too; a batch of one short post took 24 to 36 KB, in the
// WAL's pages that each commit writes. Above 10 times, a disk filled at
// full speed stopped short of the floor by up to 1.1 MB, and crossed it by
// up to 1.7 MB, where the checkpoints after a batch took more.
std::size_t SqliteBackend::posts_with_room(const std::vector<Post>& batch) {
  if (floor_ == nullptr) {
    return batch.size();
  }
  constexpr std::uint64_t per_text_byte = 10;
  constexpr std::uint64_t per_post = 512;
  constexpr std::uint64_t per_batch = std::uint64_t{48} << 10U;
  std::vector<std::uint64_t> bytes;
  bytes.reserve(batch.size());
  std::transform(batch.begin(), batch.end(), std::back_inserter(bytes), [&](const Post& post) {
    return per_text_byte * (post.name.size() + post.article.size()) + per_post;
  });
  if (!bytes.empty()) {
    bytes.front() += per_batch;
  }
  return floor_->fitting(bytes);
}

Outcome<std::vector<long long>> SqliteBackend::insert(const std::vector<Post>& batch) {
  sqlite3* db = writer_.get();
  Transaction transaction = QUORVEL_TRY(Transaction::begin(db));
  std::vector<long long> ids;
  ids.reserve(batch.size());
  for (const Post& post : batch) {
    bind_text(insert_.get(), 1, post.name);
    bind_text(insert_.get(), 2, post.article);
    const int step = sqlite3_step(insert_.get());
    sqlite3_reset(insert_.get());
    if (step != SQLITE_DONE) {
      return failed_on(db);
    }
    ids.push_back(sqlite3_last_insert_rowid(db));
  }
  QUORVEL_TRY(transaction.commit());
  return ids;
}

Outcome<long long> SqliteBackend::version_now() {
  long long version = 0;
  QUORVEL_TRY(each_row(writer_.get(), data_version_.get(),
                       [&](sqlite3_stmt* row) { version = sqlite3_column_int64(row, 0); }));
  return version;
}

// Another program that wrote to the database, such as the sqlite3 shell,
// leaves the kept summary behind: it is read again within a second.
void SqliteBackend::tick() {
  const Outcome<long long> version = version_now();
  if (version.done() && version.value() != seen_version_) {
    summary_.set(read_summary(writer_.get(), path_));
    seen_version_ = version.value();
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

std::unique_ptr<Backend> open_sqlite(const std::string& path, KeptSummary& summary,
                                     DiskFloor* floor) {
  return std::make_unique<SqliteBackend>(path, summary, floor);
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
  Outcome<Transaction> removing = Transaction::begin(db.get());
  if (!removing.done() && locked_out(db.get())) {
    const int db_fd = ::open(removal.db.c_str(), O_RDONLY | O_CLOEXEC);
    const std::string holder = write_lock_holder(removal.db, db_fd);
    if (db_fd >= 0) {
      ::close(db_fd);
    }
    throw std::runtime_error(holder + " holds a write lock on " + removal.db +
                             "; let it finish its transaction, then remove again");
  }
  if (!removing.done()) {
    throw failure(db.get(), "BEGIN IMMEDIATE");
  }
  const Statement taken =
      prepare(db.get(), removal.by_name ? "DELETE FROM posts WHERE name = ?1 RETURNING id, name"
                                        : "DELETE FROM posts WHERE id = ?1 RETURNING id, name");
  std::vector<Removed> removed;
  const auto take = [&] {
    const Outcome<> took = each_row(db.get(), taken.get(), [&](sqlite3_stmt* row) {
      removed.push_back({sqlite3_column_int64(row, 0), column_text(row, 1)});
    });
    if (!took.done()) {
      throw std::runtime_error("cannot remove the posts: " + took.why());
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
  if (!removing->commit().done()) {
    throw failure(db.get(), "COMMIT");
  }
  return removed;
}

}  // namespace quorvel::board
