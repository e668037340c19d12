// Boards past one machine: several on one PostgreSQL, behind HAProxy, and a
// board whose database goes away, freezes or costs too much, and comes
// back. Skipped without PostgreSQL or HAProxy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <latch>
#include <mutex>
#include <sstream>
#include <thread>

#include "plain_client.hpp"
#include "running_board.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace fs = std::filesystem;
using testing::ask;
using testing::ask_until;
using testing::run_command;
using testing::RunningBoard;
using steady = std::chrono::steady_clock;

constexpr std::string_view unreachable = "board cannot reach its store. Try again in a moment.";

// A database server frozen as a whole: its postmaster, then every child of
// it, stopped with SIGSTOP. They go on again when this goes, whatever the
// test did meanwhile, or after `at_most`, so that a board that waits for
// the database fails the test rather than hanging it.
class Frozen {
 public:
  explicit Frozen(const fs::path& data, std::chrono::seconds at_most = 20s) {
    std::istringstream pid_file(testing::read_file(data / "postmaster.pid"));
    pid_t postmaster = 0;
    pid_file >> postmaster;
    if (postmaster <= 0 || kill(postmaster, SIGSTOP) != 0) {
      ADD_FAILURE() << "no postmaster to freeze in " << data;
      return;
    }
    stopped_.push_back(postmaster);
    for (const pid_t child : children_of(postmaster)) {
      if (kill(child, SIGSTOP) == 0) {
        stopped_.push_back(child);
      }
    }
    thawer_ = std::thread([this, at_most] {
      std::unique_lock lock(mutex_);
      done_.wait_for(lock, at_most, [this] { return ending_; });
      for (const pid_t process : stopped_) {
        kill(process, SIGCONT);
      }
    });
  }
  Frozen(const Frozen&) = delete;
  Frozen& operator=(const Frozen&) = delete;
  ~Frozen() {
    {
      const std::lock_guard lock(mutex_);
      ending_ = true;
    }
    done_.notify_one();
    if (thawer_.joinable()) {
      thawer_.join();
    }
  }

 private:
  static std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> children;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      // The parent is the second field after the command's closing bracket.
      const std::string stat = testing::read_file(entry.path() / "stat");
      std::istringstream fields(stat.substr(std::min(stat.rfind(')') + 1, stat.size())));
      std::string state;
      pid_t of = 0;
      if (fields >> state >> of && of == parent) {
        children.push_back(std::stoi(entry.path().filename().string()));
      }
    }
    return children;
  }

  std::vector<pid_t> stopped_;
  std::mutex mutex_;              // guards ending_
  std::condition_variable done_;  // ending_ was set
  bool ending_ = false;
  std::thread thawer_;
};

// Boards behind the shipped HAProxy read its PROXY protocol header.
const std::vector<std::string> behind_haproxy{"--proxy-protocol"};
// What a request straight to such a board begins with: a header that names
// no client, as HAProxy's own health checks send.
const std::string straight = "PROXY UNKNOWN\r\n";

class BoardCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = fs::temp_directory_path() /
             ("quorvel-cluster-" + std::to_string(getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder);
    fs::create_directories(folder);
  }
  void TearDown() override {
    boards.clear();
    if (haproxy != 0) {
      kill(haproxy, SIGTERM);
      testing::wait_exit(haproxy);
    }
    if (own_postgres) {
      run_command(postgres_script + "destroy " + (folder / "pg").string());
    }
    fs::remove_all(folder);
  }

  // A PostgreSQL of this test's own, which it may stop or freeze, with an
  // empty database `name` on it: its URI, or empty without PostgreSQL.
  std::string own_database(const std::string& name) {
    if (std::system(
            (postgres_script + "start " + (folder / "pg").string() + " >/dev/null 2>&1").c_str()) !=
        0) {
      return "";
    }
    own_postgres = true;
    std::string database =
        run_command(postgres_script + "fresh " + (folder / "pg").string() + " " + name).output;
    if (!database.empty()) {
      database.pop_back();
    }
    return database;
  }
  // The data folder of that PostgreSQL.
  fs::path own_cluster() const {
    std::string where = testing::read_file(folder / "pg" / "where");
    where.pop_back();
    return fs::path(where) / "data";
  }

  // A board on `database`, or on an SQLite file of its own when that is
  // empty, with `options` besides.
  RunningBoard& add_board(const std::string& database, std::vector<std::string> options = {}) {
    const fs::path own = folder / ("board" + std::to_string(boards.size() + 1));
    fs::create_directories(own);
    options.insert(options.begin(), {"--threads", "2"});
    return *boards.emplace_back(
        std::make_unique<RunningBoard>(own, options, std::vector<std::string>{}, database));
  }

  // HAProxy in TCP mode in front of the boards, with the balance and the
  // health check of the shipped data/haproxy.cfg, checking often enough for
  // a test, and reaching the boards from `proxy_address` where the shipped
  // one names its own machine's; returns its port.
  unsigned short start_haproxy() {
    const unsigned short port = testing::closed_port();
    std::ofstream config(folder / "haproxy.cfg");
    config << "defaults\n  mode tcp\n  timeout connect 1s\n  timeout client 15s\n"
              "  timeout server 15s\n  retries 3\n  option redispatch\n"
              "frontend board\n  bind 127.0.0.1:"
           << port << "\n  default_backend boards\nbackend boards\n";
    std::istringstream shipped(testing::read_file(QUORVEL_HAPROXY_CONFIG));
    bool in_backend = false;
    int sources = 0;
    for (std::string line; std::getline(shipped, line);) {
      const std::string words = line.substr(std::min(line.find_first_not_of(' '), line.size()));
      if (!line.empty() && line[0] != ' ') {
        in_backend = line == "backend boards";
      } else if (in_backend && words.starts_with("source ")) {
        config << "  source " << proxy_address << "\n";
        ++sources;
      } else if (in_backend && !words.empty() && !words.starts_with("#") &&
                 !words.starts_with("server ")) {
        config << "  " << words << "\n";
      }
    }
    EXPECT_EQ(sources, 1) << "the shipped backend names the address the boards believe";
    for (std::size_t i = 0; i < boards.size(); ++i) {
      config << "  server board" << i + 1 << " 127.0.0.1:" << boards[i]->port()
             << " check inter 100ms fall 1 rise 2\n";
    }
    config.close();
    fs::create_directories(folder / "haproxy");
    haproxy = testing::spawn({"haproxy", "-db", "-f", (folder / "haproxy.cfg").string()},
                             folder / "haproxy");
    ask_until(port, "index", "QUORVEL board", 3s);
    return port;
  }

  // Where HAProxy's connections to the boards come from: a loopback
  // address of its own, which a board may believe alone.
  static constexpr const char* proxy_address = "127.0.0.9";
  const std::string postgres_script = "bash " QUORVEL_TEST_POSTGRES_SCRIPT " ";
  fs::path folder;
  std::vector<std::unique_ptr<RunningBoard>> boards;
  pid_t haproxy = 0;
  bool own_postgres = false;
};

// A post through one board is found through the other at once, and the
// other's index shows it within a second.
TEST_F(BoardCluster, BoardsOnOneDatabaseSeeEachOthersPosts) {
  const std::string database = testing::fresh_postgres_database();
  if (database.empty()) {
    GTEST_SKIP() << "no PostgreSQL for the tests";
  }
  const RunningBoard& first = add_board(database);
  const RunningBoard& second = add_board(database);
  ASSERT_THAT(ask(first.port(), "index"), HasSubstr("1 post on the board"));
  ASSERT_THAT(ask(second.port(), "index"), HasSubstr("1 post on the board"));
  ASSERT_THAT(ask(first.port(), "post_shared_written through the first"), StartsWith("Stored"));
  EXPECT_THAT(ask(second.port(), "shared"), HasSubstr("shared: written through the first"));
  EXPECT_THAT(ask_until(second.port(), "index", "2 posts on the board", 1s),
              HasSubstr("2 posts on the board.\nNewest:\n  shared\n"));
}

