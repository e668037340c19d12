// A board on PostgreSQL servers of its own that restart, fail over and
// lag: a primary and a streaming standby (scripts/test-postgres.sh), on
// Unix sockets, without any cluster manager. Skipped without PostgreSQL.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <csignal>
#include <fstream>
#include <functional>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "plain_client.hpp"
#include "running_board.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace fs = std::filesystem;
using testing::ask;
using testing::ask_until;
using testing::run_command;
using testing::RunningBoard;
using steady = std::chrono::steady_clock;

constexpr std::string_view stored = "Stored post #";
constexpr std::string_view could_not_save = "could not save";
constexpr std::string_view may_be_stored = "The post may have been stored";

std::string quoted(const std::string& word) {
  std::string quoted = "'";
  for (const char c : word) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

// A proxy of the test's own, on a port of its own, in front of the
// PostgreSQL socket `to`, which closes a connection at the bytes from its
// client that `cuts` picks, before they reach the server: as HAProxy cuts
// the sessions of a server that stops being primary, or a NAT's timeout
// cuts a connection under a statement. `cuts` is told the connection's
// number, from 0, how many the proxy has cut so far, and the bytes.
class CuttingProxy {
 public:
  using Cuts = std::function<bool(int connection, int cut_so_far, std::string_view bytes)>;
  CuttingProxy(std::string to, Cuts cuts) : to_(std::move(to)), cuts_(std::move(cuts)) {
    acceptor_.non_blocking(true);
    accepting_ = std::thread([this] { accept_all(); });
  }
  CuttingProxy(const CuttingProxy&) = delete;
  CuttingProxy& operator=(const CuttingProxy&) = delete;
  ~CuttingProxy() {
    ending_ = true;
    accepting_.join();
    for (std::thread& relaying : relays_) {
      relaying.join();
    }
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  int cut() const { return cut_so_far_; }

 private:
  // Whether `socket` has bytes to read within 50 ms.
  static bool readable(int socket) {
    pollfd ready{socket, POLLIN, 0};
    return ::poll(&ready, 1, 50) > 0;
  }
  void accept_all() {
    for (int made = 0; !ending_;) {
      if (!readable(acceptor_.native_handle())) {
        continue;
      }
      std::error_code failed;
      asio::ip::tcp::socket client = acceptor_.accept(failed);
      if (!failed) {
        relays_.emplace_back([this, client = std::move(client), number = made++]() mutable {
          relay(client, number);
        });
      }
    }
  }
  void relay(asio::ip::tcp::socket& client, int number) {
    asio::local::stream_protocol::socket server(context_);
    std::error_code failed;
    server.connect(asio::local::stream_protocol::endpoint(to_), failed);
    std::array<char, 65536> bytes{};
    while (!ending_ && !failed) {
      std::array<pollfd, 2> ready{pollfd{client.native_handle(), POLLIN, 0},
                                  pollfd{server.native_handle(), POLLIN, 0}};
      if (::poll(ready.data(), ready.size(), 50) <= 0) {
        continue;
      }
      if (ready[0].revents != 0) {
        const std::size_t got = client.read_some(asio::buffer(bytes), failed);
        if (!failed && cuts_(number, cut_so_far_, std::string_view(bytes.data(), got))) {
          ++cut_so_far_;
          return;
        }
        asio::write(server, asio::buffer(bytes.data(), got), failed);
      }
      if (!failed && ready[1].revents != 0) {
        const std::size_t got = server.read_some(asio::buffer(bytes), failed);
        asio::write(client, asio::buffer(bytes.data(), got), failed);
      }
    }
  }

  std::string to_;
  Cuts cuts_;
  std::atomic<int> cut_so_far_{0};
  asio::io_context context_;
  asio::ip::tcp::acceptor acceptor_{context_, {asio::ip::make_address_v4("127.0.0.1"), 0}};
  std::atomic<bool> ending_{false};
  std::vector<std::thread> relays_;  // the accepting thread's until it ends
  std::thread accepting_;
};

// A listening socket that takes connections and never answers on them, as
// a frozen or firewalled server does, counting those it was offered.
class SilentHost {
 public:
  SilentHost() {
    accept();
    runner_ = std::thread([this] { context_.run(); });
  }
  SilentHost(const SilentHost&) = delete;
  SilentHost& operator=(const SilentHost&) = delete;
  ~SilentHost() {
    context_.stop();
    runner_.join();
  }

  std::string port() const { return std::to_string(acceptor_.local_endpoint().port()); }
  int offered() const { return offered_; }

 private:
  void accept() {
    acceptor_.async_accept([this](const std::error_code& failed, asio::ip::tcp::socket peer) {
      if (!failed) {
        ++offered_;
        held_.push_back(std::move(peer));
        accept();
      }
    });
  }

  asio::io_context context_;
  asio::ip::tcp::acceptor acceptor_{context_, {asio::ip::make_address_v4("127.0.0.1"), 0}};
  std::vector<asio::ip::tcp::socket> held_;  // the runner's alone
  std::atomic<int> offered_{0};
  std::thread runner_;
};

class Failover : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = fs::temp_directory_path() /
             ("quorvel-failover-" + std::to_string(getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder);
    fs::create_directories(folder);
  }
  void TearDown() override {
    board.reset();
    for (const std::string& node : nodes) {
      script("destroy " + dir(node));
    }
    fs::remove_all(folder);
  }

  std::string dir(const std::string& node) const { return (folder / node).string(); }
  int script(const std::string& words) const {
    return std::system(("bash " QUORVEL_TEST_POSTGRES_SCRIPT " " + words + " >/dev/null").c_str());
  }

  // A PostgreSQL of the test's own, named `node`, with an empty database
  // "quorvel": false without PostgreSQL.
  bool primary(const std::string& node) {
    if (script("start " + dir(node)) != 0) {
      return false;
    }
    nodes.push_back(node);
    sql(node, "CREATE DATABASE quorvel");
    return true;
  }
  // A streaming standby of `of`, named `node`.
  void standby(const std::string& node, const std::string& of) {
    nodes.push_back(node);
    ASSERT_EQ(script("standby " + dir(node) + " " + dir(of)), 0)
        << testing::read_file(fs::path(dir(node)) / "basebackup.log");
  }
  // A standby of `of`, named `node`, that every COMMIT on `of` waits for,
  // once it is in step.
  void synchronous_standby(const std::string& node, const std::string& of) {
    standby(node, of);
    sql(of, "ALTER SYSTEM SET synchronous_standby_names = '*'");
    sql(of, "SELECT pg_reload_conf()");
    for (int i = 0; i < 250 && sql(of, "SELECT sync_state FROM pg_stat_replication") != "sync\n";
         ++i) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(sql(of, "SELECT sync_state FROM pg_stat_replication"), "sync\n")
        << node << " was not a synchronous standby of " << of << " after 5 s";
  }
  // The rows of `statement` on `node`'s `database`.
  std::string sql(const std::string& node, const std::string& statement,
                  const std::string& database = "postgres") const {
    return run_command("bash " QUORVEL_TEST_POSTGRES_SCRIPT " sql " + dir(node) + " " + database +
                       " " + quoted(statement))
        .output;
  }
  // How many posts the board's database on `node` holds under `name`.
  std::string posts_named(const std::string& node, const std::string& name) const {
    return sql(node, "SELECT count(*) FROM posts WHERE name = '" + name + "'", "quorvel");
  }
  std::string socket(const std::string& node) const {
    std::string where = testing::read_file(fs::path(dir(node)) / "where");
    where.pop_back();
    return where;
  }
  // The URI of the database "quorvel" on `nodes`, in that order, each a
  // Unix socket's folder or host:port.
  static std::string uri(const std::vector<std::string>& hosts,
                         const std::vector<std::string>& ports) {
    std::string host_list;
    std::string port_list;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      host_list += (i == 0 ? "" : ",") + hosts[i];
      port_list += (i == 0 ? "" : ",") + ports[i];
    }
    return "postgresql:///quorvel?host=" + host_list + "&port=" + port_list + "&user=postgres";
  }
  std::string uri_of(const std::vector<std::string>& on) const {
    std::vector<std::string> hosts;
    hosts.reserve(on.size());
    for (const std::string& node : on) {
      hosts.push_back(socket(node));
    }
    return uri(hosts, std::vector<std::string>(on.size(), "5432"));
  }

  RunningBoard& start_board(const std::string& database, std::vector<std::string> options = {}) {
    fs::create_directories(folder / "board");
    options.insert(options.begin(), {"--threads", "2"});
    return board.emplace(folder / "board", options, std::vector<std::string>{}, database);
  }

  fs::path folder;
  std::vector<std::string> nodes;
  std::optional<RunningBoard> board;
};

