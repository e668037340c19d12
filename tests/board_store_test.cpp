// The board's store from outside: what a search finds, how an older
// database is brought up to date, and what the board does with a database
// that it cannot read or write.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "plain_client.hpp"
#include "running_board.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace fs = std::filesystem;
using testing::BoardOnEachStore;
using testing::BoardTest;
using testing::read_file;
using testing::spawn_board;
using testing::wait_exit;

// The database, opened beside the board as an operator's tool would.
class Database {
 public:
  explicit Database(const fs::path& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    sqlite3_busy_timeout(db_, 5000);
  }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database() { sqlite3_close(db_); }

  void run(const std::string& sql) {
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
        << sql.substr(0, 80) << ": " << (message != nullptr ? message : "");
    sqlite3_free(message);
  }

  long long number(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
    const long long value =
        sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : -1;
    sqlite3_finalize(statement);
    return value;
  }

  // `count` posts named filler<i>, each with an article of about `bytes`.
  void add_fillers(int count, std::size_t bytes) {
    add_posts(count, [bytes](int i) {
      return "words of filler " + std::to_string(i) + " " +
             std::string(bytes, static_cast<char>('a' + i % 26));
    });
  }

  // `count` posts named filler<i>, with the article that `article_of`(i) makes.
  template <typename Article>
  void add_posts(int count, Article article_of) {
    run("BEGIN");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db_, "INSERT INTO posts(name, article) VALUES (?1, ?2)", -1, &insert,
                       nullptr);
    for (int i = 0; i < count; ++i) {
      const std::string name = "filler" + std::to_string(i);
      const std::string article = article_of(i);
      sqlite3_bind_text(insert, 1, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 2, article.c_str(), -1, SQLITE_TRANSIENT);
      EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    run("COMMIT");
  }

 private:
  sqlite3* db_ = nullptr;
};

// Overwrites every page but the first, which holds the header and the
// schema: whatever a read asks for next is damaged.
void damage(const fs::path& path) {
  constexpr std::size_t first_page = 4096;
  const auto size = fs::file_size(path);
  ASSERT_GT(size, 4 * first_page);
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(static_cast<std::streamoff>(first_page));
  const std::string garbage(size - first_page, '\xff');
  file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
}

TEST_P(BoardOnEachStore, SearchFindsExactNamesThenMentionsAndReadsNoTextAsAnOperator) {
  for (const char* post : {
           "post_bob_first",
           "post_carol_I met Bob today",
           "post_bob_second",
           "post_quoter_she said \"hi there\" twice",
           "post_stars_a* and b* NEAR(x y) AND -z col:w",
           "post_accents_L'\u00c9cole est ferm\u00e9e",
           "post_ab_two letters",
           "post_grabber_a cab ride",
           "post_long_The quick brown fox jumps over the lazy dog by the river bank",
       }) {
    ASSERT_THAT(ask_half_closed(post), StartsWith("Stored post")) << post;
  }
  const struct {
    const char* search;
    std::vector<const char*> in_order;  // lines that must appear, in this order
    std::vector<const char*> absent;
  } cases[] = {
      {"bob",
       {"Posts named \"bob\":", "bob: second", "bob: first", "Posts that mention", "carol:"},
       {}},
      // No exact name, since case matters there, but mentions in names too.
      {"BOB",
       {"Posts that mention \"BOB\":", "bob: second", "carol: I met Bob", "bob: first"},
       {"Posts named"}},
      {"met bob", {"carol: I met Bob today"}, {"bob: second"}},
      {"\"hi there\"", {"quoter: she said \"hi there\" twice"}, {}},
      {"said \"", {"quoter:"}, {}},
      {"a* and b*", {"stars:"}, {}},
      {"NEAR(x y)", {"stars:"}, {}},
      {"AND -z", {"stars:"}, {}},
      {"col:w", {"stars:"}, {}},
      {"\xc3\xa9"
       "cole",
       {"accents:"},
       {}},  // case folded beyond ASCII
      {"b",
       {"Only the newest posts were searched", "grabber:", "ab: two", "stars:", "bob: second",
        "carol:", "bob: first"},
       {}},
      {"ab",
       {"Only the newest", "Posts named \"ab\":", "ab: two letters", "Posts that mention",
        "grabber: a cab ride"},
       {}},
      {"nobody wrote this", {"Nothing found for \"nobody wrote this\"."}, {"Only the newest"}},
      // Longer than the piece of it that the index is asked for.
      {"QUICK BROWN FOX JUMPS OVER THE LAZY DOG BY THE", {"long: The quick"}, {}},
      {"quick brown fox jumps over the lazy dog by the sea", {"Nothing found"}, {}},
  };
  for (const auto& c : cases) {
    const std::string reply = ask(c.search);
    std::size_t at = 0;
    for (const char* line : c.in_order) {
      const auto found = reply.find(line, at);
      ASSERT_NE(found, std::string::npos) << c.search << ": no \"" << line << "\" in order\n"
                                          << reply;
      at = found;
    }
    for (const char* line : c.absent) {
      EXPECT_THAT(reply, Not(HasSubstr(line))) << c.search;
    }
  }
}

// A text of several words is found only where they stand together, as
// typed but for case, however its words, and every run of three characters
// in it, are spread over the other posts.
TEST_P(BoardOnEachStore, SearchOfSeveralWordsFindsThemOnlyTogether) {
  // More than the store reads ahead to weigh a text's trigrams, all older
  // than the posts below.
  for (int i = 0; i < 60; ++i) {
    ASSERT_THAT(
        ask_half_closed("post_bell" + std::to_string(i) + "_ring a bell, " + std::to_string(i)),
        StartsWith("Stored post"));
  }
  for (const char* post : {
           "post_door_hold the door",
           "post_strewn_ahold thee dd door, the end",
           "post_together_ring a bell",
           "post_scattered_bring ag a bel bell",
           "post_long_The quick brown fox jumps over the lazy dog",
           "post_bob_first",
           "post_carol_I met Bob today",
           "post_spaced_met  bob, twice spaced",
           "post_fox lazy_a name of two words",
       }) {
    ASSERT_THAT(ask_half_closed(post), StartsWith("Stored post")) << post;
  }
  const struct {
    const char* search;
    std::vector<const char*> present;
    std::vector<const char*> absent;
  } cases[] = {
      {"ring a bell",
       {"together: ring a bell", "bell59: ring a bell, 59", "bell0: ring"},
       {"scattered:"}},
      {"RING A BELL", {"together: ring a bell"}, {"scattered:"}},
      {"hold the door", {"door: hold the door"}, {"strewn:"}},
      {"a bell, 4", {"bell4: ring", "bell49: ring", "bell45: ring"}, {"bell5:", "together:"}},
      {"met bob", {"carol: I met Bob today"}, {"spaced:", "bob: first"}},
      {"MET BOB", {"carol: I met Bob today"}, {"spaced:"}},
      {"met  bob", {"spaced: met  bob"}, {"carol:"}},
      {" bob", {"carol: I met Bob today"}, {"bob: first", "Posts named"}},
      {"over the lazy", {"long: The quick"}, {}},
      {"fox lazy", {"Posts named \"fox lazy\"", "fox lazy: a name"}, {"long:"}},
      {"lazy fox", {"Nothing found"}, {"long:"}},
      {"jumps  over", {"Nothing found"}, {"long:"}},
      {"dog the lazy", {"Nothing found"}, {"long:"}},
  };
  for (const auto& c : cases) {
    const std::string reply = ask(c.search);
    for (const char* line : c.present) {
      EXPECT_THAT(reply, HasSubstr(line)) << "\"" << c.search << "\"";
    }
    for (const char* line : c.absent) {
      EXPECT_THAT(reply, Not(HasSubstr(line))) << "\"" << c.search << "\"";
    }
  }
}

