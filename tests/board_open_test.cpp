// A board run where anyone may connect: the limits on what one client
// address may do, the floor of free disk space, the removal of posts, and
// the metrics.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hostile_clients.hpp"
#include "plain_client.hpp"
#include "running_board.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::BoardOnEachStore;
using testing::BoardTest;
using ::testing::HasSubstr;
using testing::metrics_port;
using ::testing::Not;
using testing::read_file;
using testing::scrape;
using testing::spawn_board;
using ::testing::StartsWith;
using testing::wait_exit;

// The number that follows `before` in `text`, up to `after`, or -1. (No
// std::regex: GCC 12 reports its automaton under the sanitizers.)
long long number_between(const std::string& text, const std::string& before,
                         const std::string& after) {
  const auto at = text.find(before);
  if (at == std::string::npos) {
    return -1;
  }
  const auto digits = at + before.size();
  const auto end = text.find_first_not_of("0123456789", digits);
  if (end == digits || end == std::string::npos || text.compare(end, after.size(), after) != 0) {
    return -1;
  }
  return std::stoll(text.substr(digits, end - digits));
}

// The board's log once it holds `text`, or after two seconds: the log is
// flushed soon after each line, not at once.
std::string log_once_it_holds(const testing::RunningBoard& board, const std::string& text) {
  std::string log = board.log();
  for (int i = 0; i < 200 && log.find(text) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    log = board.log();
  }
  return log;
}

// The seconds in "Try again in N seconds.", or -1.
int seconds_to_wait(const std::string& reply) {
  const long long seconds = number_between(reply, "Try again in ", " second");
  return static_cast<int>(seconds);
}

// At 30 posts a minute, an address may post 5 at once, then one every two
// seconds; the other addresses are not slowed. On [::], the IPv4 clients
// come as IPv6 addresses that share their /64, and are still told apart.
TEST_F(BoardTest, PostsPastTheLimitOfOneAddressAreRefusedUntilItsTime) {
  for (const char* listen : {"127.0.0.1:0", "[::]:0"}) {
    SCOPED_TRACE(listen);
    if (std::string(listen) == "[::]:0" && !testing::has_ipv6_loopback()) {
      continue;
    }
    board.reset();
    std::filesystem::remove(folder / "board.db");
    board.emplace(folder, std::vector<std::string>{"--listen", listen, "--post-limit", "30"});
    // The burst holds 5; a machine slow enough to take two seconds over
    // them lets one more through.
    int stored = 0;
    std::string refused;
    while (stored < 10) {
      refused = ask_half_closed("post_burst" + std::to_string(stored) + "_hello", "127.0.0.2");
      if (!refused.starts_with("Stored post")) {
        break;
      }
      ++stored;
    }
    EXPECT_GE(stored, 5);
    EXPECT_LE(stored, 7) << "the limit let the burst run on";
    EXPECT_THAT(refused, StartsWith("Not stored: "));
    const int wait = seconds_to_wait(refused);
    EXPECT_GE(wait, 1) << refused;
    EXPECT_LE(wait, 2) << refused;
    EXPECT_THAT(ask_half_closed("burst" + std::to_string(stored)), HasSubstr("Nothing found"));
    EXPECT_THAT(log_once_it_holds(*board, "refused: post limit"), HasSubstr("refused: post limit"));

    for (const char* other : {"127.0.0.3", "127.0.0.4"}) {
      for (int i = 0; i < 5; ++i) {
        EXPECT_THAT(ask_half_closed("post_other_hello", other), StartsWith("Stored post")) << other;
      }
    }
    std::this_thread::sleep_for(std::chrono::seconds(wait));
    EXPECT_THAT(ask_half_closed("post_later_hello", "127.0.0.2"), StartsWith("Stored post"));
    EXPECT_THAT(ask("index"), HasSubstr(std::to_string(stored + 12) + " posts on the board"));
  }
}

std::uint64_t free_bytes(const std::filesystem::path& folder) {
  struct statvfs space {};
  statvfs(folder.c_str(), &space);
  return static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize;
}

