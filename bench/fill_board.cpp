// Fills a board's database with made-up posts for the big-board benchmark,
// straight through SQLite, as fast as one transaction allows, and then
// merges the search index into one piece, as the board does when it first
// indexes an older database. The board must have created the database
// first, so that its schema, index and triggers are in place. Prints what
// the posts and the index take on disk.
//
//   fill_board DB COUNT
#include <sqlite3.h>

#include <cstdio>
#include <random>
#include <string>

#include "board_words.hpp"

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
  sqlite3_exec(db, "PRAGMA synchronous=OFF; BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO posts(name, article) VALUES (?1, ?2)", -1, &insert, nullptr);
  std::mt19937 random(11);
  std::uniform_int_distribution<std::size_t> any_word(0, quorvel::bench::word_count - 1);
  std::uniform_int_distribution<int> words_in_article(8, 30);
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
  }
  sqlite3_finalize(insert);
  if (sqlite3_exec(db,
                   "COMMIT; INSERT INTO posts_text(posts_text) VALUES ('optimize');"
                   " PRAGMA wal_checkpoint(TRUNCATE)",
                   nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "fill_board: %s\n", sqlite3_errmsg(db));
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
  return 0;
}