// A text of one or two characters has no trigram to look up; it is looked
// for in the newest posts only, and the reply says so.
TEST_F(BoardTest, ShortTextsAreLookedForInTheNewestPostsOnly) {
  ASSERT_THAT(ask_half_closed("post_oldest_zq marks the spot"), StartsWith("Stored post"));
  board->stop(SIGTERM);
  Database(folder / "board.db").add_fillers(10050, 20);
  board->start();
  EXPECT_THAT(ask("index"), HasSubstr("10052 posts on the board"));
  const std::string short_text = ask("zq");
  EXPECT_THAT(short_text, HasSubstr("Nothing found"));
  EXPECT_THAT(short_text, HasSubstr("type 3 or more characters"));
  EXPECT_THAT(ask("zq marks"), HasSubstr("oldest: zq marks the spot"));
  EXPECT_THAT(ask("filler10049"), HasSubstr("filler10049: words"));
}

// A database as the first board wrote it, before the search index, with a
// welcome post and `fillers` more (see add_fillers).
void write_first_schema(const fs::path& path, int fillers = 0) {
  fs::remove(path);
  Database old(path);
  old.run(
      "CREATE TABLE posts (id INTEGER PRIMARY KEY, name TEXT NOT NULL, article TEXT NOT NULL,"
      " created INTEGER NOT NULL DEFAULT (unixepoch()));"
      "CREATE INDEX posts_by_name ON posts(name);"
      "INSERT INTO posts(name, article) VALUES ('welcome', 'Welcome to QUORVEL.');"
      "PRAGMA user_version = 1;");
  old.add_fillers(fillers, 300);
}

TEST_F(BoardTest, AnOlderDatabaseIsIndexedInPlace) {
  board.reset();
  write_first_schema(folder / "board.db");
  Database(folder / "board.db")
      .run("INSERT INTO posts(name, article) VALUES ('elder', 'written before the index')");
  board.emplace(folder);
  const std::string db = (folder / "board.db").string();
  EXPECT_THAT(board->log(), HasSubstr("indexing 2 posts of " + db + " for search, once"));
  EXPECT_THAT(board->log(), HasSubstr("indexed 2 posts of " + db + " for search in "));
  EXPECT_THAT(ask("before the index"), HasSubstr("elder: written before the index"));
  EXPECT_THAT(ask("index"), HasSubstr("2 posts on the board"));
  ask_half_closed("post_younger_written after the index");
  EXPECT_THAT(ask("written"), HasSubstr("younger: written after"));
  board.reset();
  EXPECT_EQ(Database(folder / "board.db").number("PRAGMA user_version"), 3);

  // Once only: the next start finds it done.
  board.emplace(folder);
  EXPECT_THAT(board->log(), Not(HasSubstr("indexing")));
}

// The second schema: the first, indexed for search, whose posts took
// SQLite's plain numbering, one past the highest number there is.
void write_second_schema(const fs::path& path) {
  write_first_schema(path);
  Database(path).run(
      "CREATE VIRTUAL TABLE posts_text USING fts5(name, article, content='posts',"
      " content_rowid='id', tokenize='trigram case_sensitive 0');"
      "INSERT INTO posts_text(posts_text) VALUES ('rebuild');"
      "CREATE TRIGGER posts_text_insert AFTER INSERT ON posts BEGIN"
      " INSERT INTO posts_text(rowid, name, article) VALUES (new.id, new.name, new.article); END;"
      "CREATE TRIGGER posts_text_delete AFTER DELETE ON posts BEGIN"
      " INSERT INTO posts_text(posts_text, rowid, name, article)"
      " VALUES ('delete', old.id, old.name, old.article); END;"
      "PRAGMA user_version = 2;");
}

// An older database, whose numbering gave a removed newest post's number to
// the next post, is brought to one that never does, keeping every post's
// number and the index that refers to them.
TEST_F(BoardTest, AnOlderDatabaseNeverGivesARemovedPostsNumberAgain) {
  for (const auto write :
       {&write_second_schema, +[](const fs::path& path) { write_first_schema(path); }}) {
    board.reset();
    const fs::path db = folder / "board.db";
    write(db);
    Database(db).run(
        "INSERT INTO posts(id, name, article) VALUES (7, 'elder', 'numbered by hand');"
        "INSERT INTO posts(name, article) VALUES ('spammer', 'buy now');");
    const int found = static_cast<int>(Database(db).number("PRAGMA user_version"));
    board.emplace(folder);
    EXPECT_THAT(board->log(), HasSubstr("posts of " + db.string())) << "said once";
    board.reset();
    EXPECT_EQ(Database(db).number("PRAGMA user_version"), 3) << "from " << found;
    const fs::path out = folder / "remove";
    fs::create_directories(out);
    ASSERT_EQ(wait_exit(spawn_board({"remove", "--db", db.string(), "8"}, out)), 0)
        << read_file(out / "stderr");

    board.emplace(folder);
    EXPECT_THAT(ask_half_closed("post_bob_legit"), StartsWith("Stored post #9 ")) << found;
    EXPECT_THAT(ask("numbered"), HasSubstr("elder: numbered by hand"));
    EXPECT_THAT(ask("buy now"), HasSubstr("Nothing found"));
    EXPECT_THAT(ask("index"), HasSubstr("Newest:\n  bob\n  elder\n  welcome\n\n"));
    board.reset();
    Database(db).run("INSERT INTO posts_text(posts_text, rank) VALUES ('integrity-check', 1)");
  }
}