// PostgreSQL restarts, as at each of its updates, while the board idles
// between requests: every connection of the board, the writer's, each
// reader's and the watcher's, finds that the server closed it before a
// request is sent on it, and every request after the restart is served.
TEST_F(Failover, ARestartBetweenRequestsFailsNoRequest) {
  if (!primary("pg")) {
    GTEST_SKIP() << "no PostgreSQL for the tests";
  }
  const unsigned short port = start_board(uri_of({"pg"})).port();
  ASSERT_THAT(ask(port, "post_first_before the restarts"), StartsWith(stored));
  // Searches at once, so that each reader has a connection.
  const auto searches = [port] {
    std::vector<std::string> replies(4);
    std::vector<std::thread> clients;
    clients.reserve(replies.size());
    for (std::string& reply : replies) {
      clients.emplace_back([&reply, port] { reply = ask(port, "first"); });
    }
    for (std::thread& client : clients) {
      client.join();
    }
    return replies;
  };
  searches();
  for (int restart = 1; restart <= 2; ++restart) {
    ASSERT_EQ(script("stop " + dir("pg")), 0);
    ASSERT_EQ(script("start " + dir("pg")), 0);
    const std::string name = "after" + std::to_string(restart);
    EXPECT_THAT(ask(port, "post_" + name + "_a restart"), StartsWith(stored)) << restart;
    for (const std::string& reply : searches()) {
      EXPECT_THAT(reply, HasSubstr("first: before the restarts")) << restart;
    }
    EXPECT_THAT(ask(port, "index"), HasSubstr(std::to_string(restart + 2) + " posts on the board"))
        << restart;
  }
  EXPECT_THAT(board->log(), Not(HasSubstr("could not store")));
}