// Calls `ask` with 0, 1, 2, … until its reply starts with `wanted`, for three
// seconds at most; returns the replies, the last first.
template <typename Ask>
std::vector<std::string> ask_until(Ask ask, const std::string& wanted) {
  std::vector<std::string> replies;
  const auto until = std::chrono::steady_clock::now() + 3s;
  do {
    replies.insert(replies.begin(), ask(replies.size()));
  } while (!replies.front().starts_with(wanted) && std::chrono::steady_clock::now() < until);
  return replies;
}

// A file system mounted for a test: gone, its board first, however the
// test ends.
struct Mounted {
  const std::filesystem::path& at;
  std::optional<testing::RunningBoard>& board;
  ~Mounted() {
    board.reset();
    EXPECT_EQ(std::system(("umount " + at.string()).c_str()), 0);
  }
};

// Below its floor of free space the board refuses posts, serves the rest,
// and posts again once room is made; every post it said it stored is there
// after a restart. Needs root, for a small file system of its own.
TEST_F(BoardTest, PostsAreRefusedWhileTheDiskIsUnderItsFloor) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to mount a small file system";
  }
  board.reset();
  const std::filesystem::path disk = folder / "disk";
  std::filesystem::create_directories(disk);
  if (std::system(("mount -t tmpfs -o size=64m quorvel-test " + disk.string()).c_str()) != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  const Mounted mounted{disk, board};
  const std::string db = (disk / "board.db").string();
  board.emplace(folder, std::vector<std::string>{"--min-free-space", "32M"},
                std::vector<std::string>{}, db);
  int stored = 0;
  EXPECT_THAT(ask_half_closed("post_before_the disk filled"), StartsWith("Stored post"));
  ++stored;

  // Leaves 16 MB free.
  {
    std::ofstream ballast(disk / "ballast", std::ios::binary);
    const std::string block(1 << 20, 'x');
    while (free_bytes(disk) > 16'000'000 &&
           ballast.write(block.data(), static_cast<std::streamsize>(block.size()))) {
      ballast.flush();
    }
  }
  const auto refusals = ask_until(
      [&](std::size_t i) { return ask_half_closed("post_full" + std::to_string(i) + "_x"); },
      "Not stored:");
  EXPECT_EQ(refusals.front(), "Not stored: the board is out of space. Try again later.\n");
  for (const auto& reply : refusals) {
    stored += reply.starts_with("Stored post") ? 1 : 0;
  }
  EXPECT_THAT(ask("index"), StartsWith("QUORVEL board"));
  EXPECT_THAT(ask("before"), HasSubstr("before: the disk filled"));
  EXPECT_THAT(log_once_it_holds(*board, "posting stopped: "), HasSubstr("posting stopped: "));

  std::filesystem::remove(disk / "ballast");
  const auto resumed = ask_until(
      [&](std::size_t i) { return ask_half_closed("post_after" + std::to_string(i) + "_x"); },
      "Stored post");
  for (const auto& reply : resumed) {
    EXPECT_THAT(reply, ::testing::AnyOf(StartsWith("Stored post"),
                                        StartsWith("Not stored: the board is out of space")));
    stored += reply.starts_with("Stored post") ? 1 : 0;
  }
  EXPECT_THAT(resumed.front(), StartsWith("Stored post"));
  for (int i = 0; i < 100 && board->log().find("posting resumed: ") == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_THAT(board->log(), HasSubstr("posting resumed: "));

  board->stop(SIGKILL);
  board->start();
  EXPECT_THAT(ask("index"), HasSubstr(std::to_string(stored + 1) + " posts on the board"));
}

// 64 posters of 60 KB posts fill a small disk as fast as they can: each
// batch is looked at before it is written, so the posts stop before the
// free space falls under the floor by as much as one batch of them, and
// every post answered as stored is there after a restart. Needs root, for
// a small file system of its own.
TEST_F(BoardTest, PostsAtFullSpeedStopAtTheFloorOfFreeSpace) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to mount a small file system";
  }
  board.reset();
  const std::filesystem::path disk = folder / "disk";
  std::filesystem::create_directories(disk);
  if (std::system(("mount -t tmpfs -o size=48m quorvel-test " + disk.string()).c_str()) != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  const Mounted mounted{disk, board};
  constexpr std::uint64_t floor = 10'000'000;
  constexpr int posters = 64;
  constexpr std::size_t article_bytes = 60'000;
  board.emplace(folder,
                std::vector<std::string>{"--min-free-space", "10M", "--post-limit", "0",
                                         "--max-connections-per-address", "0"},
                std::vector<std::string>{}, (disk / "board.db").string());
  const unsigned short port = board->port();
  std::atomic<int> stored{0};
  std::atomic<int> refused{0};
  std::atomic<std::uint64_t> lowest{free_bytes(disk)};
  std::vector<std::thread> clients;
  clients.reserve(posters);
  for (int i = 0; i < posters; ++i) {
    clients.emplace_back([&, i] {
      // Lowercase letters at random: their trigrams vary most, and the
      // index takes the most room for them.
      std::mt19937 random(static_cast<unsigned>(i));
      std::string article(article_bytes, 'a');
      const auto until = std::chrono::steady_clock::now() + 60s;
      while (std::chrono::steady_clock::now() < until) {
        for (char& c : article) {
          c = static_cast<char>('a' + random() % 26);
        }
        const std::string reply =
            testing::ask(port, "post_filler" + std::to_string(i) + "_" + article);
        std::uint64_t seen = lowest.load();
        const std::uint64_t now = free_bytes(disk);
        while (now < seen && !lowest.compare_exchange_weak(seen, now)) {
        }
        if (reply.starts_with("Stored post")) {
          ++stored;
        } else {
          EXPECT_EQ(reply, "Not stored: the board is out of space. Try again later.\n");
          ++refused;
          break;
        }
      }
    });
  }
  for (auto& client : clients) {
    client.join();
  }
  EXPECT_EQ(refused, posters) << "the disk did not fill within 60 s";
  // Crossed by less than one batch's text, which takes several times
  // as much on the disk; and not stopped while a batch would still fit.
  const std::uint64_t one_batch = posters * article_bytes;
  EXPECT_GT(lowest + one_batch, floor)
      << "the posts took the free space down to " << lowest << " bytes";
  EXPECT_LT(free_bytes(disk), floor + one_batch) << "posting stopped long before the floor";
  EXPECT_THAT(log_once_it_holds(*board, "posting stopped: "), HasSubstr("posting stopped: "));

  board->stop(SIGKILL);
  board->start();
  EXPECT_THAT(ask("index"), HasSubstr(std::to_string(stored + 1) + " posts on the board"));
}