// While an older database is indexed, which takes a minute at a million
// posts, a client is refused at once rather than left waiting for an
// answer; the board listens once its store is ready.
TEST_F(BoardTest, AnOlderDatabaseIsIndexedBeforeTheBoardListens) {
  board.reset();
  write_first_schema(folder / "board.db", 20000);
  // The port must be known before the board says it listens, so it is
  // chosen here; below the range that the system gives out for other
  // sockets' own ports, so that no test beside this one takes it first.
  asio::ip::tcp::endpoint where{asio::ip::make_address_v4("127.0.0.1"), 0};
  {
    asio::io_context probing;
    asio::ip::tcp::acceptor probe(probing);
    probe.open(asio::ip::tcp::v4());
    std::error_code taken = asio::error::address_in_use;
    for (unsigned short port = 20000 + getpid() % 5000; taken && port < 30000; ++port) {
      probe.bind({where.address(), port}, taken);
      where.port(port);
    }
    ASSERT_FALSE(taken) << "no free port from 20000 to 30000";
  }
  const pid_t indexing = spawn_board({"--listen", "127.0.0.1:" + std::to_string(where.port()),
                                      "--db", (folder / "board.db").string()},
                                     folder);
  int tried_while_indexing = 0;
  asio::io_context context;
  for (auto until = std::chrono::steady_clock::now() + 120s;
       std::chrono::steady_clock::now() < until;) {
    int status = 0;
    ASSERT_EQ(waitpid(indexing, &status, WNOHANG), 0) << read_file(folder / "stderr");
    const std::string before = read_file(folder / "stderr");
    if (before.find("listening on") != std::string::npos) {
      break;
    }
    asio::ip::tcp::socket client(context);
    std::error_code refused;
    client.connect(where, refused);
    // Between the two lines of the log, the connection was tried while the
    // board was indexing.
    if (before.find("indexing 20001 posts") != std::string::npos &&
        read_file(folder / "stderr").find("indexed 20001 posts") == std::string::npos) {
      ++tried_while_indexing;
      EXPECT_EQ(refused, asio::error::connection_refused);
    }
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GT(tried_while_indexing, 0) << read_file(folder / "stderr");
  const std::string index = testing::plain_exchange(where, "index").reply;
  EXPECT_THAT(index, HasSubstr("20001 posts on the board"));
  kill(indexing, SIGTERM);
  EXPECT_EQ(wait_exit(indexing), 0);
}

// Indexing needs room for the index twice over, about twelve times the posts'
// text: the board refuses at start, and names the room it needs, where
// there is less. Needs root, for a small file system of its own.
TEST(BoardStore, IndexingAnOlderDatabaseNeedsRoomForTheIndex) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to mount a small file system";
  }
  const fs::path folder =
      fs::temp_directory_path() / ("quorvel-small-disk-" + std::to_string(getpid()));
  const fs::path logs = folder.string() + "-logs";
  fs::create_directories(folder);
  fs::create_directories(logs);
  const fs::path db = folder / "board.db";
  for (const char* size : {"4m", "64m"}) {
    if (std::system(
            ("mount -t tmpfs -o size=" + std::string(size) + " quorvel-test " + folder.string())
                .c_str()) != 0) {
      fs::remove_all(logs);
      fs::remove_all(folder);
      GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    write_first_schema(db, 2000);
    const double text_mb = static_cast<double>(Database(db).number(
                               "SELECT sum(length(name) + length(article)) FROM posts")) /
                           1e6;
    if (size == std::string_view("4m")) {
      EXPECT_EQ(wait_exit(spawn_board({"--listen", "127.0.0.1:0", "--db", db.string()}, logs)), 1);
      const std::string said = read_file(logs / "stderr");
      // "cannot index DB for search: it needs about N MB free in FOLDER,
      // where M MB are free"
      const std::string needs = "cannot index " + db.string() + " for search: it needs about ";
      const std::string where = " MB free in " + folder.string() + ", where ";
      const auto needs_at = said.find(needs);
      ASSERT_NE(needs_at, std::string::npos) << said;
      const auto where_at = said.find(where, needs_at);
      ASSERT_NE(where_at, std::string::npos) << said;
      const double needed = std::stod(said.substr(needs_at + needs.size()));
      const double free = std::stod(said.substr(where_at + where.size()));
      EXPECT_GT(needed, free) << said;
      EXPECT_GE(needed, 5 * text_mb) << said;
      EXPECT_EQ(Database(db).number("PRAGMA user_version"), 1) << "left as it was";
    } else {
      testing::RunningBoard indexed(logs, {}, {}, db.string());
      EXPECT_THAT(indexed.log(), HasSubstr("indexed 2001 posts"));
      EXPECT_EQ(indexed.stop(SIGTERM), 0);
      EXPECT_EQ(Database(db).number("PRAGMA user_version"), 3);
    }
    EXPECT_EQ(std::system(("umount " + folder.string()).c_str()), 0);
  }
  fs::remove_all(logs);
  fs::remove_all(folder);
}

// A failed read must never pass for an answer: not for "Nothing found", and
// not for a count of zero.
TEST_F(BoardTest, ADatabaseDamagedWhileServingIsSaidToBeUnreadable) {
  ASSERT_THAT(ask_half_closed("post_treasure_buried in the damaged part"), StartsWith("Stored"));
  board->stop(SIGTERM);
  Database(folder / "board.db").add_fillers(300, 100);
  board->start();
  damage(folder / "board.db");
  for (const char* search : {"treasure", "buried in", "zq"}) {
    EXPECT_THAT(ask(search), StartsWith("The board could not read its store.")) << search;
  }
  EXPECT_THAT(board->log_holding("failed: database disk image is malformed"),
              HasSubstr("failed: database disk image is malformed"));
  EXPECT_THAT(ask_half_closed(""), HasSubstr("Press Home")) << "an empty search reads nothing";
  EXPECT_THAT(ask("index"), HasSubstr("302 posts")) << "kept, so not read again";
}

TEST_F(BoardTest, ADamagedDatabaseIsRefusedAtStart) {
  board->stop(SIGTERM);
  Database(folder / "board.db").add_fillers(300, 100);
  damage(folder / "board.db");
  const pid_t refused =
      spawn_board({"--listen", "127.0.0.1:0", "--db", (folder / "board.db").string()}, folder);
  EXPECT_EQ(wait_exit(refused), 1);
  EXPECT_THAT(read_file(folder / "stderr"),
              HasSubstr((folder / "board.db").string() + " is damaged"));
}

// How many times `text` is in `log`.
std::size_t times_in(const std::string& log, const std::string& text) {
  std::size_t times = 0;
  for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
    ++times;
  }
  return times;
}

// The board's log once `text` is in it `times` times, or as it is after
// 20 s.
std::string log_holding(const fs::path& folder, const std::string& text, std::size_t times) {
  std::string log = read_file(folder / "stderr");
  for (int i = 0; i < 1000 && times_in(log, text) < times; ++i) {
    std::this_thread::sleep_for(20ms);
    log = read_file(folder / "stderr");
  }
  return log;
}

// Another program's write transaction, which the check of every page waits
// for as it takes the write lock: it holds the check at its start for as
// long as the test wants, and lets it go with its connection.
std::unique_ptr<Database> write_lock_holder(const fs::path& path) {
  auto holder = std::make_unique<Database>(path);
  holder->run("BEGIN IMMEDIATE");
  return holder;
}

constexpr const char* posts_wait = "posts wait for the check of every page of";

