#include "remove.hpp"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol.hpp"
#include "store.hpp"

namespace quorvel::board {

namespace {

struct Removed {
  long long id = 0;
  std::string name;
};

// SQLite: the posts' triggers take them out of the search index in the
// same transaction. A board on the file sees the commit on its next read.
class SqliteRemoval {
 public:
  explicit SqliteRemoval(const std::string& path) {
    sqlite3* opened = nullptr;
    // Never created: a mistyped path must not leave an empty file behind.
    const int result = sqlite3_open_v2(path.c_str(), &opened, SQLITE_OPEN_READWRITE, nullptr);
    db_.reset(opened);
    if (result != SQLITE_OK) {
      fail("cannot open " + path);
    }
    // Long enough for a board's commit, which holds the write lock briefly.
    sqlite3_busy_timeout(db_.get(), 10000);
    run("PRAGMA synchronous = FULL");
    if (!has_posts()) {
      throw std::runtime_error(path + " is not a board's database");
    }
  }

  std::vector<Removed> remove(const Removal& removal) {
    run("BEGIN IMMEDIATE");
    try {
      std::vector<Removed> removed;
      const auto named =
          prepare(removal.by_name ? "DELETE FROM posts WHERE name = ?1 RETURNING id, name"
                                  : "DELETE FROM posts WHERE id = ?1 RETURNING id, name");
      const auto each = [&](const auto& bind) {
        sqlite3_reset(named.get());
        bind(named.get());
        int step = SQLITE_ROW;
        while ((step = sqlite3_step(named.get())) == SQLITE_ROW) {
          const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(named.get(), 1));
          removed.push_back(
              {sqlite3_column_int64(named.get(), 0),
               std::string(name, static_cast<std::size_t>(sqlite3_column_bytes(named.get(), 1)))});
        }
        if (step != SQLITE_DONE) {
          fail("cannot remove the posts");
        }
      };
      if (removal.by_name) {
        each([&](sqlite3_stmt* s) {
          sqlite3_bind_text(s, 1, removal.name.data(), static_cast<int>(removal.name.size()),
                            SQLITE_TRANSIENT);
        });
      } else {
        for (const long long id : removal.ids) {
          each([id](sqlite3_stmt* s) { sqlite3_bind_int64(s, 1, id); });
        }
      }
      sqlite3_reset(named.get());
      run("COMMIT");
      return removed;
    } catch (...) {
      sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  }

 private:
  struct Close {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  struct Finalize {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
  };

  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error(what + ": " +
                             (db_ ? sqlite3_errmsg(db_.get()) : std::string("out of memory")));
  }

  void run(const char* sql) {
    if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      fail(sql);
    }
  }

  std::unique_ptr<sqlite3_stmt, Finalize> prepare(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql, -1, &statement, nullptr) != SQLITE_OK) {
      fail(std::string("cannot prepare ") + sql);
    }
    return std::unique_ptr<sqlite3_stmt, Finalize>(statement);
  }

  bool has_posts() {
    const auto found =
        prepare("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'posts'");
    const int step = sqlite3_step(found.get());
    if (step != SQLITE_ROW && step != SQLITE_DONE) {
      fail("cannot read the database");
    }
    return step == SQLITE_ROW;
  }

  std::unique_ptr<sqlite3, Close> db_;
};

// PostgreSQL: the posts and the boards' count in one transaction, whose
// NOTIFY, sent at its commit, makes every board read its summary again.
std::vector<Removed> remove_from_postgres(const Removal& removal) {
  const std::array<const char*, 4> keys = {"connect_timeout", "application_name", "dbname",
                                           nullptr};
  const std::array<const char*, 4> values = {"10", "quorvel-board remove", removal.db.c_str(),
                                             nullptr};
  const std::unique_ptr<PGconn, decltype(&PQfinish)> connection(
      PQconnectdbParams(keys.data(), values.data(), 1), &PQfinish);
  const auto why = [&connection] {
    std::string message = connection ? PQerrorMessage(connection.get()) : "out of memory";
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) {
      message.pop_back();
    }
    return message;
  };
  if (PQstatus(connection.get()) != CONNECTION_OK) {
    throw std::runtime_error("cannot reach the database: " + why());
  }
  using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;
  const auto run = [&](const char* sql, const std::vector<std::string>& parameters) {
    std::vector<const char*> texts(parameters.size());
    std::transform(parameters.begin(), parameters.end(), texts.begin(),
                   [](const std::string& parameter) { return parameter.c_str(); });
    Result result(PQexecParams(connection.get(), sql, static_cast<int>(texts.size()), nullptr,
                               texts.data(), nullptr, nullptr, 0),
                  &PQclear);
    const ExecStatusType status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      throw std::runtime_error(why());
    }
    return result;
  };
  std::string ids = "{";
  for (const long long id : removal.ids) {
    if (ids.size() > 1) {
      ids += ',';
    }
    ids += std::to_string(id);
  }
  ids += "}";
  // Killed or failed before COMMIT, the transaction is rolled back whole.
  run("BEGIN", {});
  run("SELECT version FROM quorvel_schema", {});
  const Result deleted =
      removal.by_name
          ? run("DELETE FROM posts WHERE name = $1 RETURNING id, name", {removal.name})
          : run("DELETE FROM posts WHERE id = ANY($1::bigint[]) RETURNING id, name", {ids});
  std::vector<Removed> removed;
  removed.reserve(static_cast<std::size_t>(PQntuples(deleted.get())));
  for (int row = 0; row < PQntuples(deleted.get()); ++row) {
    removed.push_back({std::stoll(PQgetvalue(deleted.get(), row, 0)),
                       std::string(PQgetvalue(deleted.get(), row, 1),
                                   static_cast<std::size_t>(PQgetlength(deleted.get(), row, 1)))});
  }
  run("UPDATE quorvel_summary SET posts = posts - $1", {std::to_string(removed.size())});
  run("NOTIFY quorvel_posts", {});
  run("COMMIT", {});
  return removed;
}

}  // namespace

int remove_posts(const Removal& removal) {
  std::vector<Removed> removed;
  try {
    removed = names_postgres(removal.db) ? remove_from_postgres(removal)
                                         : SqliteRemoval(removal.db).remove(removal);
  } catch (const std::exception& failure) {
    std::cerr << "quorvel-board: nothing removed: " << failure.what() << "\n";
    return 1;
  }
  std::sort(removed.begin(), removed.end(),
            [](const Removed& a, const Removed& b) { return a.id < b.id; });
  // A name is shown as the board shows it, so that none can write on the
  // operator's terminal.
  for (const Removed& post : removed) {
    std::cout << "Removed post #" << post.id << " under \"" << on_one_line(post.name) << "\".\n";
  }
  bool all_there = true;
  if (removal.by_name) {
    all_there = !removed.empty();
    if (!all_there) {
      std::cout << "No post under \"" << on_one_line(removal.name) << "\" on the board.\n";
    }
  }
  for (const long long id : removal.ids) {
    if (std::none_of(removed.begin(), removed.end(),
                     [id](const Removed& post) { return post.id == id; })) {
      std::cout << "No post #" << id << " on the board.\n";
      all_there = false;
    }
  }
  return all_there ? 0 : 1;
}

}  // namespace quorvel::board