// HAProxy in front of two boards; one is killed with -9 in the middle of a
// run of posts. Nearly all are acknowledged, each acknowledged one is
// there, and both boards agree with the database once they are back.
TEST_F(BoardCluster, KillingOneBoardBehindHAProxyLosesNoAcknowledgedPost) {
  const std::string database = testing::fresh_postgres_database();
  if (database.empty() || run_command("command -v haproxy").output.empty()) {
    GTEST_SKIP() << "no PostgreSQL or no HAProxy for the tests";
  }
  add_board(database, behind_haproxy);
  add_board(database, behind_haproxy);
  const unsigned short front = start_haproxy();
  ASSERT_THAT(ask(front, "index"), StartsWith("QUORVEL board")) << "HAProxy serves";

  constexpr int posts = 200;
  std::vector<std::string> acknowledged;
  for (int i = 0; i < posts; ++i) {
    if (i == posts / 2) {
      EXPECT_EQ(boards[0]->stop(SIGKILL), -SIGKILL);
    }
    const std::string name = "failover" + std::to_string(i);
    if (ask(front, "post_" + name + "_article " + std::to_string(i)).starts_with("Stored post")) {
      acknowledged.push_back(name);
    }
  }
  std::printf("%zu of %d posts acknowledged\n", acknowledged.size(), posts);
  EXPECT_GE(acknowledged.size(), posts * 95 / 100);
  for (const auto& name : acknowledged) {
    EXPECT_THAT(ask(front, name), HasSubstr(name + ": article")) << "acknowledged, then lost";
  }

  boards[0]->start();
  boards[1]->stop(SIGTERM);
  boards[1]->start();
  const std::string stored =
      run_command("psql '" + database + "' -qAt -c 'SELECT count(*) FROM posts'").output;
  ASSERT_FALSE(stored.empty());
  const std::string count = std::to_string(std::stol(stored)) + " posts on the board";
  EXPECT_THAT(ask(boards[0]->port(), straight + "index"), HasSubstr(count));
  EXPECT_THAT(ask(boards[1]->port(), straight + "index"), HasSubstr(count));
}

// The database stops while the board runs: every request is told so in
// time, and once the database is back the board serves again by itself,
// with every post it acknowledged before.
TEST_F(BoardCluster, ABoardWhoseDatabaseGoesAwayTellsItsClientsAndComesBack) {
  const std::string database = own_database("outage");
  if (database.empty()) {
    GTEST_SKIP() << "no PostgreSQL for the tests";
  }
  const std::string stop = postgres_script + "stop " + (folder / "pg").string();
  const std::string start = postgres_script + "start " + (folder / "pg").string();
  const RunningBoard& board = add_board(database);
  ASSERT_THAT(ask(board.port(), "post_before_the outage"), StartsWith("Stored post"));

  ASSERT_EQ(std::system(stop.c_str()), 0);
  for (const char* request : {"index", "before", "post_during_the outage"}) {
    const auto asked = std::chrono::steady_clock::now();
    const std::string reply = ask(board.port(), request);
    EXPECT_THAT(reply, HasSubstr(unreachable)) << request;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s) << request;
  }

  ASSERT_EQ(std::system(start.c_str()), 0);
  EXPECT_THAT(ask_until(board.port(), "post_after_the outage", "Stored post", 5s),
              StartsWith("Stored post"));
  EXPECT_THAT(ask(board.port(), "before"), HasSubstr("before: the outage"));
  EXPECT_THAT(ask(board.port(), "during"), HasSubstr("Nothing found"));
  EXPECT_THAT(ask_until(board.port(), "index", "QUORVEL board", 2s),
              HasSubstr("3 posts on the board"));
}