// After a crash the board answers its index and searches while it checks
// the file, and a post waits for the check: it is told to try again once
// it has waited as long as it would for a lock, and stored only once the
// check has passed.
TEST_F(BoardTest, AfterACrashPostsWaitForTheCheckOfEveryPageAndSearchesDoNot) {
  const std::string db = (folder / "board.db").string();
  ASSERT_THAT(ask_half_closed("post_before_the crash"), StartsWith("Stored post #2"));
  board->stop(SIGKILL);
  auto holder = write_lock_holder(db);
  board->start();
  EXPECT_THAT(ask("index"), HasSubstr("2 posts"));
  EXPECT_THAT(ask("the crash"), HasSubstr("before: the crash"));

  auto told =
      std::async(std::launch::async, [this] { return ask_half_closed("post_told_to try again"); });
  EXPECT_THAT(log_holding(folder, posts_wait, 1), HasSubstr(posts_wait));
  EXPECT_THAT(told.get(), StartsWith("Not stored: the board could not save the post. Try again."));
  EXPECT_THAT(board->log_holding("has not ended yet"), HasSubstr("has not ended yet"));

  auto waiting = std::async(std::launch::async,
                            [this] { return ask_half_closed("post_waited_for the check"); });
  EXPECT_EQ(times_in(log_holding(folder, posts_wait, 2), posts_wait), 2U);
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout) << "stored before the check";
  EXPECT_THAT(board->log(), Not(HasSubstr("checked " + db)));
  holder.reset();
  EXPECT_THAT(waiting.get(), StartsWith("Stored post #3"));
  EXPECT_THAT(board->log_holding("checked " + db), HasSubstr("checked " + db + " in "));
  EXPECT_THAT(ask("index"), HasSubstr("3 posts"));
  EXPECT_EQ(board->stop(SIGTERM), 0);
  EXPECT_TRUE(fs::exists(db + "-clean-stop")) << "a file that has passed its check";
}

