// The board's posts in one SQLite file, the store that needs nothing set
// up. WAL lets a few reader connections, one per reader thread, read side by
// side while the one writer thread commits whatever has queued up in one
// transaction, so that many posts share one sync under load.
#include "sqlite_store.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <stdexcept>

#include "log.hpp"
#include "store_queues.hpp"

namespace quorvel::board {

namespace {

// Each step brings the schema from the version of its place in the list to
// the next: adding a version is adding a step. 1: the posts. 2: posts_text,
// the trigram index that search looks up, which holds every run of three
// characters, case folded, and no copy of the posts: it reads them from
// the posts table.
constexpr const char* schema_steps[] = {
    "CREATE TABLE posts ("
    " id INTEGER PRIMARY KEY,"
    " name TEXT NOT NULL,"
    " article TEXT NOT NULL,"
    " created INTEGER NOT NULL DEFAULT (unixepoch()));"
    "CREATE INDEX posts_by_name ON posts(name);"
    "INSERT INTO posts(name, article) VALUES ('welcome',"
    " 'Welcome to QUORVEL. Press Post to write your own article.');",

    "CREATE VIRTUAL TABLE posts_text USING fts5(name, article, content='posts',"
    " content_rowid='id', tokenize='trigram case_sensitive 0');"
    "INSERT INTO posts_text(posts_text) VALUES ('rebuild');"
    // A rebuild leaves the index in many pieces, each of which every search
    // would look through; merged, a search at a million posts costs a third.
    "INSERT INTO posts_text(posts_text) VALUES ('optimize');"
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
    " END;",
};
constexpr long long schema_version = std::size(schema_steps);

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
  sqlite3_busy_timeout(db.get(), 5000);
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
// would go on seeing the board as it was then. Returns SQLite's message when
// a step fails, which a partial result must never hide; empty when none did.
template <typename Row>
std::string each_row(sqlite3* db, sqlite3_stmt* statement, Row row) {
  int step = SQLITE_ROW;
  while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
    row(statement);
  }
  std::string failed = step == SQLITE_DONE ? "" : sqlite3_errmsg(db);
  sqlite3_reset(statement);
  return failed;
}

long long single_number(sqlite3* db, const char* sql) {
  const Statement statement = prepare(db, sql);
  long long number = 0;
  const std::string failed =
      each_row(db, statement.get(), [&](sqlite3_stmt* s) { number = sqlite3_column_int64(s, 0); });
  if (!failed.empty()) {
    throw std::runtime_error(std::string(sql) + ": " + failed);
  }
  return number;
}

// Indexing an older database takes about a minute at a million posts, in
// one transaction: the index goes into the WAL and then into the database
// at the checkpoint, so it needs twice its size free. Measured: 5.6 to 11.8
// times the posts' text, by how varied the text is.
constexpr std::uintmax_t free_space_per_text_byte = 12;

std::string in_megabytes(std::uintmax_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return text;
}

// Refuses at start a migration that would fill the disk: it would fail
// after minutes, and meanwhile leave no room to every other program there.
void check_room_to_index(sqlite3* db, const std::string& path) {
  const auto text = static_cast<std::uintmax_t>(single_number(
      db,
      "SELECT coalesce(sum(length(CAST(name AS BLOB)) + length(CAST(article AS BLOB))), 0)"
      " FROM posts"));
  const std::filesystem::path folder = std::filesystem::absolute(path).parent_path();
  std::error_code unknown;  // then `available` is the largest value: no refusal
  const std::uintmax_t available = std::filesystem::space(folder, unknown).available;
  if (available / free_space_per_text_byte < text) {
    throw std::runtime_error("cannot index " + path + " for search: it needs about " +
                             in_megabytes(text * free_space_per_text_byte) + " free in " +
                             folder.string() + ", where " + in_megabytes(available) +
                             " are free; make room, or move the database to a larger disk");
  }
}

// Tells the log every ten seconds that a migration goes on.
struct Indexing {
  const std::string* path;
  std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point next_word = began + std::chrono::seconds(10);

  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  }

  // An SQLite progress handler; never interrupts.
  static int progress(void* context) {
    auto& indexing = *static_cast<Indexing*>(context);
    if (std::chrono::steady_clock::now() >= indexing.next_word) {
      log_line("quorvel-board: still indexing %s, %.0f s so far", indexing.path->c_str(),
               indexing.seconds());
      indexing.next_word += std::chrono::seconds(10);
    }
    return 0;
  }
};