// The floor is read in each unit it takes, bytes, K, M and G in either
// case, and holds on either side of it, at 1G too.
// Needs root, for a file system of each size.
TEST_F(BoardTest, TheFloorOfFreeSpaceIsReadInEachUnit) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to mount a file system of a given size";
  }
  board.reset();
  const struct {
    const char* disk;  // tmpfs's size, nearly all of it free
    const char* floor;
    bool stored;
  } cases[] = {
      {"1000m", "1G", false},     {"1100m", "1g", true},     {"64m", "65M", false},
      {"64m", "60m", true},       {"64m", "66000K", false},  {"64m", "60000k", true},
      {"64m", "70000000", false}, {"64m", "60000000", true},
  };
  const std::filesystem::path disk = folder / "disk";
  std::filesystem::create_directories(disk);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.floor) + " on " + c.disk);
    if (std::system(
            ("mount -t tmpfs -o size=" + std::string(c.disk) + " quorvel-test " + disk.string())
                .c_str()) != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    const Mounted mounted{disk, board};
    board.emplace(folder, std::vector<std::string>{"--min-free-space", c.floor},
                  std::vector<std::string>{}, (disk / "board.db").string());
    EXPECT_THAT(ask_half_closed("post_floored_hello"),
                StartsWith(c.stored ? "Stored post"
                                    : "Not stored: the board is out of space. Try again later.\n"));
  }
}

// The number in "Stored post #N under …".
long long stored_number(const std::string& reply) {
  EXPECT_TRUE(reply.starts_with("Stored post #")) << reply;
  return number_between(reply, "Stored post #", " ");
}