// The whole database server stops answering, as when its machine hangs:
// searches and posts started meanwhile are told so within the board's own
// bound, the index says so too, and once it goes on the board serves again
// by itself. A board told to stop meanwhile stops within its 2 s.
TEST_F(BoardCluster, AFrozenDatabaseIsToldWithinTheBoardsOwnBound) {
  const std::string database = own_database("frozen");
  if (database.empty()) {
    GTEST_SKIP() << "no PostgreSQL for the tests";
  }
  RunningBoard& board = add_board(database);
  ASSERT_THAT(ask(board.port(), "post_before_the freeze"), StartsWith("Stored post"));
  // Well within a connection's 10 s, and far from the freeze's length.
  constexpr auto told_within = 6s;
  {
    const Frozen frozen(own_cluster());
    // A removal meanwhile gives up within its own bound, removing nothing.
    const fs::path removal_out = folder / "remove";
    fs::create_directories(removal_out);
    const auto removal_began = steady::now();
    const pid_t removal =
        testing::spawn_board({"remove", "--db", database, "--name", "before"}, removal_out);
    struct Asked {
      std::string request;
      std::string reply;
      steady::duration took{};
    };
    std::array<Asked, 2> asked{Asked{"before", "", {}}, Asked{"post_during_the freeze", "", {}}};
    std::vector<std::thread> clients;
    clients.reserve(asked.size());
    for (Asked& one : asked) {
      clients.emplace_back([&one, port = board.port()] {
        const auto start = steady::now();
        one.reply = ask(port, one.request);
        one.took = steady::now() - start;
      });
    }
    for (std::thread& client : clients) {
      client.join();
    }
    for (const Asked& one : asked) {
      EXPECT_THAT(one.reply, HasSubstr(unreachable)) << one.request;
      EXPECT_LT(one.took, told_within) << one.request;
    }
    EXPECT_THAT(ask_until(board.port(), "index", unreachable, told_within), HasSubstr(unreachable))
        << "the index must not say that all is well";
    EXPECT_EQ(testing::wait_exit(removal), 1);
    EXPECT_LT(steady::now() - removal_began, 15s) << "well before the freeze ends by itself";
    EXPECT_THAT(testing::read_file(removal_out / "stderr"), HasSubstr("nothing removed"));
  }
  EXPECT_THAT(ask_until(board.port(), "post_after_the freeze", "Stored post", 10s),
              StartsWith("Stored post"));
  EXPECT_THAT(ask(board.port(), "before"), HasSubstr("before: the freeze"));
  EXPECT_THAT(ask(board.port(), "during"), HasSubstr("Nothing found"));
  EXPECT_THAT(ask_until(board.port(), "index", "3 posts", 5s), HasSubstr("3 posts on the board"));

  // The signal comes while a search and a post wait for the frozen
  // database: the board gives them up rather than wait for its answer,
  // which would take it past its 2 s.
  const Frozen again(own_cluster());
  std::vector<std::thread> waiting;
  for (const char* request : {"before", "post_at_the signal"}) {
    waiting.emplace_back([request, port = board.port()] { ask(port, request); });
  }
  std::this_thread::sleep_for(50ms);
  const auto signalled = steady::now();
  EXPECT_EQ(board.stop(SIGTERM), 0);
  EXPECT_LT(steady::now() - signalled, 2s);
  for (std::thread& client : waiting) {
    client.join();
  }
}

// A search whose every trigram is common is checked against nearly every
// post, each check costing the product of two long texts: the board stops
// it at its own bound, says so, and the database stops working on it.
TEST_F(BoardCluster, ACostlySearchIsStoppedAtTheBoardsBound) {
  const std::string database = testing::fresh_postgres_database();
  if (database.empty()) {
    GTEST_SKIP() << "no PostgreSQL for the tests";
  }
  const RunningBoard& board = add_board(database);
  ASSERT_THAT(run_command("psql '" + database +
                          "' -qAt -c \"INSERT INTO posts(name, article) SELECT 'common' || i,"
                          " repeat(' bi', 2000) || ' bo' FROM generate_series(1, 4000) i\""
                          " 2>&1")
                  .output,
              Not(HasSubstr("ERROR")));
  std::string costly;
  for (int i = 0; i < 600; ++i) {
    costly += " bi";
  }
  costly += " bo bi";
  const auto asked = steady::now();
  EXPECT_THAT(ask(board.port(), costly),
              StartsWith("The search took too long and was stopped. Try a longer or rarer text."));
  // Before the database's own statement_timeout, which said "could not read".
  EXPECT_LT(steady::now() - asked, 5s);
  const std::string still_running =
      "psql '" + database +
      "' -qAt -c \"SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()"
      " AND state = 'active' AND pid <> pg_backend_pid()\"";
  std::string running = run_command(still_running).output;
  for (int i = 0; i < 50 && running != "0\n"; ++i) {
    std::this_thread::sleep_for(20ms);
    running = run_command(still_running).output;
  }
  EXPECT_EQ(running, "0\n") << "the database was not told to stop the search";
  EXPECT_THAT(ask(board.port(), "common4000"), HasSubstr("Posts named \"common4000\""));
}

