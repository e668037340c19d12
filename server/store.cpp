#include "store.hpp"

#include <sqlite3.h>

#include <stdexcept>

namespace quorvel::board {

namespace {

constexpr int schema_version = 1;

[[noreturn]] void fail(sqlite3* db, const std::string& what) {
  throw std::runtime_error(what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

void run(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string text = message ? message : "unknown error";
    sqlite3_free(message);
    throw std::runtime_error(std::string(sql) + ": " + text);
  }
}

sqlite3* open_database(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    const std::string message = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    throw std::runtime_error("cannot open " + path + ": " + message);
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_extended_result_codes(db, 1);
  // Every acknowledged post must survive a crash or a power cut.
  run(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;");
  return db;
}

sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) !=
      SQLITE_OK) {
    fail(db, std::string("cannot prepare ") + sql);
  }
  return statement;
}

std::string column_text(sqlite3_stmt* statement, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)))
              : std::string();
}

void create_schema(sqlite3* db) {
  run(db, "BEGIN IMMEDIATE");
  sqlite3_stmt* version = prepare(db, "PRAGMA user_version");
  sqlite3_step(version);
  const int found = sqlite3_column_int(version, 0);
  sqlite3_finalize(version);
  if (found > schema_version) {
    run(db, "ROLLBACK");
    throw std::runtime_error("the database was written by a newer quorvel-board (schema " +
                             std::to_string(found) + ")");
  }
  if (found == 0) {
    run(db,
        "CREATE TABLE posts ("
        " id INTEGER PRIMARY KEY,"
        " name TEXT NOT NULL,"
        " article TEXT NOT NULL,"
        " created INTEGER NOT NULL DEFAULT (unixepoch()));"
        "CREATE INDEX posts_by_name ON posts(name);"
        "INSERT INTO posts(name, article) VALUES ('welcome',"
        " 'Welcome to QUORVEL. Press Post to write your own article.');"
        "PRAGMA user_version = 1;");
  }
  run(db, "COMMIT");
}

}  // namespace

Store::Store(const std::string& path) {
  try {
    writer_ = open_database(path);
    create_schema(writer_);
    reader_ = open_database(path);
    count_ = prepare(reader_, "SELECT count(*) FROM posts");
    newest_ = prepare(reader_, "SELECT name FROM posts ORDER BY id DESC LIMIT ?1");
    search_ = prepare(reader_,
                      "SELECT name, article, name = ?1 FROM posts"
                      " WHERE name = ?1 OR instr(lower(name), lower(?1)) > 0"
                      " OR instr(lower(article), lower(?1)) > 0"
                      " ORDER BY name = ?1 DESC, id DESC LIMIT ?2");
    insert_ = prepare(writer_, "INSERT INTO posts(name, article) VALUES (?1, ?2)");
  } catch (...) {
    for (sqlite3_stmt* statement : {count_, newest_, search_, insert_}) {
      sqlite3_finalize(statement);
    }
    sqlite3_close(reader_);
    sqlite3_close(writer_);
    throw;
  }
  writer_thread_ = std::thread([this] { write_queued(); });
}

Store::~Store() {
  stop();
  for (sqlite3_stmt* statement : {count_, newest_, search_, insert_}) {
    sqlite3_finalize(statement);
  }
  sqlite3_close(reader_);
  sqlite3_close(writer_);
}

// Every read resets its statement when done: a statement left on a row
// keeps its read transaction open, and the reader would go on seeing the
// board as it was then.
long long Store::count() {
  const long long posts = sqlite3_step(count_) == SQLITE_ROW ? sqlite3_column_int64(count_, 0) : 0;
  sqlite3_reset(count_);
  return posts;
}

std::vector<std::string> Store::newest_names(int how_many) {
  std::vector<std::string> names;
  sqlite3_bind_int(newest_, 1, how_many);
  while (sqlite3_step(newest_) == SQLITE_ROW) {
    names.push_back(column_text(newest_, 0));
  }
  sqlite3_reset(newest_);
  return names;
}

std::vector<Found> Store::search(std::string_view text, int how_many) {
  std::vector<Found> found;
  sqlite3_bind_text(search_, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int(search_, 2, how_many);
  while (sqlite3_step(search_) == SQLITE_ROW) {
    found.push_back(
        {column_text(search_, 0), column_text(search_, 1), sqlite3_column_int(search_, 2) != 0});
  }
  sqlite3_reset(search_);
  return found;
}

void Store::add(Post post, std::function<void(long long)> done) {
  {
    const std::lock_guard lock(mutex_);
    queue_.push_back({std::move(post), std::move(done)});
  }
  queued_.notify_one();
}

void Store::stop() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  queued_.notify_one();
  if (writer_thread_.joinable()) {
    writer_thread_.join();
  }
}

void Store::write_queued() {
  std::vector<Pending> batch;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) {
        return;
      }
      batch.swap(queue_);
    }
    commit(batch);
    batch.clear();
  }
}

void Store::commit(std::vector<Pending>& batch) {
  std::vector<long long> ids;
  ids.reserve(batch.size());
  bool stored = sqlite3_exec(writer_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  for (const auto& pending : batch) {
    if (!stored) {
      break;
    }
    const Post& post = pending.post;
    sqlite3_reset(insert_);
    sqlite3_bind_text(insert_, 1, post.name.data(), static_cast<int>(post.name.size()),
                      SQLITE_STATIC);
    sqlite3_bind_text(insert_, 2, post.article.data(), static_cast<int>(post.article.size()),
                      SQLITE_STATIC);
    stored = sqlite3_step(insert_) == SQLITE_DONE;
    ids.push_back(sqlite3_last_insert_rowid(writer_));
  }
  sqlite3_reset(insert_);
  stored = stored && sqlite3_exec(writer_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  if (!stored) {
    sqlite3_exec(writer_, "ROLLBACK", nullptr, nullptr, nullptr);
  } else {
    version_.fetch_add(1, std::memory_order_release);
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    batch[i].done(stored ? ids[i] : -1);
  }
}

}  // namespace quorvel::board