class BoardRemoval : public BoardOnEachStore {
 protected:
  // Runs `quorvel-board remove` on the board's database with `words`;
  // returns its exit code, with what it printed in `printed`.
  int remove(const std::vector<std::string>& words, std::string& printed) {
    const std::filesystem::path out = folder / "remove";
    std::filesystem::create_directories(out);
    std::vector<std::string> arguments{
        "remove", "--db", database.empty() ? (folder / "board.db").string() : database};
    arguments.insert(arguments.end(), words.begin(), words.end());
    const int code = wait_exit(spawn_board(arguments, out));
    printed = read_file(out / "stdout") + read_file(out / "stderr");
    return code;
  }

  // The index, once it holds `text`, or as it is after two seconds. A board
  // on PostgreSQL hears of a removal through its NOTIFY; one on SQLite sees
  // the database's change counter move, which it reads once a second.
  std::string index_within_a_second(const std::string& text) {
    std::string index = ask("index");
    for (int i = 0; i < 100 && index.find(text) == std::string::npos; ++i) {
      std::this_thread::sleep_for(20ms);
      index = ask("index");
    }
    return index;
  }
};

// Posts removed by number and by name leave the search at once, and the
// index's count and newest names follow.
TEST_P(BoardRemoval, RemovedPostsLeaveTheSearchAndTheIndex) {
  const long long alice = stored_number(ask_half_closed("post_alice_my first words"));
  const long long bob = stored_number(ask_half_closed("post_bob_hello"));
  for (const char* spam : {"post_spam_buy pills", "post_spam_buy more pills"}) {
    ASSERT_THAT(ask_half_closed(spam), StartsWith("Stored post"));
  }
  ASSERT_THAT(ask("index"), HasSubstr("5 posts on the board"));

  std::string printed;
  EXPECT_EQ(remove({std::to_string(alice)}, printed), 0) << printed;
  EXPECT_EQ(printed, "Removed post #" + std::to_string(alice) + " under \"alice\".\n");
  EXPECT_EQ(remove({"--name", "spam"}, printed), 0) << printed;
  EXPECT_THAT(printed, HasSubstr("under \"spam\".\nRemoved post #"));
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 2) << printed;

  for (const char* gone : {"alice", "first words", "spam", "pills"}) {
    EXPECT_THAT(ask(gone), HasSubstr("Nothing found")) << gone;
  }
  EXPECT_THAT(ask("bob"), HasSubstr("bob: hello"));

  const std::string index = index_within_a_second("2 posts on the board");
  EXPECT_THAT(index, HasSubstr("2 posts on the board"));
  EXPECT_THAT(index, HasSubstr("Newest:\n  bob\n  welcome\n\n"));

  EXPECT_EQ(remove({std::to_string(alice), std::to_string(bob)}, printed), 1);
  EXPECT_EQ(printed, "Removed post #" + std::to_string(bob) + " under \"bob\".\nNo post #" +
                         std::to_string(alice) + " on the board.\n");
  EXPECT_EQ(remove({"--name", "nobody"}, printed), 1);
  EXPECT_EQ(printed, "No post under \"nobody\" on the board.\n");
  EXPECT_THAT(index_within_a_second("1 post on the board"), HasSubstr("1 post on the board"));
}

// A removed post's number is never given to a later post: a second
// `remove` of that number, as an operator repeats one that seemed not to
// take, must not take the later post instead. The newest post was the
// one whose number SQLite gave out again.
TEST_P(BoardRemoval, ARemovedPostsNumberIsNeverGivenAgain) {
  const long long spam = stored_number(ask_half_closed("post_spammer_buy"));
  std::string printed;
  ASSERT_EQ(remove({std::to_string(spam)}, printed), 0) << printed;
  ASSERT_THAT(index_within_a_second("1 post on the board"), HasSubstr("1 post on the board"));

  const long long bob = stored_number(ask_half_closed("post_bob_legit"));
  EXPECT_GT(bob, spam);
  const long long carol = stored_number(ask_half_closed("post_carol_later"));
  EXPECT_GT(carol, bob);
  EXPECT_EQ(remove({std::to_string(spam)}, printed), 1);
  EXPECT_EQ(printed, "No post #" + std::to_string(spam) + " on the board.\n");
  EXPECT_THAT(ask("bob"), HasSubstr("bob: legit"));

  // Seen fresh from the store, as after a restart, and not only as the
  // board kept it.
  board->stop(SIGTERM);
  board->start();
  EXPECT_THAT(ask("index"), HasSubstr("3 posts on the board"));
  EXPECT_THAT(ask("index"), HasSubstr("Newest:\n  carol\n  bob\n  welcome\n\n"));
  EXPECT_EQ(remove({std::to_string(carol)}, printed), 0) << printed;
  EXPECT_GT(stored_number(ask_half_closed("post_dave_after a restart")), carol);
}