// A search that comes to the store with less than the board's bound left
// of its connection's 10 s, here from a client that sends it slowly, and
// runs out of that time on a database that does not answer, took too long:
// it is answered so, and counted as such, not as the store unreachable,
// which the index says on its own.
TEST_F(BoardCluster, ASearchLeftShortOfTimeIsToldItTookTooLong) {
  const std::string database = own_database("short");
  if (database.empty()) {
    GTEST_SKIP() << "no PostgreSQL for the tests";
  }
  const RunningBoard& board = add_board(database);
  ASSERT_THAT(ask(board.port(), "post_slow_a post"), StartsWith("Stored post"));
  asio::io_context context;
  asio::ip::tcp::socket slow(context);
  slow.connect({asio::ip::make_address_v4("127.0.0.1"), board.port()});
  slow.set_option(asio::ip::tcp::no_delay(true));
  const auto connected = steady::now();
  // "p", which may begin a post, and so is waited for as a post, then
  // pieces every 100 ms, well within the pause that ends a request, until
  // 8.5 s of the connection's 10 s have gone; the database stops
  // answering just before.
  asio::write(slow, asio::buffer(std::string_view("p")));
  std::this_thread::sleep_for(100ms);
  const std::string piece(536, 's');
  std::optional<Frozen> frozen;
  while (steady::now() - connected < 8500ms) {
    if (!frozen && steady::now() - connected > 8s) {
      frozen.emplace(own_cluster());
    }
    std::error_code failed;
    asio::write(slow, asio::buffer(piece), failed);
    ASSERT_FALSE(failed) << board.log();
    std::this_thread::sleep_for(100ms);
  }
  slow.shutdown(asio::ip::tcp::socket::shutdown_send);
  std::string reply;
  std::error_code ended;
  asio::read(slow, asio::dynamic_buffer(reply), ended);
  frozen.reset();
  EXPECT_THAT(reply,
              StartsWith("The search took too long and was stopped. Try a longer or rarer text."));
  EXPECT_THAT(board.log_holding("refused: too costly"), HasSubstr("refused: too costly"));
}

// Searches from one address past its share of the queue, while the
// database holds the two readers' searches, are refused at once, unrun:
// told so, and not that they took too long, and logged and counted apart.
TEST_F(BoardCluster, SearchesPastAnAddresssShareAreRefusedUnrun) {
  const std::string database = own_database("share");
  if (database.empty()) {
    GTEST_SKIP() << "no PostgreSQL for the tests";
  }
  const RunningBoard& board = add_board(database);
  ASSERT_THAT(ask(board.port(), "post_shared_a post"), StartsWith("Stored post"));
  // Two readers, each with its share of 64 waiting: 128 for one address.
  constexpr int searches = 200;
  std::vector<std::string> replies(searches);
  {
    const Frozen frozen(own_cluster());
    std::vector<std::thread> clients;
    clients.reserve(searches);
    for (std::string& reply : replies) {
      clients.emplace_back([&reply, &board] { reply = ask(board.port(), "shared"); });
    }
    for (std::thread& client : clients) {
      client.join();
    }
  }
  const std::string refused =
      "The search was not run: this address has too many searches waiting. Try again in a "
      "moment.\n";
  const auto count = std::count(replies.begin(), replies.end(), refused);
  EXPECT_GE(count, searches - 128 - 2 - 10) << "too few refused for the address's share";
  EXPECT_LE(count, searches - 128) << "refused within the address's share";
  EXPECT_THAT(board.log_holding("refused: queue share"), HasSubstr("refused: queue share"));
}