// Brings the schema up to date, one version at a time, in one transaction:
// a board stopped halfway leaves the database as it was.
void migrate(sqlite3* db, const std::string& path) {
  run(db, "BEGIN IMMEDIATE");
  try {
    const long long found = single_number(db, "PRAGMA user_version");
    if (found > schema_version) {
      throw std::runtime_error(path + " was written by a newer quorvel-board (schema " +
                               std::to_string(found) + ")");
    }
    const bool indexing_posts = found > 0 && found < schema_version;
    const long long posts = indexing_posts ? single_number(db, "SELECT count(*) FROM posts") : 0;
    if (indexing_posts) {
      check_room_to_index(db, path);
      log_line("quorvel-board: indexing %lld posts of %s for search, once (schema %lld to %lld)…",
               posts, path.c_str(), found, schema_version);
    }
    Indexing indexing{&path};
    if (found < schema_version) {
      sqlite3_progress_handler(db, 100000, &Indexing::progress, &indexing);
      for (long long step = found; step < schema_version; ++step) {
        run(db, schema_steps[step]);
      }
      sqlite3_progress_handler(db, 0, nullptr, nullptr);
      run(db, ("PRAGMA user_version = " + std::to_string(schema_version)).c_str());
    }
    run(db, "COMMIT");
    if (indexing_posts) {
      log_line("quorvel-board: indexed %lld posts of %s for search in %.1f s", posts, path.c_str(),
               indexing.seconds());
    }
  } catch (...) {
    sqlite3_progress_handler(db, 0, nullptr, nullptr);
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

// Reads every page once, without the cross-checks of integrity_check, so
// that a damaged database is refused at start rather than found out by
// the searches that read its broken pages.
void check_integrity(sqlite3* db, const std::string& path) {
  const Statement check = prepare(db, "PRAGMA quick_check(1)");
  std::string verdict;
  const std::string failed =
      each_row(db, check.get(), [&](sqlite3_stmt* s) { verdict = column_text(s, 0); });
  if (!failed.empty() || verdict != "ok") {
    throw std::runtime_error(
        path + " is damaged (" + (failed.empty() ? verdict : failed) +
        "); restore it from a backup, or move it away to start an empty board");
  }
}

// The search text as one FTS5 phrase, so that no word of it is read as an
// operator: inside double quotes only a doubled quote means anything.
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

// One reader thread's connection and its statements.
struct Reader {
  explicit Reader(const std::string& path)
      : db(open_database(path, SQLITE_OPEN_READWRITE)),
        named(prepare(db.get(),
                      "SELECT name, article FROM posts WHERE name = ?1"
                      " ORDER BY id DESC LIMIT ?2")),
        mentions(prepare(db.get(),
                         "SELECT name, article FROM posts_text"
                         " WHERE posts_text MATCH ?1 AND name <> ?2"
                         " ORDER BY rowid DESC LIMIT ?3")),
        newest_mentions(prepare(db.get(),
                                "SELECT name, article FROM posts"
                                " WHERE id > (SELECT max(id) FROM posts) - ?3 AND name <> ?1"
                                " AND (instr(lower(name), lower(?1)) > 0"
                                " OR instr(lower(article), lower(?1)) > 0)"
                                " ORDER BY id DESC LIMIT ?2")) {
    run(db.get(), "PRAGMA query_only = 1");
  }

  SearchResult search(std::string_view text, int how_many) {
    SearchResult result;
    const auto add = [&result](bool exact) {
      return [&result, exact](sqlite3_stmt* s) {
        result.found.push_back({column_text(s, 0), column_text(s, 1), exact});
      };
    };
    bind_text(named.get(), 1, text);
    sqlite3_bind_int(named.get(), 2, how_many);
    result.failure = each_row(db.get(), named.get(), add(true));
    const int more = how_many - static_cast<int>(result.found.size());
    if (!result.failure.empty() || more <= 0) {
      return result;
    }
    if (characters(text) >= 3) {
      bind_text(mentions.get(), 1, as_phrase(text));
      bind_text(mentions.get(), 2, text);
      sqlite3_bind_int(mentions.get(), 3, more);
      result.failure = each_row(db.get(), mentions.get(), add(false));
    } else {
      bind_text(newest_mentions.get(), 1, text);
      sqlite3_bind_int(newest_mentions.get(), 2, more);
      sqlite3_bind_int64(newest_mentions.get(), 3, short_text_window);
      result.failure = each_row(db.get(), newest_mentions.get(), add(false));
      result.newest_only = true;
    }
    return result;
  }

  Database db;
  Statement named;
  Statement mentions;
  Statement newest_mentions;
};

}  // namespace

struct SqliteStore::State {
  using Pending = StoreQueues::Pending;

  Database writer;              // the one connection that writes; the writer thread's
  Statement insert;             // on the writer's connection
  std::vector<Reader> readers;  // one per reader thread
  KeptSummary summary;          // the board as of the last commit
  StoreQueues queues;           // after what its threads use, so it stops them first

  void commit(std::vector<Pending>& batch);
};

SqliteStore::SqliteStore(const std::string& path, int readers)
    : path_(path), state_(std::make_unique<State>()) {
  // SQLite counts the memory it holds under one lock that every thread's
  // allocations take; the board has no use for the count. Only possible
  // before SQLite's first use.
  static const bool uncounted = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
  (void)uncounted;
  State& s = *state_;
  s.writer = open_database(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  // SQLite opens a file it may not write read-only without a word, and
  // every post would then fail.
  if (sqlite3_db_readonly(s.writer.get(), "main") == 1) {
    throw std::runtime_error("cannot write " + path + ": " + why_not_writable(path));
  }
  try {
    // Every acknowledged post must survive a crash or a power cut.
    run(s.writer.get(), "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;");
  } catch (const std::runtime_error& failed) {
    const std::string reason = why_not_writable(path);
    throw std::runtime_error(reason.empty() ? failed.what()
                                            : "cannot write " + path + ": " + reason);
  }
  check_integrity(s.writer.get(), path);
  migrate(s.writer.get(), path);
  s.insert = prepare(s.writer.get(), "INSERT INTO posts(name, article) VALUES (?1, ?2)");

  // The one count the board makes: from here on the writer keeps it.
  Summary first;
  first.posts = single_number(s.writer.get(), "SELECT count(*) FROM posts");
  const Statement newest =
      prepare(s.writer.get(), "SELECT name FROM posts ORDER BY id DESC LIMIT ?1");
  sqlite3_bind_int(newest.get(), 1, static_cast<int>(newest_shown));
  const std::string failed = each_row(s.writer.get(), newest.get(), [&](sqlite3_stmt* row) {
    first.newest_names.push_back(column_text(row, 0));
  });
  if (!failed.empty()) {
    throw std::runtime_error("cannot read the newest posts of " + path + ": " + failed);
  }
  s.summary.set(std::move(first));

  for (int i = 0; i < readers; ++i) {
    s.readers.emplace_back(path);
  }
  s.queues.start_writer([&s](std::vector<State::Pending>& batch) { s.commit(batch); });
  for (Reader& reader : s.readers) {
    s.queues.start_reader([&reader](const StoreQueues::SearchJob& job) {
      return reader.search(job.text, job.how_many);
    });
  }
}

SqliteStore::~SqliteStore() { stop(); }

std::string SqliteStore::description() const { return path_; }

Summary SqliteStore::summary() { return state_->summary.get(); }

long long SqliteStore::version() const { return state_->summary.version(); }

void SqliteStore::search(std::string text, int how_many, SearchBound bound,
                         std::function<void(SearchResult)> done) {
  state_->queues.search(std::move(text), how_many, std::move(bound), std::move(done));
}

void SqliteStore::add(Post post, std::function<void(long long)> done) {
  state_->queues.add(std::move(post), std::move(done));
}

void SqliteStore::stop() { state_->queues.stop(); }

void SqliteStore::State::commit(std::vector<Pending>& batch) {
  sqlite3* db = writer.get();
  std::vector<long long> ids;
  ids.reserve(batch.size());
  bool stored = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  for (const auto& pending : batch) {
    if (!stored) {
      break;
    }
    sqlite3_reset(insert.get());
    bind_text(insert.get(), 1, pending.post.name);
    bind_text(insert.get(), 2, pending.post.article);
    stored = sqlite3_step(insert.get()) == SQLITE_DONE;
    ids.push_back(sqlite3_last_insert_rowid(db));
  }
  sqlite3_reset(insert.get());
  stored = stored && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  if (!stored) {
    log_line("quorvel-board: could not store %zu posts: %s", batch.size(), sqlite3_errmsg(db));
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  } else {
    const Summary before = summary.get();
    summary.set(after_commit(before, batch, before.posts + static_cast<long long>(batch.size())));
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    batch[i].done(stored ? ids[i] : not_stored);
  }
}

}  // namespace quorvel::board