// A file damaged where the start does not read: the board listens, a
// search that reads the damaged page is told that the store cannot be
// read, and once the check fails, the post that waited for it is not
// stored and the board stops, saying why, as it would have at start.
TEST_F(BoardTest, AFileWhoseCheckFailsStoresNoPostAndStopsTheBoard) {
  const fs::path db = folder / "board.db";
  board->stop(SIGTERM);
  long long oldest_page = 0;
  {
    Database filled(db);
    filled.add_fillers(300, 100);
    // The leaf of the oldest posts: the start reads only the newest.
    oldest_page = filled.number(
        "SELECT pageno FROM dbstat WHERE name = 'posts' AND pagetype = 'leaf' ORDER BY path"
        " LIMIT 1");
  }
  {
    constexpr std::streamoff page_size = 4096;
    std::fstream file(db, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp((oldest_page - 1) * page_size);
    const std::string garbage(page_size, '\xff');
    file.write(garbage.data(), page_size);
  }
  auto holder = write_lock_holder(db);
  const pid_t checking = spawn_board({"--listen", "127.0.0.1:0", "--db", db.string()}, folder);
  const std::string listening = log_holding(folder, "listening on", 1);
  const unsigned short port = testing::listening_port(listening);
  ASSERT_NE(port, 0) << listening;
  EXPECT_THAT(testing::ask(port, "index"), HasSubstr("301 posts"));
  EXPECT_THAT(testing::ask(port, "filler1"), StartsWith("The board could not read its store."));

  auto refused = std::async(
      std::launch::async, [port] { return testing::ask(port, "post_refused_in a damaged file"); });
  EXPECT_THAT(log_holding(folder, posts_wait, 1), HasSubstr(posts_wait));
  holder.reset();
  EXPECT_THAT(refused.get(), StartsWith("Not stored: the board could not save the post."));
  EXPECT_EQ(wait_exit(checking), 1);
  EXPECT_THAT(read_file(folder / "stderr"), HasSubstr(db.string() + " is damaged"));
  EXPECT_FALSE(fs::exists(db.string() + "-clean-stop")) << "the next start checks it again";
  EXPECT_EQ(Database(db).number("SELECT count(*) FROM posts WHERE name = 'refused'"), 0);
}

// A clean stop spares the next start the check of every page; a crash, or
// any write to the file since, does not, and a damaged file is refused.
TEST_F(BoardTest, OnlyAStartAfterACleanStopSkipsTheCheckOfEveryPage) {
  constexpr const char* checking = "checking every page of";
  const std::string db = (folder / "board.db").string();
  EXPECT_THAT(board->log(), Not(HasSubstr(checking))) << "a new file has nothing to check";
  board->stop(SIGTERM);
  board->start();
  EXPECT_THAT(board->log(), Not(HasSubstr(checking)));
  board->stop(SIGKILL);
  board->start();
  EXPECT_THAT(board->log(), HasSubstr(std::string(checking) + " " + db));
  EXPECT_THAT(board->log(), HasSubstr("checked " + db + " in "));
  board->stop(SIGTERM);
  Database(db).add_fillers(300, 100);
  board->start();
  EXPECT_THAT(board->log(), HasSubstr(checking)) << "another program wrote it";
  EXPECT_THAT(ask("index"), HasSubstr("301 posts"));
  board->stop(SIGTERM);
  damage(db);
  const pid_t refused = spawn_board({"--listen", "127.0.0.1:0", "--db", db}, folder);
  EXPECT_EQ(wait_exit(refused), 1);
  EXPECT_THAT(read_file(folder / "stderr"), HasSubstr(db + " is damaged"));
}

// A database file that the board may not write, or one in a folder where
// it may not keep its journal, is refused in words that name which of them
// it is. Root may write any file, so as root the board runs as nobody
// instead.
TEST(BoardStore, ADatabaseThatTheBoardMayNotWriteIsRefusedAtStart) {
  const fs::path folder =
      fs::temp_directory_path() / ("quorvel-read-only-" + std::to_string(getpid()));
  const fs::path logs = folder.string() + "-logs";
  fs::remove_all(folder);
  fs::create_directories(folder);
  fs::create_directories(logs);
  const fs::path db = folder / "board.db";
  {
    Database created(db);
    created.run("PRAGMA journal_mode=WAL; CREATE TABLE t(x)");
  }
  bool usable = false;
  const std::vector<std::string> wrapper = testing::as_ordinary_user(logs, usable);
  if (!usable) {
    fs::remove_all(folder);
    fs::remove_all(logs);
    GTEST_SKIP() << "the board cannot run as an ordinary user here";
  }
  const auto read_only = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
  const auto anyone_writes =
      read_only | fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
  const struct {
    const char* what;
    fs::perms folder_may;
    fs::perms file_may;
    std::string said;  // the whole line
  } cases[] = {
      {"a file it may not write, in a folder it may", fs::perms::all, read_only,
       "quorvel-board: cannot write " + db.string() + ": Permission denied\n"},
      {"a file it may write, in a folder it may not",
       read_only | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
       anyone_writes,
       "quorvel-board: cannot write " + db.string() + ": Permission denied (the folder " +
           folder.string() + ", where the journal is kept)\n"},
  };
  for (const auto& c : cases) {
    fs::permissions(folder, c.folder_may);
    fs::permissions(db, c.file_may);
    EXPECT_EQ(
        wait_exit(spawn_board({"--listen", "127.0.0.1:0", "--db", db.string()}, logs, wrapper)), 1)
        << c.what;
    EXPECT_THAT(read_file(logs / "stderr"), HasSubstr(c.said)) << c.what;
  }
  fs::permissions(folder, fs::perms::owner_all);
  fs::permissions(db, fs::perms::owner_all);
  fs::remove_all(folder);
  fs::remove_all(logs);
}

// Another program that holds the write lock past the board's patience makes
// the commit fail: the post is refused, and the log says why.
TEST_F(BoardTest, ACommitThatFailsIsRefusedAndLoggedWithItsReason) {
  Database holder(folder / "board.db");
  holder.run("BEGIN IMMEDIATE");
  EXPECT_THAT(ask_half_closed("post_blocked_by the lock"),
              StartsWith("Not stored: the board could not save the post. Try again."));
  holder.run("COMMIT");
  EXPECT_THAT(board->log_holding("could not store 1 posts: database is locked"),
              HasSubstr("could not store 1 posts: database is locked"));
  EXPECT_THAT(ask("blocked"), HasSubstr("Nothing found"));
  EXPECT_THAT(ask_half_closed("post_after_the lock"), StartsWith("Stored post"));
}

// A post that the database itself refuses, through a rule an operator
// added by hand, is refused with the reason logged, and leaves nothing
// behind it: the posts after it are stored.
TEST_P(BoardOnEachStore, APostTheDatabaseRefusesLeavesTheNextOnesStored) {
  if (GetParam() == testing::StoreKind::sqlite) {
    Database(folder / "board.db")
        .run(
            "CREATE TRIGGER refused_by_hand BEFORE INSERT ON posts WHEN NEW.name = 'refused'"
            " BEGIN SELECT RAISE(ABORT, 'refused_by_hand'); END");
  } else {
    ASSERT_EQ(testing::run_command("psql -qAt '" + database +
                                   "' -c \"ALTER TABLE posts ADD CONSTRAINT refused_by_hand"
                                   " CHECK (name <> 'refused')\"")
                  .status,
              0);
  }
  EXPECT_THAT(ask_half_closed("post_refused_by the database"),
              StartsWith("Not stored: the board could not save the post. Try again."));
  for (int i = 0; i < 3; ++i) {
    EXPECT_THAT(ask_half_closed("post_after" + std::to_string(i) + "_the refusal"),
                StartsWith("Stored post"))
        << i;
  }
  EXPECT_THAT(ask("the refusal"), HasSubstr("after2: the refusal"));
  EXPECT_THAT(ask("by the database"), HasSubstr("Nothing found"));
  EXPECT_THAT(ask("index"), HasSubstr("4 posts on the board"));
  EXPECT_THAT(board->log(), HasSubstr("refused_by_hand"));
}

// Posts from many clients at once, which the store may commit side by
// side: each is told a number of its own; an index asked for after a
// reply counts every post acknowledged before it was asked for; and the
// last one names the newest in the store's order, the highest numbers
// first.
TEST_P(BoardOnEachStore, PostsAtOnceAreEachNumberedCountedAndShownInOrder) {
  constexpr std::size_t clients = 32;
  constexpr int posts_each = 20;
  std::atomic<long long> acknowledged{0};
  std::vector<std::map<long long, std::string>> numbered(clients);
  std::vector<std::vector<std::string>> short_counts(clients);
  std::vector<std::thread> posting;
  posting.reserve(clients);
  for (std::size_t c = 0; c < clients; ++c) {
    posting.emplace_back([this, c, &acknowledged, &numbered, &short_counts] {
      for (int i = 0; i < posts_each; ++i) {
        // Appended, not added to a literal: GCC 12 at -O3 takes the
        // literal's insertion for overlapping copies (-Wrestrict).
        const std::string name =
            std::string("c").append(std::to_string(c)).append("p").append(std::to_string(i));
        const std::string reply = testing::ask(board->port(), "post_" + name + "_at once");
        long long number = 0;
        if (std::sscanf(reply.c_str(), "Stored post #%lld", &number) != 1) {
          continue;
        }
        numbered[c][number] = name;
        const long long counted_before = ++acknowledged;
        const std::string index = testing::ask(board->port(), "index");
        long long shown = 0;
        const std::size_t board_line = index.find('\n');
        if (board_line == std::string::npos ||
            std::sscanf(index.c_str() + board_line, "\n%lld posts", &shown) != 1 ||
            shown < counted_before + 1) {
          short_counts[c].push_back(std::to_string(counted_before) + " acknowledged, then " +
                                    index.substr(0, 60));
        }
      }
    });
  }
  for (std::thread& one : posting) {
    one.join();
  }
  std::map<long long, std::string> names;
  for (std::size_t c = 0; c < clients; ++c) {
    names.insert(numbered[c].begin(), numbered[c].end());
    EXPECT_THAT(short_counts[c], ::testing::IsEmpty()) << "client " << c;
  }
  ASSERT_EQ(names.size(), clients * posts_each) << "each stored, each its own number";
  std::string newest = "Newest:\n";
  auto name = names.rbegin();
  for (int shown = 0; shown < 5; ++shown, ++name) {
    newest += "  " + name->second + "\n";
  }
  EXPECT_THAT(ask("index"), HasSubstr(std::to_string(clients * posts_each + 1) +
                                      " posts on the board.\n" + newest));
}

// One request by a client that closes its sending side, as scripts do: the
// reply, or nothing when it has not come whole within `limit`.
std::optional<std::string> ask_within(unsigned short port, std::string_view request,
                                      std::chrono::milliseconds limit) {
  asio::io_context context;
  asio::ip::tcp::socket peer(context);
  std::error_code failed;
  peer.connect({asio::ip::make_address_v4("127.0.0.1"), port}, failed);
  asio::write(peer, asio::buffer(request.data(), request.size()), failed);
  peer.shutdown(asio::ip::tcp::socket::shutdown_send, failed);
  if (failed) {
    return std::nullopt;
  }
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string reply;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd readable{peer.native_handle(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) != 1) {
      return std::nullopt;
    }
    char part[4096];
    const ssize_t got = ::read(peer.native_handle(), part, sizeof part);
    if (got <= 0) {
      return got == 0 ? std::optional(reply) : std::nullopt;
    }
    reply.append(part, static_cast<std::size_t>(got));
  }
}

// " bi" again and again, to `bytes` bytes: each of its trigrams is in every
// post that add_common_trigrams makes.
std::string bi_repeated(std::size_t bytes) {
  std::string text;
  while (text.size() < bytes) {
    text += " bi";
  }
  text.resize(bytes);
  return text;
}