// Texts too short for a trigram fold case as longer ones do, beyond ASCII.
TEST_F(BoardCluster, ShortSearchesFoldCaseBeyondAscii) {
  const std::string database = testing::fresh_postgres_database();
  if (database.empty()) {
    GTEST_SKIP() << "no PostgreSQL for the tests";
  }
  const RunningBoard& board = add_board(database);
  ASSERT_THAT(ask(board.port(), "post_greek_\xce\xa9\xce\xa3 and \xc3\x89"), StartsWith("Stored"));
  for (const char* search : {"\xcf\x89", "\xcf\x89\xcf\x83", "\xc3\xa9", "\xcf\x83 a"}) {
    EXPECT_THAT(ask(board.port(), search), HasSubstr("greek:")) << search;
  }
}

// The boards of a new cluster start together on its empty database: they
// take turns at creating the schema, and none logs PostgreSQL's notices
// about what another one made first, then or at a later start.
TEST_F(BoardCluster, BoardsStartedAtOnceOnAnEmptyDatabaseAllComeUp) {
  const std::string database = testing::fresh_postgres_database();
  if (database.empty()) {
    GTEST_SKIP() << "no PostgreSQL for the tests";
  }
  constexpr int together = 4;
  std::vector<std::unique_ptr<RunningBoard>> started(together);
  std::latch ready(together);
  std::vector<std::thread> starters;
  for (int i = 0; i < together; ++i) {
    const fs::path own = folder / ("board" + std::to_string(i + 1));
    fs::create_directories(own);
    starters.emplace_back([&, own, i] {
      ready.arrive_and_wait();
      started[i] = std::make_unique<RunningBoard>(own, std::vector<std::string>{"--threads", "2"},
                                                  std::vector<std::string>{}, database);
    });
  }
  for (std::thread& starter : starters) {
    starter.join();
  }
  for (auto& board : started) {
    ASSERT_NE(board->port(), 0) << board->log();
    EXPECT_THAT(ask(board->port(), "index"), HasSubstr("1 post on the board")) << board->log();
    EXPECT_THAT(board->log(), Not(HasSubstr("NOTICE")));
    boards.push_back(std::move(board));
  }
  boards[0]->stop(SIGTERM);
  boards[0]->start();
  EXPECT_THAT(boards[0]->log(), HasSubstr("listening on"));
  EXPECT_THAT(boards[0]->log(), Not(HasSubstr("NOTICE")));
}

// Another board's index shows a post as soon as its commit is told through
// NOTIFY. The once-a-second read alone cannot pass: after the first round
// the next post comes just after that read has shown the last one, so it
// would show almost a second later, and 500 ms leaves a loaded machine
// room for a notification that takes a few milliseconds.
TEST_F(BoardCluster, AnotherBoardsIndexShowsAPostThroughNotify) {
  const std::string database = testing::fresh_postgres_database();
  if (database.empty()) {
    GTEST_SKIP() << "no PostgreSQL for the tests";
  }
  const RunningBoard& first = add_board(database);
  const RunningBoard& second = add_board(database);
  for (int round = 1; round <= 5; ++round) {
    const std::string name = "told" + std::to_string(round);
    ASSERT_THAT(ask(first.port(), "post_" + name + "_through the first"), StartsWith("Stored"));
    const auto posted = steady::now();
    const std::string count = std::to_string(round + 1) + " posts on the board";
    std::string shown = count;
    shown += ".\nNewest:\n  " + name + "\n";
    EXPECT_THAT(ask_until(second.port(), "index", count, 500ms), HasSubstr(shown))
        << "round " << round;
    EXPECT_LT(steady::now() - posted, 500ms) << "round " << round;
  }
}