// The board's counts against the requests sent to it. They are counted as
// each connection closes, after its reply: a scrape is repeated, for a
// second at most, until it has them all.
TEST_F(BoardTest, MetricsCountTheRequestsSent) {
  EXPECT_THAT(board->log(), Not(HasSubstr("metrics at"))) << "off by default";
  board.reset();
  board.emplace(folder, std::vector<std::string>{"--metrics", "127.0.0.1:0", "--post-limit", "12"});
  const unsigned short port = metrics_port(board->log());
  ASSERT_NE(port, 0) << board->log();

  for (int i = 0; i < 3; ++i) {
    ASSERT_THAT(ask("index"), StartsWith("QUORVEL board"));
  }
  for (int i = 0; i < 2; ++i) {
    ASSERT_THAT(ask_half_closed("post_counted_hello", "127.0.0.2"), StartsWith("Stored post"));
  }
  ASSERT_THAT(ask_half_closed("post_counted_again", "127.0.0.2"), StartsWith("Not stored:"));
  ASSERT_THAT(ask_half_closed("post_big_" + std::string(std::size_t{64} * 1024, 'x')),
              StartsWith("Not stored:"));
  ASSERT_THAT(ask_half_closed("post__nameless"), StartsWith("Not stored:"));
  ASSERT_THAT(ask("counted"), HasSubstr("counted: hello"));
  ASSERT_THAT(ask("hello"), HasSubstr("counted: hello"));

  const std::map<std::string, double> expected = {
      {R"(quorvel_board_requests_total{kind="index",outcome="ok"})", 3},
      {R"(quorvel_board_requests_total{kind="post",outcome="ok"})", 2},
      {R"(quorvel_board_requests_total{kind="post",outcome="refused"})", 3},
      {R"(quorvel_board_requests_total{kind="search",outcome="ok"})", 2},
      {R"(quorvel_board_requests_total{kind="search",outcome="failed"})", 0},
      {R"(quorvel_board_request_seconds_count{kind="index"})", 3},
      {R"(quorvel_board_request_seconds_count{kind="post"})", 5},
      {R"(quorvel_board_request_seconds_bucket{kind="post",le="+Inf"})", 5},
      {R"(quorvel_board_refused_total{reason="post_limit"})", 1},
      {R"(quorvel_board_refused_total{reason="oversize"})", 1},
      {R"(quorvel_board_refused_total{reason="no_name"})", 1},
      {R"(quorvel_board_refused_total{reason="busy"})", 0},
      {R"(quorvel_board_refused_total{reason="disk"})", 0},
      {"quorvel_board_posts", 3},
      {"quorvel_board_connections_open", 0},
      {"quorvel_board_store_errors_total", 0},
  };
  std::map<std::string, double> seen;
  const auto all_seen = [&] {
    return std::all_of(expected.begin(), expected.end(),
                       [&](const auto& sample) { return seen[sample.first] == sample.second; });
  };
  for (int i = 0; i < 50 && (seen = scrape(port), !all_seen()); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  for (const auto& [sample, count] : expected) {
    EXPECT_EQ(seen[sample], count) << sample;
  }

  // A client past the cap is counted as busy.
  board.reset();
  board.emplace(folder, std::vector<std::string>{"--metrics", "127.0.0.1:0", "--max-connections",
                                                 "1", "--threads", "1"});
  // A connection takes its place once its first bytes have come, and is
  // counted open from then on: only then is the board certain to be busy.
  const unsigned short busy_port = metrics_port(board->log());
  const testing::SlowPost holder(board->port());
  ASSERT_EQ(testing::connections_open_once(busy_port, 1), 1)
      << "the slow post had not taken the one slot after 20 s";
  EXPECT_THAT(ask("index"), StartsWith("The board is busy."));
  for (int i = 0; i < 50 && scrape(busy_port)[R"(quorvel_board_refused_total{reason="busy"})"] != 1;
       ++i) {
    std::this_thread::sleep_for(20ms);
  }
  const auto busy = scrape(busy_port);
  EXPECT_EQ(busy.at(R"(quorvel_board_refused_total{reason="busy"})"), 1);
  EXPECT_EQ(busy.at("quorvel_board_connections_open"), 1);
}

// A removal killed before its commit has removed nothing: on PostgreSQL,
// where another client holds the row of the count, it is killed after
// deleting the posts and before it could change the count.
TEST_F(BoardTest, ARemovalKilledHalfwayRemovesNothing) {
  const std::string uri = testing::fresh_postgres_database();
  if (uri.empty()) {
    GTEST_SKIP() << "no PostgreSQL for the tests";
  }
  board.reset();
  board.emplace(folder, std::vector<std::string>{}, std::vector<std::string>{}, uri);
  for (int i = 0; i < 3; ++i) {
    ASSERT_THAT(ask_half_closed("post_spam_buy" + std::to_string(i)), StartsWith("Stored post"));
  }
  testing::CountRowHolder holder(uri);
  const std::filesystem::path out = folder / "remove";
  std::filesystem::create_directories(out);
  const pid_t removal = spawn_board({"remove", "--db", uri, "--name", "spam"}, out);
  // The removal deletes the posts first; then it waits for the count, and
  // is the one session that waits for a lock.
  EXPECT_TRUE(testing::psql_prints_within(
      uri,
      "SELECT count(*) FROM pg_stat_activity"
      " WHERE datname = current_database() AND wait_event_type = 'Lock'",
      "1", 20s))
      << "the removal did not come to wait for the count within 20 s";
  kill(removal, SIGKILL);
  EXPECT_EQ(wait_exit(removal), -SIGKILL);
  EXPECT_TRUE(holder.release()) << "psql did not commit";
  EXPECT_EQ(read_file(out / "stdout"), "") << "nothing said to be removed";
  const std::string found = ask("spam");
  for (int i = 0; i < 3; ++i) {
    EXPECT_THAT(found, HasSubstr("spam: buy" + std::to_string(i)));
  }
  EXPECT_THAT(ask("index"), HasSubstr("4 posts on the board"));
}

// A failed read of the store is counted as a store error, apart from the
// refusals. PostgreSQL lets another client take the posts' table away from
// under a running board.
TEST_F(BoardTest, MetricsCountTheStoreErrors) {
  const std::string uri = testing::fresh_postgres_database();
  if (uri.empty()) {
    GTEST_SKIP() << "no PostgreSQL for the tests";
  }
  board.reset();
  board.emplace(folder, std::vector<std::string>{"--metrics", "127.0.0.1:0"},
                std::vector<std::string>{}, uri);
  const unsigned short port = metrics_port(board->log());
  ASSERT_EQ(
      std::system(("psql -qAt '" + uri + "' -c 'ALTER TABLE posts RENAME TO posts_away'").c_str()),
      0);
  EXPECT_THAT(ask("anything"), StartsWith("The board could not read its store."));
  const std::string failed = R"(quorvel_board_requests_total{kind="search",outcome="failed"})";
  for (int i = 0; i < 50 && scrape(port)[failed] != 1; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  const auto seen = scrape(port);
  EXPECT_EQ(seen.at(failed), 1);
  EXPECT_EQ(seen.at("quorvel_board_store_errors_total"), 1);
}

TEST(BoardMetrics, APortInUseIsSaidAtStart) {
  asio::io_context context;
  asio::ip::tcp::acceptor taken(context, {asio::ip::make_address_v4("127.0.0.1"), 0});
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("quorvel-metrics-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  const std::string at = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  EXPECT_EQ(wait_exit(spawn_board(
                {"--listen", "127.0.0.1:0", "--db", (folder / "b.db").string(), "--metrics", at},
                folder)),
            1);
  EXPECT_THAT(read_file(folder / "stderr"), HasSubstr("cannot serve metrics on " + at));
  std::filesystem::remove_all(folder);
}