// Posts that all hold " bi" a dozen times over, so that the index finds
// each of them for any long run of " bi", and only the whole text rules
// them out.
void add_common_trigrams(const fs::path& db) {
  Database(db).add_posts(20000, [](int i) {
    return "ba" + bi_repeated(36) + " bo bu " + std::to_string(i) + " bi ba";
  });
}

TEST_F(BoardTest, SearchesOfCommonTrigramsEndWithinTheConnectionsLimit) {
  board->stop(SIGTERM);
  add_common_trigrams(folder / "board.db");
  board->start();
  const auto either = ::testing::AnyOf(StartsWith("Nothing found"),
                                       StartsWith("The search took too long and was stopped."));
  // The connection's limit is 10 s; the rest is a margin for a loaded machine.
  constexpr auto limit = 15s;
  for (const std::size_t bytes : {300, 3000, 65536}) {
    const auto reply = ask_within(board->port(), bi_repeated(bytes), limit);
    ASSERT_TRUE(reply.has_value()) << bytes << " bytes: no reply";
    EXPECT_THAT(*reply, either) << bytes;
  }
  // As many at once as the board has readers still leave room for others.
  std::vector<std::thread> costly;
  costly.reserve(8);
  for (int i = 0; i < 8; ++i) {
    costly.emplace_back([&] {
      const auto reply = ask_within(board->port(), bi_repeated(3000), limit);
      EXPECT_TRUE(reply.has_value());
    });
  }
  const auto ordinary = ask_within(board->port(), "bo bu 19999 bi", limit);
  ASSERT_TRUE(ordinary.has_value());
  EXPECT_THAT(*ordinary, HasSubstr("filler19999:"));
  for (auto& client : costly) {
    client.join();
  }
  // Found and ruled out in full, not merely looked up by a piece of it.
  EXPECT_THAT(ask_within(board->port(), bi_repeated(36) + " bo bu 123 bi", limit).value_or(""),
              HasSubstr("filler123:"));
  EXPECT_THAT(ask_within(board->port(), bi_repeated(36) + " bo bu 123 bo", limit).value_or(""),
              StartsWith("Nothing found"));
}

// The board's log once it holds `text`, or after `limit`: the log is
// flushed soon after each line, not at once.
std::string log_once_it_holds(const testing::RunningBoard& board, const std::string& text,
                              std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string log = board.log();
  while (log.find(text) == std::string::npos && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
    log = board.log();
  }
  return log;
}

// Sends a search and resets the connection once the board has had time to
// read it; returns the client's port, which the board's log line names.
unsigned short search_then_reset(unsigned short port, std::string_view search) {
  asio::io_context context;
  asio::ip::tcp::socket peer(context);
  peer.connect({asio::ip::make_address_v4("127.0.0.1"), port});
  asio::write(peer, asio::buffer(search.data(), search.size()));
  std::this_thread::sleep_for(100ms);
  peer.set_option(asio::socket_base::linger(true, 0));
  const unsigned short own = peer.local_endpoint().port();
  peer.close();
  return own;
}

// Searches whose clients have reset wait behind others that keep both
// readers busy: by their turn, nobody waits for them, and none is run.
TEST_F(BoardTest, SearchesWhoseClientsHaveGoneAreGivenUp) {
  board.reset();
  add_common_trigrams(folder / "board.db");
  board.emplace(folder, std::vector<std::string>{"--threads", "2"});
  const std::string costly = bi_repeated(3000);
  // Each of the 40 is sent whole before the three that go.
  asio::io_context context;
  std::vector<asio::ip::tcp::socket> waiting;
  for (int i = 0; i < 40; ++i) {
    auto& peer = waiting.emplace_back(context);
    peer.connect({asio::ip::make_address_v4("127.0.0.1"), board->port()});
    asio::write(peer, asio::buffer(costly));
    peer.shutdown(asio::ip::tcp::socket::shutdown_send);
  }
  std::vector<unsigned short> gone;
  gone.reserve(3);
  for (int i = 0; i < 3; ++i) {
    gone.push_back(search_then_reset(board->port(), bi_repeated(300)));
  }
  for (auto& peer : waiting) {
    std::error_code failed;
    testing::read_to_end(peer, failed, 60s);
    EXPECT_NE(failed, std::errc::timed_out) << "a waiting search had no answer after 60 s";
  }
  // The three are logged as their turns come, behind the 40.
  for (const unsigned short port : gone) {
    const std::string line_start = "127.0.0.1:" + std::to_string(port) + " search 300 ";
    const std::string log = log_once_it_holds(*board, line_start, 20s);
    const auto at = log.find(line_start);
    ASSERT_NE(at, std::string::npos) << "no line in 20 s that starts " << line_start << "\n" << log;
    EXPECT_THAT(log.substr(at, log.find('\n', at) - at), HasSubstr("abandoned: client gone"));
  }
}

TEST_F(BoardTest, SigtermDuringCostlySearchesEndsTheBoardWithinTwoSeconds) {
  board.reset();
  add_common_trigrams(folder / "board.db");
  board.emplace(folder, std::vector<std::string>{"--metrics", "127.0.0.1:0"});
  std::atomic<bool> searching{true};
  std::vector<std::thread> clients;
  clients.reserve(32);
  for (int i = 0; i < 32; ++i) {
    clients.emplace_back([&, port = board->port()] {
      while (searching && ask_within(port, bi_repeated(3000), 20s)) {
      }
    });
  }
  // Once every search is being served: the costly ones are all under way.
  EXPECT_EQ(testing::connections_open_once(testing::metrics_port(board->log()), 32), 32)
      << "the 32 searches were not all being served after 20 s";
  // 2 s, and as much again for a loaded machine.
  EXPECT_EQ(board->stop_within(SIGTERM, 4s), 0);
  searching = false;
  for (auto& client : clients) {
    client.join();
  }
}

// Posts as long as a post may be, of one letter, so that a search of a
// long run of it costs seconds: every post holds each piece of it that the
// index is asked for, and each check of a post walks the letter's tens of
// thousands of places in it. The oldest ends in a rarer text. As many as
// make the search cost twice the connection's 10 s on a quick, idle
// machine: with half as many it was at times answered just in time.
void add_long_posts(const fs::path& db) {
  Database(db).add_posts(3000, [](int i) {
    return std::string(60000, 'a') + (i == 0 ? " and a rare ending" : " " + std::to_string(i));
  });
}