// Every board shares one database, so while it is out no board can do
// better than another: behind HAProxy, every client is told so by a board
// rather than turned away with nothing, and is served again after.
TEST_F(BoardCluster, BehindHAProxyEveryClientIsToldOfADatabaseOutage) {
  if (run_command("command -v haproxy").output.empty()) {
    GTEST_SKIP() << "no HAProxy for the tests";
  }
  const std::string database = own_database("behind_haproxy");
  if (database.empty()) {
    GTEST_SKIP() << "no PostgreSQL for the tests";
  }
  add_board(database, behind_haproxy);
  add_board(database, behind_haproxy);
  const unsigned short front = start_haproxy();
  ASSERT_THAT(ask(front, "index"), StartsWith("QUORVEL board"));

  ASSERT_EQ(std::system((postgres_script + "stop " + (folder / "pg").string()).c_str()), 0);
  for (const auto& board : boards) {
    ASSERT_THAT(ask_until(board->port(), straight + "index", unreachable, 6s),
                HasSubstr(unreachable));
  }
  // Many times the checks' interval, so each board was checked meanwhile.
  for (int i = 0; i < 20; ++i) {
    EXPECT_THAT(ask(front, i % 2 == 0 ? "index" : "post_during_the outage"), HasSubstr(unreachable))
        << "request " << i;
    std::this_thread::sleep_for(50ms);
  }

  ASSERT_EQ(std::system((postgres_script + "start " + (folder / "pg").string()).c_str()), 0);
  EXPECT_THAT(ask_until(front, "index", "QUORVEL board", 10s), StartsWith("QUORVEL board"));
}

// Through the shipped HAProxy, which sends the PROXY protocol's header, each
// client is itself on the board: in its log and for its post limit, where
// without the header every client would share HAProxy's one address. The
// health checks' own headers keep the board in the rotation, and a
// connection straight to the board, without one, is closed; with one, it
// is refused, since the board believes HAProxy's address alone, and its
// made-up header takes nothing of the address that it names.
TEST_F(BoardCluster, BehindHAProxyEachClientHasItsOwnAddressAndLimits) {
  if (run_command("command -v haproxy").output.empty()) {
    GTEST_SKIP() << "no HAProxy for the tests";
  }
  // A burst of one post each.
  const RunningBoard& board =
      add_board("", {"--proxy-protocol", "--proxy-from", proxy_address, "--post-limit", "6"});
  const unsigned short front = start_haproxy();
  ASSERT_THAT(ask(front, "index"), StartsWith("QUORVEL board")) << "HAProxy serves";

  EXPECT_THAT(ask(front, "post_alice_first", "127.0.0.2"), StartsWith("Stored post"));
  for (int i = 0; i < 10; ++i) {
    EXPECT_THAT(ask(front, "post_alice_again", "127.0.0.2"),
                StartsWith("Not stored: this address has posted too often"))
        << i;
  }
  // Straight to the board, past HAProxy, in bob's name.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(ask(board.port(), "PROXY TCP4 127.0.0.3 127.0.0.1 1 1000\r\npost_bob_spoofed"), "")
        << i;
  }
  EXPECT_THAT(ask(front, "post_bob_first", "127.0.0.3"), StartsWith("Stored post"));
  const std::string alice = ask(front, "alice");
  EXPECT_THAT(alice, HasSubstr("alice: first"));
  EXPECT_THAT(alice, Not(HasSubstr("again")));
  EXPECT_THAT(ask(front, "bob"), Not(HasSubstr("spoofed")));
  EXPECT_EQ(ask(board.port(), "index"), "") << "straight to the board, without a header";

  std::string log = board.log();
  for (int i = 0; i < 100 && (log.find("127.0.0.3:") == std::string::npos ||
                              log.find("closed: no PROXY header") == std::string::npos ||
                              log.find("from a peer not in --proxy-from") == std::string::npos);
       ++i) {
    std::this_thread::sleep_for(20ms);
    log = board.log();
  }
  EXPECT_THAT(log, ContainsRegex("127\\.0\\.0\\.2:[0-9]+ post 16 [0-9]+ ok"));
  EXPECT_THAT(log, ContainsRegex("127\\.0\\.0\\.2:[0-9]+ post 16 [0-9]+ refused: post limit"));
  EXPECT_THAT(log, ContainsRegex("127\\.0\\.0\\.3:[0-9]+ post 14 [0-9]+ ok"));
  EXPECT_THAT(log, ContainsRegex("127\\.0\\.0\\.1:[0-9]+ - 55 0 refused: PROXY header from a "
                                 "peer not in --proxy-from"));
  EXPECT_THAT(log, Not(HasSubstr("127.0.0.3:1 ")));
  // Only the one straight connection lacked a header: the health checks
  // had theirs.
  std::size_t closed = 0;
  for (auto at = log.find("closed: no PROXY header"); at != std::string::npos;
       at = log.find("closed: no PROXY header", at + 1)) {
    ++closed;
  }
  EXPECT_EQ(closed, 1U) << log;
}