INSTANTIATE_TEST_SUITE_P(Stores, BoardRemoval, testing::each_store(), testing::store_name);

// What a reload says is in force is in force: a lower cap on connections
// turns away the idle connection past it, --log-requests 0 stops the
// request lines, and each reload is told against the options running, not
// those of the start.
TEST_F(BoardTest, WhatAReloadSaysIsInForceIsInForce) {
  const fs::path options = folder / "options";
  const auto write_options = [&options](const std::string& line) {
    std::ofstream(options) << "QUORVEL_BOARD_OPTIONS=\"" << line << "\"\n";
  };
  const auto reload_until = [this](const std::vector<std::string>& said) {
    ASSERT_EQ(kill(board->pid(), SIGHUP), 0);
    for (const std::string& line : said) {
      std::string log = board->log();
      for (int i = 0; i < 1000 && log.find(line) == std::string::npos; ++i) {
        std::this_thread::sleep_for(10ms);
        log = board->log();
      }
      ASSERT_THAT(log, HasSubstr(line));
    }
  };
  board.reset();
  write_options("--max-connections 8 --post-limit 30");
  board.emplace(folder, std::vector<std::string>{"--options-file", options.string()});

  write_options("--max-connections 2 --post-limit 5 --log-requests 0");
  reload_until({"reload: --max-connections 2, was 8: in force now",
                "reload: --post-limit 5, was 30: in force now",
                "reload: --log-requests 0, was 100: in force now"});
  // Three idle connections where two may wait: one of them is told at once.
  asio::io_context context;
  std::vector<asio::ip::tcp::socket> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(testing::socket_from(context, "127.0.0.1"));
    idle.back().connect({asio::ip::make_address_v4("127.0.0.1"), board->port()});
  }
  int busy = 0;
  for (asio::ip::tcp::socket& peer : idle) {
    std::error_code failed;
    const std::string reply = testing::read_to_end(peer, failed);
    busy += reply.starts_with("The board is busy.") ? 1 : 0;
  }
  EXPECT_EQ(busy, 1) << "idle connections past the reloaded cap of 2";

  const std::size_t quiet_from = board->log().size();
  ASSERT_THAT(ask("index"), StartsWith("QUORVEL board"));
  const std::string log =
      log_once_it_holds(*board, "requests in the last second past the 0 a second");
  EXPECT_THAT(log.substr(quiet_from), Not(HasSubstr(" index 5 ")));
  EXPECT_THAT(log, HasSubstr("requests in the last second past the 0 a second"));

  write_options("--max-connections 2 --post-limit 7 --log-requests 0");
  reload_until({"reload: --post-limit 7, was 5: in force now"});
}