// A search that would run for many seconds gives up at the connection's
// limit, and is not what holds the board when it is told to stop. A long
// search whose start every post holds is looked up by a rarer piece of it.
TEST_F(BoardTest, SearchesOfLongPostsGiveUpInTimeAndAreLookedUpByTheirRarestPiece) {
  board.reset();
  add_long_posts(folder / "board.db");
  board.emplace(folder, std::vector<std::string>{"--threads", "2", "--metrics", "127.0.0.1:0"});
  // Found at once, with the oldest post; looked up by its first piece it
  // would be checked against every other post first.
  EXPECT_THAT(ask_within(board->port(), std::string(40, 'a') + " and a rare ending", 30s)
                  .value_or("no reply within 30 s"),
              HasSubstr("filler0: aaaa"));
  const std::string costly(65000, 'a');  // longer than any post, so in none
  EXPECT_THAT(ask_within(board->port(), costly, 30s).value_or("no reply within 30 s"),
              StartsWith("The search took too long and was stopped."));

  // Two at once, one on each reader, each counted open from the moment it
  // is read until its answer.
  std::vector<std::thread> clients;
  clients.reserve(2);
  for (int i = 0; i < 2; ++i) {
    clients.emplace_back([port = board->port(), &costly] { ask_within(port, costly, 30s); });
  }
  const unsigned short metrics = testing::metrics_port(board->log());
  EXPECT_EQ(testing::connections_open_once(metrics, 2), 2)
      << "the two searches were not both being served after 20 s";
  // 2 s, and as much again for a loaded machine.
  EXPECT_EQ(board->stop_within(SIGTERM, 4s), 0);
  for (auto& client : clients) {
    client.join();
  }
}

// Costly searches from one address on both readers, each of which alone
// would end well within the connection's limit, leave no reader for another
// address's short search: one of them gives way once it has run its slice,
// told that it took too long, and the short search is answered with its
// finds. On SQLite only: PostgreSQL takes most of a second to end such a
// search once cancelled, and the same queue tells searches on both stores
// to give way (tests/store_core_test.cpp).
TEST_F(BoardTest, CostlySearchesFromOneAddressGiveWayToAnothersShortOne) {
  board.reset();
  board.emplace(folder, std::vector<std::string>{"--threads", "2", "--metrics", "127.0.0.1:0"});
  // More than a lookup by trigrams takes, so that each costly search asks
  // the index for its phrase and checks every post for it.
  std::vector<std::thread> posters;
  posters.reserve(4);
  for (int part = 0; part < 4; ++part) {
    posters.emplace_back([this, part] {
      for (int i = part; i < 600; i += 4) {
        EXPECT_THAT(ask_half_closed("post_filler" + std::to_string(i) + "_" +
                                    std::string(60000, 'a') + " " + std::to_string(i)),
                    StartsWith("Stored post"));
      }
    });
  }
  for (auto& poster : posters) {
    poster.join();
  }
  ASSERT_THAT(ask_half_closed("post_needle_a rare ending"), StartsWith("Stored post"));
  const std::string costly(65000, 'a');  // longer than any post, so in none
  std::vector<std::string> replies(2);
  std::vector<std::thread> costly_clients;
  costly_clients.reserve(replies.size());
  for (auto& reply : replies) {
    costly_clients.emplace_back([port = board->port(), &costly, &reply] {
      reply = ask_within(port, costly, 30s).value_or("no reply within 30 s");
    });
  }
  const unsigned short metrics = testing::metrics_port(board->log());
  EXPECT_EQ(testing::connections_open_once(metrics, 2), 2)
      << "the two costly searches were not both being served after 20 s";
  EXPECT_THAT(ask_half_closed("rare ending", "127.0.0.2"), HasSubstr("\nneedle: a rare ending\n"));
  for (auto& client : costly_clients) {
    client.join();
  }
  EXPECT_THAT(replies, Contains(StartsWith("The search took too long and was stopped.")));
}

// Readers that always overlap must not keep the WAL from starting over.
// Each commit of a post adds a few pages to it: 16000 commits, with
// searches all the while, would grow a WAL that never starts over to over
// 100 MB. Short posts keep the index small, so that none of its merges
// adds much in one commit. Besides short searches, which leave gaps
// between reads, searchers that never pause keep both readers busy with
// reads of a long post that always overlap, and with every commit.
TEST_F(BoardTest, TheWalStaysSmallUnderSearchesAndPosts) {
  // A few restarts' worth: the writer waits for the readers to leave at
  // each, and meanwhile commits write on.
  constexpr std::uintmax_t bound = 40 << 20;
  constexpr int to_post = 16000;
  constexpr std::size_t long_post = 20000;
  board.reset();
  Database(folder / "board.db").add_posts(1, [](int) { return std::string(long_post, 'a'); });
  board.emplace(folder, std::vector<std::string>{"--threads", "2"});
  std::atomic<int> posted{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> clients;
  clients.reserve(6 + 16);
  for (int i = 0; i < 6; ++i) {
    clients.emplace_back([&, port = board->port()] {
      while (!done) {
        ask_within(port, std::string(long_post + 1, 'a'), 20s);
      }
    });
  }
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&, i, port = board->port()] {
      for (int n = 0; posted < to_post; ++n) {
        const std::string post = "post_wal" + std::to_string(i) + "_article " + std::to_string(n) +
                                 " of client " + std::to_string(i);
        if (ask_within(port, post, 20s).value_or("").starts_with("Stored post")) {
          ++posted;
        }
      }
      done = true;
    });
    clients.emplace_back([&, port = board->port()] {
      while (!done) {
        ask_within(port, "article 1", 20s);
      }
    });
  }
  std::uintmax_t largest = 0;
  const fs::path wal = folder / "board.db-wal";
  while (!done) {
    std::error_code missing;
    const std::uintmax_t size = fs::file_size(wal, missing);
    if (!missing) {
      largest = std::max(largest, size);
    }
    std::this_thread::sleep_for(20ms);
  }
  for (auto& client : clients) {
    client.join();
  }
  EXPECT_LT(largest, bound) << "after " << posted << " posts";
}

// The checkpoint sequence in a WAL's header, which moves on each time the
// WAL starts over from its beginning; nothing before it has a header.
std::optional<std::uint32_t> wal_sequence(const fs::path& wal) {
  std::ifstream in(wal, std::ios::binary);
  std::array<unsigned char, 16> header{};
  if (!in.read(reinterpret_cast<char*>(header.data()), header.size())) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(header[12]) << 24 |
         static_cast<std::uint32_t>(header[13]) << 16 |
         static_cast<std::uint32_t>(header[14]) << 8 | header[15];
}