// The writer's connection, which has served before, is closed as its batch
// arrives, before the COMMIT is sent: nothing of the batch was stored, and
// it goes again on a new connection, so the post is stored and answered so.
TEST_F(Failover, APostWhoseConnectionBreaksBeforeItsCommitIsStoredThroughANewOne) {
  if (!primary("pg")) {
    GTEST_SKIP() << "no PostgreSQL for the tests";
  }
  // Once: the batch goes again, on a new connection.
  const CuttingProxy proxy(socket("pg") + "/.s.PGSQL.5432", [](int /*connection*/, int cut_so_far,
                                                               std::string_view bytes) {
    return cut_so_far == 0 && bytes.find("cutunderit") != std::string_view::npos;
  });
  const unsigned short port =
      start_board(uri({"127.0.0.1"}, {std::to_string(proxy.port())})).port();
  ASSERT_NE(port, 0);
  ASSERT_THAT(ask(port, "post_first_before the cut"), StartsWith(stored));
  EXPECT_THAT(ask(port, "post_second_cutunderit"), StartsWith(stored));
  EXPECT_EQ(proxy.cut(), 1) << "no connection carried the batch";
  EXPECT_EQ(posts_named("pg", "second"), "1\n");
  EXPECT_THAT(ask(port, "index"), HasSubstr("3 posts on the board"));
}

// A listening socket that never answers, as a frozen or firewalled server
// is, stands first in a multi-host URI: the board reaches the second within
// the first's share of its bound, and starts.
TEST_F(Failover, ASilentFirstHostLeavesTimeForTheNext) {
  if (!primary("pg")) {
    GTEST_SKIP() << "no PostgreSQL for the tests";
  }
  asio::io_context context;
  asio::ip::tcp::acceptor silent(context, {asio::ip::make_address_v4("127.0.0.1"), 0});
  const std::string silent_port = std::to_string(silent.local_endpoint().port());
  const unsigned short port =
      start_board(uri({"127.0.0.1", socket("pg")}, {silent_port, "5432"})).port();
  ASSERT_NE(port, 0);
  EXPECT_THAT(ask(port, "post_through_the second host"), StartsWith(stored));
  EXPECT_THAT(ask(port, "through"), HasSubstr("through: the second host"));
}