// Past --log-requests requests in a second, requests get no line each: one
// line a second counts them, so that a busy board's log grows by a line a
// second rather than by a line a request.
TEST(BoardLog, RequestsPastTheLinesOfASecondAreCountedInOneLine) {
  const fs::path folder =
      fs::temp_directory_path() / ("quorvel-board-log-" + std::to_string(getpid()));
  for (const int lines : {0, 5}) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    testing::RunningBoard board(folder, {"--log-requests", std::to_string(lines)});
    constexpr int requests = 40;
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < requests; ++i) {
      ASSERT_THAT(testing::ask(board.port(), "index"), StartsWith("QUORVEL board"));
    }
    // The seconds of the board's clock that the requests may have fallen in.
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began)
            .count() +
        2;
    // Every request is either shown or counted once the count's line is out.
    std::string log;
    int shown = 0;
    long long counted = 0;
    for (int i = 0; i < 1000 && shown + counted < requests; ++i) {
      std::this_thread::sleep_for(10ms);
      log = board.log();
      shown = 0;
      counted = 0;
      std::istringstream read(log);
      for (std::string line; std::getline(read, line);) {
        shown += line.find(" index 5 ") != std::string::npos ? 1 : 0;
        counted +=
            std::max(0LL, number_between(line, "quorvel-board: ", " requests in the last second"));
      }
    }
    EXPECT_EQ(shown + counted, requests) << log;
    EXPECT_LE(shown, lines * seconds) << "at most " << seconds << " seconds' worth: " << log;
    if (lines > 0) {
      EXPECT_GE(shown, lines) << log;
    }
  }
  fs::remove_all(folder);
}

}  // namespace
}  // namespace quorvel