// libpq's own message about a URI it cannot parse quotes the part it could
// not read, which may be the password: the board never passes it on.
TEST_F(BoardCluster, APasswordInTheDatabaseUriNeverReachesTheLog) {
  const std::string secret = "S3cretPw";
  const struct {
    std::string uri;
    std::string said;  // in the log
  } refused[] = {
      {"postgresql://board:" + secret + "%ZZ@/db?host=/nowhere",
       "the PostgreSQL URI postgresql://board:***@/db?host=/nowhere is malformed"},
      {"postgresql:///db?host=/nowhere&pass%77ord=" + secret + "%ZZ&port=5",
       "postgresql:///db?host=/nowhere&pass%77ord=***&port=5 is malformed"},
      {"postgres://board:" + secret + "@/db?host=/nowhere&password=" + secret,
       "cannot reach the PostgreSQL database db on /nowhere: "},
  };
  for (const auto& c : refused) {
    const fs::path own = folder / ("refused" + std::to_string(&c - refused));
    fs::create_directories(own);
    EXPECT_EQ(
        testing::wait_exit(testing::spawn_board({"--listen", "127.0.0.1:0", "--db", c.uri}, own)),
        1)
        << c.uri;
    const std::string log = testing::read_file(own / "stderr");
    EXPECT_THAT(log, HasSubstr(c.said));
    EXPECT_THAT(log, Not(HasSubstr(secret)));
  }

  const std::string database = testing::fresh_postgres_database();
  if (database.empty()) {
    GTEST_SKIP() << "no PostgreSQL for the tests";
  }
  RunningBoard& board = add_board(database + "&password=" + secret);
  ASSERT_THAT(ask(board.port(), "post_kept_a secret"), StartsWith("Stored post"));
  board.stop(SIGTERM);
  EXPECT_THAT(board.log(), HasSubstr("in PostgreSQL database board_"));
  EXPECT_THAT(board.log(), Not(HasSubstr(secret)));
}

// libpq says why a connection failed over several lines, each after the
// first indented: in the log, every entry is one line all the same, so that
// a reader of the log, or a program that reads it, takes each line whole.
TEST_F(BoardCluster, EveryEntryOfTheLogIsOneLine) {
  const std::string database = own_database("lines");
  if (database.empty()) {
    GTEST_SKIP() << "no PostgreSQL for the tests";
  }
  const RunningBoard& board = add_board(database);
  ASSERT_THAT(ask(board.port(), "post_before_the outage"), StartsWith("Stored post"));
  ASSERT_EQ(std::system((postgres_script + "stop " + (folder / "pg").string()).c_str()), 0);
  for (const char* request : {"post_during_the outage", "index", "before"}) {
    EXPECT_THAT(ask(board.port(), request), HasSubstr(unreachable)) << request;
  }
  const std::string log = board.log();
  ASSERT_THAT(log, HasSubstr("cannot be reached: "));
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.starts_with("quorvel-board") || line.starts_with("127.0.0.1:"))
        << "a line of its own: " << line;
  }
}

}  // namespace
}  // namespace quorvel