// New connections start from the host that served last: past the board's
// start, the silent first host is offered none of the connections that
// posts and searches at once make, which would each wait out its share.
TEST_F(Failover, NewConnectionsGoFirstToTheHostThatServedLast) {
  if (!primary("pg")) {
    GTEST_SKIP() << "no PostgreSQL for the tests";
  }
  const SilentHost silent;
  const unsigned short port =
      start_board(uri({"127.0.0.1", socket("pg")}, {silent.port(), "5432"}), {"--threads", "8"})
          .port();
  ASSERT_NE(port, 0);
  const int at_start = silent.offered();
  EXPECT_LE(at_start, 1) << "the first connection alone finds it silent";
  EXPECT_THAT(ask(port, "post_after_the start"), StartsWith(stored));
  std::vector<std::string> replies(8);
  std::vector<std::thread> clients;
  clients.reserve(replies.size());
  for (std::string& reply : replies) {
    clients.emplace_back([&reply, port] { reply = ask(port, "after"); });
  }
  for (std::thread& client : clients) {
    client.join();
  }
  for (const std::string& reply : replies) {
    EXPECT_THAT(reply, HasSubstr("after: the start"));
  }
  EXPECT_EQ(silent.offered(), at_start) << "connections offered to the silent host after the start";
}

// The standby is promoted and the old primary made read-only, as a
// switchover does: the board leaves the old primary at its first refused
// write, and posts are stored on the new one within seconds, none of them
// answered "could not save".
TEST_F(Failover, AfterAFailoverPostsAreStoredAgainWithinSeconds) {
  if (!primary("one")) {
    GTEST_SKIP() << "no PostgreSQL for the tests";
  }
  standby("two", "one");
  const unsigned short port = start_board(uri_of({"one", "two"})).port();
  ASSERT_THAT(ask(port, "post_before_the switchover"), StartsWith(stored));

  ASSERT_EQ(script("promote " + dir("two")), 0);
  sql("one", "ALTER SYSTEM SET default_transaction_read_only = on");
  sql("one", "SELECT pg_reload_conf()");
  // The switchover is over once a new session on the old primary is
  // read-only: from then on, the board's next write there is refused.
  for (int i = 0; i < 500 && sql("one", "SHOW default_transaction_read_only") != "on\n"; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(sql("one", "SHOW default_transaction_read_only"), "on\n")
      << "the old primary was not read-only 5 s after its reload";
  // Counted, not timed: the board leaves the old primary at its first
  // refused write, so one post at most is refused before one is stored,
  // however long a loaded machine takes over each.
  std::vector<std::string> replies;
  while (replies.size() < 5 && (replies.empty() || !replies.back().starts_with(stored))) {
    replies.push_back(ask(port, "post_after_the switchover"));
  }
  ASSERT_THAT(replies.back(), StartsWith(stored))
      << "no post stored in " << replies.size() << " tries";
  EXPECT_LE(replies.size(), 2U) << "posts refused before the board left the old primary";
  for (int i = 0; i < 20; ++i) {
    replies.push_back(ask(port, "post_later_the switchover"));
    EXPECT_THAT(replies.back(), StartsWith(stored));
  }
  for (const std::string& reply : replies) {
    EXPECT_THAT(reply, Not(HasSubstr(could_not_save)));
  }
  EXPECT_THAT(ask(port, "before"), HasSubstr("before: the switchover"));
  EXPECT_EQ(posts_named("two", "after"), "1\n");
  // Each batch whole in one transaction, none run on from a connection
  // left in the middle of one.
  EXPECT_THAT(testing::read_file(fs::path(socket("two")) / "server.log"),
              Not(HasSubstr("there is no transaction in progress")));
  EXPECT_EQ(posts_named("two", "later"), "20\n");
  // The index follows the new primary too: the welcome post, "before",
  // "after" and the 20 later ones.
  EXPECT_THAT(ask_until(port, "index", "23 posts", 5s), HasSubstr("23 posts on the board"));
}

// The synchronous standby stops, so that every COMMIT waits for it past the
// board's bound: no post that was stored, or will be once the standby is
// back, is answered "Not stored".
TEST_F(Failover, ACommitHeldPastTheBoundIsNeverAnsweredNotStored) {
  if (!primary("one")) {
    GTEST_SKIP() << "no PostgreSQL for the tests";
  }
  synchronous_standby("two", "one");
  const unsigned short port = start_board(uri_of({"one"})).port();
  ASSERT_THAT(ask(port, "post_before_the standby stops"), StartsWith(stored));

  ASSERT_EQ(script("stop " + dir("two")), 0);
  std::vector<std::string> replies(2);
  for (std::size_t i = 0; i < replies.size(); ++i) {
    replies[i] = ask(port, "post_held" + std::to_string(i) + "_while the standby is away");
  }
  ASSERT_EQ(script("start " + dir("two")), 0);
  // The first waits for the standby with its COMMIT sent, and shows once
  // the standby is back; the second may wait for the first's lock on the
  // count and be given up before its COMMIT.
  EXPECT_THAT(replies[0], StartsWith(may_be_stored));
  EXPECT_THAT(ask_until(port, "held0", "held0: while", 10s), HasSubstr("held0: while"));
  for (std::size_t i = 0; i < replies.size(); ++i) {
    const std::string name = "held" + std::to_string(i);
    if (replies[i].starts_with("Not stored")) {
      EXPECT_EQ(posts_named("one", name), "0\n") << replies[i];
    } else if (replies[i].starts_with(stored)) {
      EXPECT_EQ(posts_named("one", name), "1\n") << replies[i];
    } else {
      EXPECT_THAT(replies[i], StartsWith(may_be_stored));
    }
  }
  EXPECT_THAT(board->log(), HasSubstr("posts may have been stored"));
}

// The synchronous standby comes back while the board looks up a batch whose
// COMMIT it gave up waiting for: the batch is found, and its post answered
// "Stored".
TEST_F(Failover, ACommitFoundAfterItsBoundIsAnsweredStored) {
  if (!primary("one")) {
    GTEST_SKIP() << "no PostgreSQL for the tests";
  }
  synchronous_standby("two", "one");
  const unsigned short port = start_board(uri_of({"one"})).port();
  ASSERT_EQ(script("stop " + dir("two")), 0);
  std::string reply;
  std::thread poster([&reply, port] { reply = ask(port, "post_late_but stored"); });
  const std::string waiting = "SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'SyncRep'";
  for (int i = 0; i < 500 && sql("one", waiting) != "1\n"; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(sql("one", waiting), "1\n") << "the COMMIT does not wait for the standby";
  // Past the board's 2 s for the COMMIT, well within its 4 s of looking
  // the batch up after it.
  std::this_thread::sleep_for(2500ms);
  ASSERT_EQ(script("start " + dir("two")), 0);
  poster.join();
  EXPECT_THAT(reply, StartsWith(stored));
  EXPECT_THAT(board->log_holding("1 posts whose COMMIT had no reply"),
              HasSubstr("1 posts whose COMMIT had no reply"));
  EXPECT_EQ(posts_named("one", "late"), "1\n");
}

// With --read-db, searches go to the standby, and a search for a post that
// the board has just stored finds it there, however the standby lags.
TEST_F(Failover, ReadDbSearchesRunOnTheStandbyAndFindWhatWasJustStored) {
  if (!primary("one")) {
    GTEST_SKIP() << "no PostgreSQL for the tests";
  }
  standby("two", "one");
  const unsigned short port = start_board(uri_of({"one"}), {"--read-db", uri_of({"two"})}).port();
  for (int i = 0; i < 30; ++i) {
    const std::string name = "fresh" + std::to_string(i);
    ASSERT_THAT(ask(port, "post_" + name + "_just stored"), StartsWith(stored));
    EXPECT_THAT(ask(port, name), HasSubstr(name + ": just stored"));
  }
  EXPECT_EQ(sql("two",
                "SELECT count(*) > 0 FROM pg_stat_activity"
                " WHERE application_name = 'quorvel-board'"),
            "t\n");
  // With the primary gone, what the standby has is still found.
  ASSERT_EQ(script("stop " + dir("one")), 0);
  EXPECT_THAT(ask(port, "fresh7"), HasSubstr("fresh7: just stored"));
}

// A database of a board from before the batch tokens and the boards' rows
// of the count, whose one row held the count, gets their tables in place at
// the next start, its posts and count kept, and each batch writes a token.
TEST_F(Failover, ADatabaseWithoutBatchTokensIsMigratedInPlace) {
  if (!primary("pg")) {
    GTEST_SKIP() << "no PostgreSQL for the tests";
  }
  RunningBoard& first = start_board(uri_of({"pg"}));
  ASSERT_THAT(ask(first.port(), "post_older_a post"), StartsWith(stored));
  first.stop(SIGTERM);
  sql("pg",
      "UPDATE quorvel_summary SET posts = posts + (SELECT sum(posts) FROM quorvel_counts);"
      " DROP TABLE quorvel_batches, quorvel_counts; UPDATE quorvel_schema SET version = 1",
      "quorvel");
  first.start();
  EXPECT_THAT(ask(first.port(), "post_newer_a post"), StartsWith(stored));
  EXPECT_THAT(ask(first.port(), "older"), HasSubstr("older: a post"));
  EXPECT_THAT(ask(first.port(), "index"), HasSubstr("3 posts on the board"));
  EXPECT_EQ(sql("pg", "SELECT version FROM quorvel_schema", "quorvel"), "3\n");
  EXPECT_EQ(sql("pg", "SELECT count(*) FROM quorvel_batches", "quorvel"), "1\n");
}

// --read-db takes a PostgreSQL URI, beside a PostgreSQL --db, whose servers
// answer: else the board says why and does not start.
TEST_F(Failover, AReadDbThatCannotServeIsRefused) {
  const struct {
    std::vector<std::string> arguments;
    int exit_code;
    const char* said;
  } cases[] = {
      {{"--read-db", "standby.db"}, 2, "--read-db takes a PostgreSQL URI"},
      {{"--db", "board.db", "--read-db", "postgresql:///quorvel?host=/nowhere"},
       2,
       "--read-db needs a PostgreSQL --db"},
  };
  for (const auto& c : cases) {
    const int code = testing::wait_exit(testing::spawn_board(c.arguments, folder));
    EXPECT_EQ(code, c.exit_code) << c.said;
    EXPECT_THAT(testing::read_file(folder / "stderr"), HasSubstr(c.said));
  }
  if (!primary("one")) {
    GTEST_SKIP() << "no PostgreSQL for the tests";
  }
  const int code =
      testing::wait_exit(testing::spawn_board({"--listen", "127.0.0.1:0", "--db", uri_of({"one"}),
                                               "--read-db", uri({"/nowhere"}, {"5432"})},
                                              folder));
  EXPECT_EQ(code, 1);
  EXPECT_THAT(testing::read_file(folder / "stderr"),
              HasSubstr("cannot reach the PostgreSQL database quorvel on /nowhere port 5432"));
}

// A board that starts while every server is a standby waits for a primary,
// says so, and comes up once the standby is promoted.
TEST_F(Failover, ABoardStartedWithoutAPrimaryComesUpWhenOneAppears) {
  if (!primary("one")) {
    GTEST_SKIP() << "no PostgreSQL for the tests";
  }
  standby("two", "one");
  ASSERT_EQ(script("stop " + dir("one")), 0);
  fs::create_directories(folder / "waiting");
  const pid_t waiting = testing::spawn_board(
      {"--listen", "127.0.0.1:0", "--db", uri_of({"one", "two"})}, folder / "waiting");
  std::string log;
  for (int i = 0; i < 500 && log.find("waiting for one") == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
    log = testing::read_file(folder / "waiting" / "stderr");
  }
  EXPECT_THAT(log, HasSubstr("no primary of the PostgreSQL database quorvel"));
  ASSERT_EQ(script("promote " + dir("two")), 0);
  unsigned short port = 0;
  for (int i = 0; i < 1000 && port == 0; ++i) {
    std::this_thread::sleep_for(20ms);
    port = testing::listening_port(testing::read_file(folder / "waiting" / "stderr"));
  }
  EXPECT_NE(port, 0) << "the board did not come up once there was a primary";
  if (port != 0) {
    EXPECT_THAT(ask(port, "post_at_last_a primary"), StartsWith(stored));
  }
  kill(waiting, SIGTERM);
  EXPECT_EQ(testing::wait_exit(waiting), 0);
}

// The number in "Stored post #N under …", or 0 for any other reply.
long long number_of(const std::string& reply) {
  return reply.starts_with(stored) ? std::stoll(reply.substr(stored.size())) : 0;
}

// The board's log in `folder` once it holds `text`, or after 10 s.
std::string log_in_once_it_holds(const fs::path& folder, std::string_view text) {
  std::string log;
  for (int i = 0; i < 500 && log.find(text) == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
    log = testing::read_file(folder / "stderr");
  }
  return log;
}

// The standby, first in the URI, is promoted after it stopped receiving
// what the primary committed, which the board acknowledged: those posts are
// gone, as PostgreSQL promises no more without a synchronous standby. The
// board said at start that there is none, says how many acknowledged posts
// are gone once it reaches the new primary, and gives none of their
// numbers to a new post.
TEST_F(Failover, AfterAFailoverThatLostPostsNoNumberIsGivenTwice) {
  if (!primary("one")) {
    GTEST_SKIP() << "no PostgreSQL for the tests";
  }
  standby("two", "one");
  RunningBoard& running = start_board(uri_of({"two", "one"}));
  const unsigned short port = running.port();
  EXPECT_THAT(running.log_holding("no synchronous standby"),
              HasSubstr("has no synchronous standby (synchronous_standby_names is empty)"));
  for (int i = 0; i < 3; ++i) {
    ASSERT_THAT(ask(port, "post_kept_before the standby stops"), StartsWith(stored));
  }
  for (int i = 0; i < 250 && posts_named("two", "kept") != "3\n"; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(posts_named("two", "kept"), "3\n") << "the standby did not replay the first posts";

  ASSERT_EQ(script("stop " + dir("two")), 0);
  // More than the 32 numbers that a sequence logs ahead of those it gives:
  // the standby's sequence is behind the last of them.
  std::set<long long> acknowledged;
  for (int i = 0; i < 50; ++i) {
    const std::string reply = ask(port, "post_lost" + std::to_string(i) + "_with the primary");
    ASSERT_THAT(reply, StartsWith(stored));
    acknowledged.insert(number_of(reply));
  }
  ASSERT_EQ(script("stop " + dir("one")), 0);
  ASSERT_EQ(script("start " + dir("two")), 0);
  ASSERT_EQ(script("promote " + dir("two")), 0);

  std::string reply;
  const auto until = steady::now() + 10s;
  while (steady::now() < until && !reply.starts_with(stored)) {
    reply = ask(port, "post_after_the failover");
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_THAT(reply, StartsWith(stored)) << "no post stored on the new primary within 10 s";
  EXPECT_GT(number_of(reply), *acknowledged.rbegin()) << "a lost post's number was given again";
  for (int i = 0; i < 5; ++i) {
    EXPECT_GT(number_of(ask(port, "post_later_the failover")), *acknowledged.rbegin());
  }
  EXPECT_EQ(posts_named("two", "lost0"), "0\n");
  EXPECT_THAT(running.log_holding("acknowledged posts are gone"),
              HasSubstr("error: 50 acknowledged posts are gone"));
}

// Only a URI of several hosts whose primary's commits wait for no standby
// is told of at start; a synchronous standby is no news.
TEST_F(Failover, OnlyAPrimaryWithoutASynchronousStandbyIsToldOfAtStart) {
  if (!primary("one")) {
    GTEST_SKIP() << "no PostgreSQL for the tests";
  }
  synchronous_standby("two", "one");
  RunningBoard& running = start_board(uri_of({"one", "two"}));
  ASSERT_THAT(ask(running.port(), "post_first_with a synchronous standby"), StartsWith(stored));
  running.stop(SIGTERM);
  EXPECT_THAT(running.log(), Not(HasSubstr("no synchronous standby")));

  sql("one", "ALTER SYSTEM SET synchronous_commit = local");
  sql("one", "SELECT pg_reload_conf()");
  running.start();
  EXPECT_THAT(running.log_holding("no synchronous standby"),
              HasSubstr("has no synchronous standby (synchronous_commit is local)"));
}

// A board whose first connections are closed under their first statement,
// as a failover behind a proxy does, waits for the primary and comes up.
TEST_F(Failover, ABoardWhoseFirstConnectionsAreClosedAtStartWaitsAndComesUp) {
  if (!primary("pg")) {
    GTEST_SKIP() << "no PostgreSQL for the tests";
  }
  // Every message but the startup's begins with its type: a simple
  // query's with 'Q'.
  const CuttingProxy proxy(socket("pg") + "/.s.PGSQL.5432",
                           [](int connection, int /*cut_so_far*/, std::string_view bytes) {
                             return connection < 3 && bytes.starts_with('Q');
                           });
  RunningBoard& running =
      start_board("postgresql://postgres@127.0.0.1:" + std::to_string(proxy.port()) +
                  "/quorvel?sslmode=disable");
  EXPECT_EQ(proxy.cut(), 3);
  EXPECT_THAT(running.log(), HasSubstr("waiting for one"));
  EXPECT_THAT(ask(running.port(), "post_after_the cuts"), StartsWith(stored));
}

// HAProxy in front of the cluster, as for Patroni's /primary checks, with
// no server up: it accepts each connection and closes it unanswered. A
// board started then waits for a primary, as it does while every server
// is a standby, and comes up once the server is.
TEST_F(Failover, ABoardStartedBehindAProxyWithNoServerUpWaitsForOne) {
  if (run_command("command -v haproxy").output.empty()) {
    GTEST_SKIP() << "no HAProxy for the tests";
  }
  if (!primary("pg")) {
    GTEST_SKIP() << "no PostgreSQL for the tests";
  }
  const std::string pg_socket = socket("pg") + "/.s.PGSQL.5432";
  ASSERT_EQ(script("stop " + dir("pg")), 0);
  const unsigned short front = testing::closed_port();
  {
    std::ofstream config(folder / "haproxy.cfg");
    config << "defaults\n  mode tcp\n  timeout connect 1s\n  timeout client 15s\n"
              "  timeout server 15s\n"
              "listen postgres_primary\n  bind 127.0.0.1:"
           << front
           << "\n  default-server inter 100ms fall 1 rise 1 on-marked-down shutdown-sessions\n"
              "  server db1 "
           << pg_socket << " check\n";
  }
  fs::create_directories(folder / "haproxy");
  const pid_t haproxy = testing::spawn({"haproxy", "-db", "-f", (folder / "haproxy.cfg").string()},
                                       folder / "haproxy");
  struct Ended {
    pid_t pid;
    ~Ended() {
      kill(pid, SIGTERM);
      testing::wait_exit(pid);
    }
  } haproxy_ends{haproxy};
  // Once HAProxy listens: else the board would find the port refused.
  asio::io_context context;
  for (int i = 0; i < 250; ++i) {
    asio::ip::tcp::socket probe(context);
    std::error_code refused;
    probe.connect({asio::ip::make_address_v4("127.0.0.1"), front}, refused);
    if (!refused) {
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  fs::create_directories(folder / "waiting");
  const pid_t waiting = testing::spawn_board(
      {"--listen", "127.0.0.1:0", "--db",
       "postgresql://postgres@127.0.0.1:" + std::to_string(front) + "/quorvel"},
      folder / "waiting");
  const std::string log = log_in_once_it_holds(folder / "waiting", "waiting for one");
  EXPECT_THAT(log, HasSubstr("server closed the connection unexpectedly"));
  EXPECT_THAT(log, HasSubstr("waiting for one"));
  EXPECT_THAT(log, Not(HasSubstr("cannot reach")));

  ASSERT_EQ(script("start " + dir("pg")), 0);
  unsigned short port = 0;
  for (int i = 0; i < 1000 && port == 0; ++i) {
    std::this_thread::sleep_for(20ms);
    port = testing::listening_port(testing::read_file(folder / "waiting" / "stderr"));
  }
  EXPECT_NE(port, 0) << "the board did not come up once the server was";
  if (port != 0) {
    EXPECT_THAT(ask(port, "post_through_the proxy"), StartsWith(stored));
  }
  kill(waiting, SIGTERM);
  EXPECT_EQ(testing::wait_exit(waiting), 0);
}

}  // namespace
}  // namespace quorvel
