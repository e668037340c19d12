// Fills a board's database with made-up posts for the big-board benchmark,
// straight through SQLite. The board must have created the database first,
// so that its schema, index and triggers are the board's own; the fill then
// writes as no board may, to be done in minutes at ten million posts: no
// journal and no sync, a large page cache, the posts without the triggers
// that index each one as it comes, and the search index built afterwards in
// one pass, merged into one piece as the board does when it first indexes
// an older database. The triggers are put back as the board made them, and
// the file is left in WAL mode with nothing in its WAL, as a clean stop
// leaves it. Prints what the posts and the index take on disk.
//
//   fill_board DB COUNT
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "board_words.hpp"

namespace {

// Posts a transaction: large enough that a commit costs nothing beside
// them, small enough that the page cache holds what one changes.
constexpr long posts_per_transaction = 200000;

bool run(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::fprintf(stderr, "fill_board: %s: %s\n", sql.substr(0, 60).c_str(),
                 message != nullptr ? message : sqlite3_errmsg(db));
    sqlite3_free(message);
    return false;
  }
  return true;
}

// Each row's first column, as text.
std::vector<std::string> texts(sqlite3* db, const char* sql) {
  std::vector<std::string> found;
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
  while (sqlite3_step(statement) == SQLITE_ROW) {
    found.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
  }
  sqlite3_finalize(statement);
  return found;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fill_board DB COUNT\n");
    return 2;
  }
  const long count = std::stol(argv[2]);
  sqlite3* db = nullptr;
  if (sqlite3_open(argv[1], &db) != SQLITE_OK) {
    std::fprintf(stderr, "fill_board: %s\n", sqlite3_errmsg(db));
    return 1;
  }
  const auto started = std::chrono::steady_clock::now();
  const std::vector<std::string> triggers =
      texts(db, "SELECT sql FROM sqlite_schema WHERE type = 'trigger' AND tbl_name = 'posts'");
  if (triggers.empty()) {
    std::fprintf(stderr, "fill_board: %s is not a board's database\n", argv[1]);
    return 1;
  }
  if (!run(db,
           "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA locking_mode=EXCLUSIVE;"
           " PRAGMA cache_size=-262144; PRAGMA temp_store=MEMORY")) {
    return 1;
  }
  for (const char* name : {"posts_text_insert", "posts_text_delete", "posts_text_update"}) {
    if (!run(db, std::string("DROP TRIGGER IF EXISTS ") + name)) {
      return 1;
    }
  }
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO posts(name, article) VALUES (?1, ?2)", -1, &insert, nullptr);
  std::mt19937 random(11);
  std::uniform_int_distribution<std::size_t> any_word(0, quorvel::bench::word_count - 1);
  std::uniform_int_distribution<int> words_in_article(8, 30);
  run(db, "BEGIN");
  for (long i = 0; i < count; ++i) {
    // Post i is named after word i, and after the round: word(42) + "0" is
    // the 43rd post's name.
    const std::string name =
        quorvel::bench::word(static_cast<std::size_t>(i) % quorvel::bench::word_count) +
        std::to_string(static_cast<std::size_t>(i) / quorvel::bench::word_count);
    std::string article;
    for (int w = words_in_article(random); w > 0; --w) {
      article += quorvel::bench::word(any_word(random));
      article += w > 1 ? " " : ".";
    }
    sqlite3_bind_text(insert, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, article.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) {
      std::fprintf(stderr, "fill_board: %s\n", sqlite3_errmsg(db));
      return 1;
    }
    sqlite3_reset(insert);
    if ((i + 1) % posts_per_transaction == 0 && !run(db, "COMMIT; BEGIN")) {
      return 1;
    }
  }
  sqlite3_finalize(insert);
  if (!run(db, "COMMIT")) {
    return 1;
  }
  std::fprintf(stderr, "fill_board: %ld posts in %.0f s\n", count, seconds_since(started));
  // The whole index anew, the welcome post's too, from the posts table, as
  // the board's own schema step builds it; with its pieces merged only when
  // 64 of them pile up, rather than a few at every flush, since the
  // optimize merges them all into one anyway: 18 s rather than 30 s at a
  // million posts. Those settings are then taken out of the index's
  // configuration, which the board never sets.
  if (!run(db,
           "INSERT INTO posts_text(posts_text, rank) VALUES ('automerge', 0);"
           " INSERT INTO posts_text(posts_text, rank) VALUES ('crisismerge', 64);"
           " INSERT INTO posts_text(posts_text) VALUES ('rebuild');"
           " INSERT INTO posts_text(posts_text) VALUES ('optimize');"
           " DELETE FROM posts_text_config WHERE k IN ('automerge', 'crisismerge')")) {
    return 1;
  }
  std::fprintf(stderr, "fill_board: indexed in %.0f s\n", seconds_since(started));
  for (const std::string& trigger : triggers) {
    if (!run(db, trigger)) {
      return 1;
    }
  }
  if (!run(db, "PRAGMA locking_mode=NORMAL; PRAGMA journal_mode=WAL")) {
    return 1;
  }
  sqlite3_stmt* sizes = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT sum(length(name) + length(article)) / 1e6,"
                     " (SELECT sum(pgsize) FROM dbstat WHERE name NOT LIKE 'posts_text%') / 1e6,"
                     " (SELECT sum(pgsize) FROM dbstat WHERE name LIKE 'posts_text%') / 1e6"
                     " FROM posts",
                     -1, &sizes, nullptr);
  if (sqlite3_step(sizes) == SQLITE_ROW) {
    std::printf(
        "%ld posts: %.0f MB of names and articles, %.0f MB of posts on disk, %.0f MB of "
        "search index\n",
        count, sqlite3_column_double(sizes, 0), sqlite3_column_double(sizes, 1),
        sqlite3_column_double(sizes, 2));
  }
  sqlite3_finalize(sizes);
  sqlite3_close(db);
  std::fprintf(stderr, "fill_board: done in %.0f s\n", seconds_since(started));
  return 0;
}
