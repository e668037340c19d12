// Boards past one machine: several on one PostgreSQL, behind HAProxy, and a
// board whose database goes away and comes back. Skipped without
// PostgreSQL or HAProxy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <thread>

#include "running_board.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;
using testing::RunningBoard;

// One exchange, as a script sends it: the request, the end of its side,
// then the reply until the other side closes. Empty when the connection
// fails.
std::string ask(unsigned short port, std::string_view request) {
  asio::io_context context;
  asio::ip::tcp::socket peer(context);
  std::error_code failed;
  peer.connect({asio::ip::make_address_v4("127.0.0.1"), port}, failed);
  if (!failed) {
    asio::write(peer, asio::buffer(request.data(), request.size()), failed);
  }
  if (!failed) {
    peer.shutdown(asio::ip::tcp::socket::shutdown_send, failed);
  }
  std::string reply;
  if (!failed) {
    asio::read(peer, asio::dynamic_buffer(reply), failed);
  }
  return reply;
}

// A port that was free a moment ago.
unsigned short free_port() {
  asio::io_context context;
  asio::ip::tcp::acceptor probe(context, {asio::ip::make_address_v4("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

std::string command_output(const std::string& command) {
  FILE* output = popen(command.c_str(), "r");
  std::string text;
  for (char part[256]; output != nullptr && fgets(part, sizeof part, output) != nullptr;) {
    text += part;
  }
  if (output != nullptr) {
    pclose(output);
  }
  return text;
}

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
      command_output("bash " QUORVEL_TEST_POSTGRES_SCRIPT " destroy " + (folder / "pg").string());
    }
    fs::remove_all(folder);
  }

  RunningBoard& add_board(const std::string& database) {
    const fs::path own = folder / ("board" + std::to_string(boards.size() + 1));
    fs::create_directories(own);
    return *boards.emplace_back(std::make_unique<RunningBoard>(
        own, std::vector<std::string>{"--threads", "2"}, std::vector<std::string>{}, database));
  }

  // HAProxy in TCP mode in front of the boards, as data/haproxy.cfg sets it
  // up, with checks often enough for a test; returns its port.
  unsigned short start_haproxy() {
    const unsigned short port = free_port();
    std::ofstream config(folder / "haproxy.cfg");
    config << "defaults\n  mode tcp\n  timeout connect 1s\n  timeout client 15s\n"
              "  timeout server 15s\n  retries 3\n  option redispatch\n"
              "frontend board\n  bind 127.0.0.1:"
           << port
           << "\n  default_backend boards\n"
              "backend boards\n  balance roundrobin\n  option tcp-check\n"
              "  tcp-check send index\n  tcp-check expect string QUORVEL\\ board\n";
    for (std::size_t i = 0; i < boards.size(); ++i) {
      config << "  server board" << i + 1 << " 127.0.0.1:" << boards[i]->port()
             << " check inter 100ms fall 1 rise 2\n";
    }
    config.close();
    fs::create_directories(folder / "haproxy");
    haproxy = testing::spawn({"haproxy", "-db", "-f", (folder / "haproxy.cfg").string()},
                             folder / "haproxy");
    for (int i = 0; i < 300 && !ask(port, "index").starts_with("QUORVEL board"); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return port;
  }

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
  std::string index;
  for (int i = 0; i < 100 && index.find("2 posts on the board") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
    index = ask(second.port(), "index");
  }
  EXPECT_THAT(index, HasSubstr("2 posts on the board.\nNewest:\n  shared\n"));
}

// HAProxy in front of two boards; one is killed with -9 in the middle of a
// run of posts. Nearly all are acknowledged, each acknowledged one is
// there, and both boards agree with the database once they are back.
TEST_F(BoardCluster, KillingOneBoardBehindHAProxyLosesNoAcknowledgedPost) {
  const std::string database = testing::fresh_postgres_database();
  if (database.empty() || command_output("command -v haproxy").empty()) {
    GTEST_SKIP() << "no PostgreSQL or no HAProxy for the tests";
  }
  add_board(database);
  add_board(database);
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
      command_output("psql '" + database + "' -qAt -c 'SELECT count(*) FROM posts'");
  ASSERT_FALSE(stored.empty());
  const std::string count = std::to_string(std::stol(stored)) + " posts on the board";
  EXPECT_THAT(ask(boards[0]->port(), "index"), HasSubstr(count));
  EXPECT_THAT(ask(boards[1]->port(), "index"), HasSubstr(count));
}

// The database stops while the board runs: every request is told so in
// time, and once the database is back the board serves again by itself,
// with every post it acknowledged before.
TEST_F(BoardCluster, ABoardWhoseDatabaseGoesAwayTellsItsClientsAndComesBack) {
  const std::string script = "bash " QUORVEL_TEST_POSTGRES_SCRIPT " ";
  const std::string pg = (folder / "pg").string();
  if (std::system((script + "start " + pg + " >/dev/null 2>&1").c_str()) != 0) {
    GTEST_SKIP() << "no PostgreSQL for the tests";
  }
  own_postgres = true;
  std::string database = command_output(script + "fresh " + pg + " outage");
  database.pop_back();
  const RunningBoard& board = add_board(database);
  ASSERT_THAT(ask(board.port(), "post_before_the outage"), StartsWith("Stored post"));

  ASSERT_EQ(std::system((script + "stop " + pg).c_str()), 0);
  for (const char* request : {"index", "before", "post_during_the outage"}) {
    const auto asked = std::chrono::steady_clock::now();
    const std::string reply = ask(board.port(), request);
    EXPECT_THAT(reply, HasSubstr("board cannot reach its store. Try again in a moment."))
        << request;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s) << request;
  }

  ASSERT_EQ(std::system((script + "start " + pg).c_str()), 0);
  std::string stored;
  for (int i = 0; i < 100 && !stored.starts_with("Stored post"); ++i) {
    std::this_thread::sleep_for(50ms);
    stored = ask(board.port(), "post_after_the outage");
  }
  EXPECT_THAT(stored, StartsWith("Stored post"));
  EXPECT_THAT(ask(board.port(), "before"), HasSubstr("before: the outage"));
  EXPECT_THAT(ask(board.port(), "during"), HasSubstr("Nothing found"));
  std::string index;
  for (int i = 0; i < 100 && !index.starts_with("QUORVEL board"); ++i) {
    std::this_thread::sleep_for(20ms);
    index = ask(board.port(), "index");
  }
  EXPECT_THAT(index, HasSubstr("3 posts on the board"));
}

}  // namespace
}  // namespace quorvel