// Readers of another program that always overlap, each beginning while the
// one before still reads, as a board's own readers do under a crowd of
// searches: none of their snapshots is ever the WAL's end, so no passive
// checkpoint lets the WAL start over. The writer waits a moment for them
// once it has grown, and it starts over again and again.
TEST_F(BoardTest, UnderOverlappingReadersTheWalStartsOver) {
  constexpr int most_posts = 20000;
  constexpr std::size_t starts_wanted = 3;
  // As the test above: a few restarts' worth.
  constexpr std::uintmax_t bound = 40 << 20;
  std::atomic<bool> done{false};
  std::atomic<int> posted{0};
  std::vector<std::thread> clients;
  clients.reserve(4 + 1);
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&, i, port = board->port()] {
      for (int n = 0; !done && posted < most_posts; ++n) {
        const std::string post = "post_wal" + std::to_string(i) + "_article " + std::to_string(n) +
                                 " of client " + std::to_string(i);
        if (ask_within(port, post, 20s).value_or("").starts_with("Stored post")) {
          ++posted;
        }
      }
      done = true;
    });
  }
  clients.emplace_back([&] {
    std::array<sqlite3*, 2> readers{};
    for (sqlite3*& reader : readers) {
      sqlite3_open_v2((folder / "board.db").c_str(), &reader, SQLITE_OPEN_READONLY, nullptr);
      sqlite3_busy_timeout(reader, 5000);
    }
    std::array<bool, 2> reading{};
    for (std::size_t turn = 0; !done; ++turn) {
      sqlite3* reader = readers[turn % 2];
      // A read transaction holds its snapshot from its first read to its end.
      sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM posts", nullptr, nullptr, nullptr);
      reading[turn % 2] = true;
      if (reading[(turn + 1) % 2]) {
        sqlite3_exec(readers[(turn + 1) % 2], "COMMIT", nullptr, nullptr, nullptr);
        reading[(turn + 1) % 2] = false;
      }
      std::this_thread::sleep_for(30ms);
    }
    for (sqlite3* reader : readers) {
      sqlite3_close_v2(reader);
    }
  });
  const fs::path wal = folder / "board.db-wal";
  std::set<std::uint32_t> sequences;
  std::uintmax_t largest = 0;
  while (!done && sequences.size() <= starts_wanted && largest < bound) {
    if (const std::optional<std::uint32_t> sequence = wal_sequence(wal)) {
      sequences.insert(*sequence);
    }
    std::error_code missing;
    largest = std::max(largest, fs::file_size(wal, missing));
    std::this_thread::sleep_for(5ms);
  }
  done = true;
  for (auto& client : clients) {
    client.join();
  }
  EXPECT_GT(sequences.size(), starts_wanted)
      << "the WAL started over " << sequences.size() - 1 << " times in " << posted
      << " posts, growing to " << largest << " bytes";
  EXPECT_LT(largest, bound);
}

TEST_F(BoardTest, ASecondBoardOnTheSameFileIsRefused) {
  const fs::path second = folder / "second";
  fs::create_directories(second);
  const std::string db = (folder / "board.db").string();
  EXPECT_EQ(wait_exit(spawn_board({"--listen", "127.0.0.1:0", "--db", db}, second)), 1);
  EXPECT_THAT(read_file(second / "stderr"), HasSubstr("another quorvel-board is serving " + db));
  EXPECT_THAT(ask("index"), HasSubstr("1 post on the board")) << "the first serves on";
}

// The sqlite3 shell, for one, writes beside the board.
TEST_F(BoardTest, WhatAnotherProgramWritesShowsInTheIndexWithinASecond) {
  EXPECT_THAT(ask("index"), HasSubstr("1 post on the board"));
  const auto index_soon = [&](const std::string& text) {
    // A second, and a margin for a loaded machine.
    testing::ask_until(board->port(), "index", text, 3s);
    return ask("index");
  };
  Database(folder / "board.db")
      .run("INSERT INTO posts(name, article) VALUES ('outsider', 'written beside the board')");
  const std::string after_insert = index_soon("2 posts on the board");
  EXPECT_THAT(after_insert, HasSubstr("2 posts on the board"));
  EXPECT_THAT(after_insert, HasSubstr("\n  outsider\n"));
  Database(folder / "board.db").run("DELETE FROM posts WHERE name = 'welcome'");
  EXPECT_THAT(index_soon("1 post on the board"), HasSubstr("1 post on the board"));
  ASSERT_THAT(ask_half_closed("post_insider_after them"), StartsWith("Stored post #3"));
  EXPECT_THAT(ask("index"), HasSubstr("2 posts on the board"));
}

// The board waits for a lock as long as it would for a commit, then names
// the file and the program that holds it, in either of SQLite's journal
// modes.
TEST_F(BoardTest, AWriteLockHeldAtStartIsNamedWithItsHolder) {
  board.reset();
  const std::string pid = std::to_string(getpid());
  for (const bool wal : {true, false}) {
    const fs::path db = folder / (wal ? "wal.db" : "rollback.db");
    Database holder(db);
    holder.run(std::string(wal ? "PRAGMA journal_mode=WAL;" : "") +
               "CREATE TABLE t(x); BEGIN IMMEDIATE; INSERT INTO t VALUES (1)");
    EXPECT_EQ(wait_exit(spawn_board({"--listen", "127.0.0.1:0", "--db", db.string()}, folder)), 1);
    const std::string said = read_file(folder / "stderr");
    EXPECT_THAT(said, HasSubstr("cannot start on " + db.string() + ": another program")) << wal;
    EXPECT_THAT(said, HasSubstr("pid " + pid + ") holds a write lock on it")) << wal;
    holder.run("COMMIT");
  }
}

// The index folds case beyond ASCII; texts it cannot look up, of one or
// two characters, or the whole of a long one, are folded as it folds them.
TEST_F(BoardTest, EveryTextFoldsCaseAsTheIndexDoes) {
  for (const char* post : {
           "post_greek_\xce\xa9\xce\xa3 capital omega and sigma",
           "post_french_\xc3\x89T\xc3\x89 \xc3\x80 PARIS, \xc3\x89T\xc3\x89 \xc3\x80 LYON, "
           "\xc3\x89T\xc3\x89 \xc3\x80 NANTES, \xc3\x89T\xc3\x89 \xc3\x80 LILLE",
       }) {
    ASSERT_THAT(ask_half_closed(post), StartsWith("Stored post")) << post;
  }
  const struct {
    const char* search;
    const char* found;  // empty: nothing
  } cases[] = {
      {"\xcf\x89", "greek:"},          // ω
      {"\xcf\x89\xcf\x83", "greek:"},  // ωσ
      {"\xc3\xa9", "french:"},         // é
      {"\xc3\xa9t\xc3\xa9 \xc3\xa0 paris, \xc3\xa9t\xc3\xa9 \xc3\xa0 lyon, \xc3\xa9t\xc3\xa9 "
       "\xc3\xa0 nantes",
       "french:"},
      {"\xc3\xa9t\xc3\xa9 \xc3\xa0 paris, \xc3\xa9t\xc3\xa9 \xc3\xa0 lyon, \xc3\xa9t\xc3\xa9 "
       "\xc3\xa0 brest",
       ""},
  };
  for (const auto& c : cases) {
    const std::string reply = ask(c.search);
    if (*c.found != '\0') {
      EXPECT_THAT(reply, HasSubstr(c.found)) << c.search;
    } else {
      EXPECT_THAT(reply, HasSubstr("Nothing found")) << c.search;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, BoardOnEachStore, testing::each_store(), testing::store_name);

}  // namespace
}  // namespace quorvel
