// Each client address's share of the board's connections: an address that
// holds its share, idle or trickling posts, is told at once that the board
// is busy, while every other address is served.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "address_share.hpp"
#include "plain_client.hpp"
#include "running_board.hpp"
#include "serve.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;
using testing::BoardTest;
using ::testing::HasSubstr;
using testing::loopback_for;
using ::testing::Not;
using testing::socket_from;
using ::testing::StartsWith;

const std::string busy = "The board is busy. Try again in a moment.\n";
// A connection that has sent nothing by then is answered as an empty search.
constexpr auto first_bytes_limit = 2s;

// `count` connections from `from` that hold their place on the board for
// the object's life: idle ones, which send nothing, or posts trickled a
// byte every 100 ms. Each is opened again as soon as the board lets it go.
// All are open when the constructor returns.
class Holders {
 public:
  enum class Kind { idle, trickling };

  Holders(unsigned short port, const std::string& from, int count, Kind kind)
      : from_(asio::ip::make_address(from)), where_(loopback_for(from_), port), kind_(kind) {
    for (int i = 0; i < count; ++i) {
      open(held_.emplace_back(socket_from(context_, from_)));
    }
    thread_ = std::thread([this] { hold(); });
  }
  Holders(const Holders&) = delete;
  Holders& operator=(const Holders&) = delete;
  ~Holders() {
    holding_ = false;
    thread_.join();
  }

  int told_busy() const { return told_busy_; }
  // How long the slowest of the busy replies took from the connection's
  // opening.
  steady::duration longest_busy_wait() const { return steady::duration(longest_busy_wait_); }

 private:
  struct Held {
    explicit Held(asio::ip::tcp::socket opened) : socket(std::move(opened)) {}
    asio::ip::tcp::socket socket;
    std::string reply;
    steady::time_point opened;
  };

  void open(Held& held) {
    held.socket = socket_from(context_, from_);
    std::error_code failed;
    held.socket.connect(where_, failed);
    if (kind_ == Kind::trickling) {
      asio::write(held.socket, asio::buffer(std::string_view("post_held_")), failed);
    }
    held.socket.non_blocking(true, failed);
    held.reply.clear();
    held.opened = steady::now();
  }

  void hold() {
    for (int round = 0; holding_; ++round) {
      for (Held& held : held_) {
        std::error_code failed;
        if (kind_ == Kind::trickling && round % 5 == 0) {
          held.socket.write_some(asio::buffer(std::string_view("x")), failed);
        }
        char part[256];
        const std::size_t n = held.socket.read_some(asio::buffer(part), failed);
        held.reply.append(part, n);
        if (failed && failed != asio::error::would_block) {
          if (held.reply == busy) {
            ++told_busy_;
            longest_busy_wait_ =
                std::max(longest_busy_wait_.load(), (steady::now() - held.opened).count());
          }
          open(held);
        }
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  asio::io_context context_;
  asio::ip::address from_;
  asio::ip::tcp::endpoint where_;
  Kind kind_;
  std::vector<Held> held_;
  std::atomic<bool> holding_{true};
  std::atomic<int> told_busy_{0};
  std::atomic<steady::rep> longest_busy_wait_{0};
  std::thread thread_;
};

// One address holds more connections than the whole cap, idle or trickling
// posts: past its share it is told at once that the board is busy, however
// often it opens them again, and every other address is served meanwhile,
// even one that takes its time to send.
TEST_F(BoardTest, AnAddressPastItsShareIsToldItIsBusyWhileOthersAreServed) {
  for (const auto kind : {Holders::Kind::idle, Holders::Kind::trickling}) {
    const char* const what = kind == Holders::Kind::idle ? "idle" : "trickling";
    board.reset();
    // A share of 5.
    board.emplace(folder, std::vector<std::string>{"--max-connections", "40", "--threads", "1"});
    const Holders holders(board->port(), "127.0.0.2", 60, kind);
    for (int i = 0; i < 300 && holders.told_busy() < 100; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_GE(holders.told_busy(), 100) << what;
    for (int round = 0; round < 10; ++round) {
      EXPECT_THAT(ask("index"), StartsWith("QUORVEL board")) << what << ", round " << round;
      EXPECT_THAT(testing::ask(board->port(), "index", "127.0.0.3", 300ms),
                  StartsWith("QUORVEL board"))
          << what << ", a slow one, round " << round;
    }
    const std::string name = std::string("other") + what;
    EXPECT_THAT(testing::ask(board->port(), "post_" + name + "_hello", "127.0.0.4"),
                StartsWith("Stored post"))
        << what;
    EXPECT_THAT(ask(name), HasSubstr(name + ": hello")) << what;
    EXPECT_EQ(testing::ask(board->port(), "index", "127.0.0.2"), busy) << what;
    EXPECT_LT(holders.longest_busy_wait(), first_bytes_limit)
        << what << ": told at once, not after waiting for its first bytes";
  }
}

// The share is an eighth of --max-connections, at least 4, or what
// --max-connections-per-address says; 0 gives an address no share of its
// own, only the cap.
TEST_F(BoardTest, AnAddressShareIsAnEighthOfTheCapAtLeastFourOrAsSet) {
  const struct {
    std::vector<std::string> options;
    int share;  // 0: none
  } cases[] = {
      {{"--max-connections", "400"}, 50},
      {{"--max-connections", "20"}, 4},
      {{"--max-connections", "400", "--max-connections-per-address", "10"}, 10},
      {{"--max-connections", "20", "--max-connections-per-address", "0"}, 0},
  };
  for (const auto& c : cases) {
    const std::string what = c.options.back() + " " + std::to_string(c.share);
    board.reset();
    auto options = c.options;
    options.insert(options.end(), {"--threads", "1"});
    board.emplace(folder, options);
    // On one thread, connections are counted in the order they were
    // opened: the holders before the asking one.
    const int below = c.share > 0 ? c.share - 1 : 19;
    const Holders holders(board->port(), "127.0.0.2", below, Holders::Kind::trickling);
    EXPECT_THAT(testing::ask(board->port(), "index", "127.0.0.2"), StartsWith("QUORVEL board"))
        << what << ": the last of its share";
    if (c.share > 0) {
      const Holders one_more(board->port(), "127.0.0.2", 1, Holders::Kind::trickling);
      EXPECT_EQ(testing::ask(board->port(), "index", "127.0.0.2"), busy) << what;
      EXPECT_THAT(testing::ask(board->port(), "index", "127.0.0.3"), StartsWith("QUORVEL board"))
          << what;
    }
  }
}

// A port on [::] outside the kernel's range of ephemeral ports that a
// listener reusing addresses, as the board's does, could bind a moment ago;
// 0 when there is none. A bind to port 0 takes an ephemeral port that no
// socket holds, of which a machine whose tests have left tens of thousands
// of connections in TIME_WAIT may have none, while no connection's own
// port is ever outside the range. Chosen at random among those, so that
// two suites at once seldom try the same.
unsigned short port_outside_ephemeral_range() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  int high = 0;
  if (!(range >> low >> high)) {
    return 0;
  }
  std::vector<int> outside;
  for (int port = 1024; port < 65536; ++port) {
    if (port < low || port > high) {
      outside.push_back(port);
    }
  }
  std::shuffle(outside.begin(), outside.end(), std::mt19937(std::random_device{}()));
  asio::io_context context;
  for (std::size_t i = 0; i < outside.size() && i < 100; ++i) {
    asio::ip::tcp::acceptor probe(context);
    std::error_code failed;
    probe.open(asio::ip::tcp::v6(), failed);
    probe.set_option(asio::socket_base::reuse_address(true), failed);
    probe.bind({asio::ip::address_v6::any(), static_cast<unsigned short>(outside[i])}, failed);
    if (!failed) {
      return static_cast<unsigned short>(outside[i]);
    }
  }
  return 0;
}

// An IPv6 client counts by its /64, and on a board that listens on [::] an
// IPv4 one still counts by its own address, not with every IPv4 client
// under ::ffff:0:0/96.
TEST_F(BoardTest, OnIPv6AnAddressShareIsItsSlash64AndIPv4AddressesStayApart) {
  board.reset();
  if (!testing::has_ipv6_loopback()) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  const unsigned short port = port_outside_ephemeral_range();
  if (port == 0) {
    GTEST_SKIP() << "no port outside the ephemeral range (net.ipv4.ip_local_port_range) is free "
                    "here, and one on [::] from inside it is taken while connections of other "
                    "tests wait in TIME_WAIT";
  }
  board.emplace(folder, std::vector<std::string>{"--listen", "[::]:" + std::to_string(port),
                                                 "--max-connections", "20", "--threads", "1"});
  const Holders six(board->port(), "::1", 4, Holders::Kind::trickling);
  EXPECT_EQ(testing::ask(board->port(), "index", "::1"), busy);
  const Holders four(board->port(), "127.0.0.2", 4, Holders::Kind::trickling);
  EXPECT_EQ(testing::ask(board->port(), "index", "127.0.0.2"), busy);
  EXPECT_THAT(testing::ask(board->port(), "index", "127.0.0.3"), StartsWith("QUORVEL board"));
  EXPECT_THAT(testing::ask(board->port(), "index", "127.0.0.1"), StartsWith("QUORVEL board"));
}

// Posts from `from`, each sent as "post_slow_" and then `tick` (one byte,
// unless told otherwise) every 100 ms, on connections opened once: what
// each was told by the time the board closed it, as the board told it.
class Tricklers {
 public:
  Tricklers(unsigned short port, const std::vector<std::string>& from, int each,
            std::string tick = "x")
      : tick_(std::move(tick)) {
    for (const std::string& address : from) {
      for (int i = 0; i < each; ++i) {
        Trickler& t = tricklers_.emplace_back(socket_from(context_, address));
        t.socket.connect({asio::ip::make_address_v4("127.0.0.1"), port});
        asio::write(t.socket, asio::buffer(std::string_view("post_slow_")));
        t.socket.non_blocking(true);
      }
    }
    thread_ = std::thread([this] { trickle(); });
  }
  Tricklers(const Tricklers&) = delete;
  Tricklers& operator=(const Tricklers&) = delete;
  ~Tricklers() {
    going_ = false;
    thread_.join();
  }

  // How many the board has closed so far, telling them `told`.
  int closed_with(const std::string& told) {
    const std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(tricklers_.begin(), tricklers_.end(), [&](const auto& t) {
      return t.closed && t.reply == told;
    }));
  }
  int closed() {
    const std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(tricklers_.begin(), tricklers_.end(),
                                          [](const auto& t) { return t.closed; }));
  }
  // Waits, for `limit` at most, until `count` have been closed, telling them
  // `told`.
  bool wait_until_closed_with(const std::string& told, int count, std::chrono::seconds limit) {
    const auto end = steady::now() + limit;
    while (closed_with(told) < count && steady::now() < end) {
      std::this_thread::sleep_for(10ms);
    }
    return closed_with(told) >= count;
  }

 private:
  struct Trickler {
    explicit Trickler(asio::ip::tcp::socket opened) : socket(std::move(opened)) {}
    asio::ip::tcp::socket socket;
    std::string reply;
    bool closed = false;
  };

  void trickle() {
    while (going_) {
      {
        const std::lock_guard lock(mutex_);
        for (Trickler& t : tricklers_) {
          std::error_code failed;
          if (!t.closed) {
            t.socket.write_some(asio::buffer(tick_), failed);
          }
          char part[256];
          for (std::size_t n = 1; n > 0 && !t.closed;) {
            n = t.socket.read_some(asio::buffer(part), failed);
            t.reply.append(part, n);
            t.closed = failed && failed != asio::error::would_block;
          }
        }
      }
      std::this_thread::sleep_for(100ms);
    }
  }

  std::string tick_;
  asio::io_context context_;
  std::mutex mutex_;  // guards tricklers_' replies
  std::vector<Trickler> tricklers_;
  std::atomic<bool> going_{true};
  std::thread thread_;
};

// A crowd that trickles its posts, each from under its address's share, is
// put out once the board is more than half full: the connections that have
// had their first second and delivered less than 1 KB a second since, the
// slowest first, until the board is half full, each told that the board is
// busy, so that a client that sends its request is served. Below half full,
// or in their first second, they are let be. Each comes from an address of
// its own, whose one place is never past an even share of the board.
TEST_F(BoardTest, ASlowCrowdIsPutOutWhileTheBoardIsMoreThanHalfFull) {
  board.reset();
  // Room for 20, a share of 4 for each address.
  board.emplace(folder, std::vector<std::string>{"--max-connections", "20", "--threads", "1"});
  const auto addresses = [](int first, int count) {
    std::vector<std::string> listed;
    for (int i = first; i < first + count; ++i) {
      listed.push_back("127.0.0." + std::to_string(i));
    }
    return listed;
  };
  const auto opened = steady::now();
  Tricklers older(board->port(), addresses(2, 8), 1);
  // Past their first second, the behaviour's own bound.
  std::this_thread::sleep_until(opened + 1200ms);
  EXPECT_THAT(ask("index"), StartsWith("QUORVEL board"));
  EXPECT_EQ(older.closed(), 0) << "8 of 20: not half full";

  // Full: 8 past their first second, 12 in it.
  Tricklers newer(board->port(), addresses(10, 12), 1);
  const auto newer_opened = steady::now();
  EXPECT_THAT(ask("index"), StartsWith("QUORVEL board"));
  EXPECT_TRUE(older.wait_until_closed_with(busy, 8, 3s)) << older.closed() << " closed";

  // 12 of 20 once the newer ones have had their first second: two are put
  // out, to half full, when the next client comes, and no more.
  std::this_thread::sleep_until(newer_opened + 1200ms);
  EXPECT_THAT(ask("index"), StartsWith("QUORVEL board"));
  EXPECT_TRUE(newer.wait_until_closed_with(busy, 2, 3s)) << newer.closed() << " closed";
  EXPECT_THAT(ask("index"), StartsWith("QUORVEL board"));
  EXPECT_EQ(newer.closed(), 2);
  std::string log = board->log();
  for (int i = 0; i < 200 && log.find("turned away") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
    log = board->log();
  }
  EXPECT_THAT(log, HasSubstr("turned away"));
}

// While the board is more than half full, the addresses that hold more
// than an even share of it lose their connections first, whatever their
// age or rate, down to that share: a few addresses that fill the board
// with posts sent fast enough never to be slow cannot keep a client out,
// and the addresses that hold a place each keep theirs. The log names who
// was put out most.
TEST_F(BoardTest, AddressesPastAnEvenShareArePutOutFirst) {
  board.reset();
  // Room for 20, a share of 4 for each address.
  board.emplace(folder, std::vector<std::string>{"--max-connections", "20", "--threads", "1"});
  // 3 KB a second each, far from slow, all in their first second.
  const std::string fast(300, 'a');
  Tricklers crowd(board->port(), {"127.0.0.2", "127.0.0.3", "127.0.0.4"}, 4, fast);
  Tricklers others(board->port(),
                   {"127.0.0.5", "127.0.0.6", "127.0.0.7", "127.0.0.8", "127.0.0.9", "127.0.0.10",
                    "127.0.0.11", "127.0.0.12"},
                   1, fast);
  std::this_thread::sleep_for(200ms);
  // 20 of 20 held by 11 addresses: an even share is under 2. The crowd's
  // three addresses are put out to one place each.
  EXPECT_THAT(ask("index"), StartsWith("QUORVEL board"));
  EXPECT_TRUE(crowd.wait_until_closed_with(busy, 9, 3s)) << crowd.closed() << " closed";
  EXPECT_EQ(crowd.closed(), 9);
  EXPECT_EQ(others.closed(), 0);
  const std::string said =
      "put out 9 connections in the last second to make room, most of 127.0.0.2 (3), 127.0.0.3 "
      "(3), 127.0.0.4 (3)";
  EXPECT_THAT(board->log_holding(said), HasSubstr(said));
}

// More than half full with a crowd still in its first second, which has
// yet to show how fast it sends, one connection an address, so that none
// holds more than an even share: a client that comes then is served, and
// none of the crowd is put out for it.
TEST_F(BoardTest, ACrowdInItsFirstSecondIsNotPutOut) {
  board.reset();
  board.emplace(folder, std::vector<std::string>{"--max-connections", "20", "--threads", "1"});
  const auto opened = steady::now();
  std::vector<std::string> addresses;
  for (int i = 2; i < 14; ++i) {
    addresses.push_back("127.0.0." + std::to_string(i));
  }
  Tricklers crowd(board->port(), addresses, 1);
  // 12 of 20, far below 1 KB a second, a fifth of the way into their first
  // second.
  std::this_thread::sleep_until(opened + 200ms);
  EXPECT_THAT(ask("index"), StartsWith("QUORVEL board"));
  ASSERT_LT(steady::now() - opened, 1s) << "too slow a machine to ask within the first second";
  EXPECT_FALSE(crowd.wait_until_closed_with(busy, 1, 1s)) << crowd.closed() << " put out";
  EXPECT_EQ(crowd.closed(), 0);
}

// Under an open-files limit smaller than its caps need, the board lowers
// them to fit, and says so: a crowd of idle connections from many addresses
// is bumped and turned away before the board runs out of descriptors, and
// a client that sends its request is served. With the caps it was given,
// accept() would fail, and every new client would wait unanswered.
TEST_F(BoardTest, TheCapsFitTheOpenFilesLimit) {
  board.reset();
  board::raise_open_files_limit();  // for this side's own connections
  rlimit own{};
  if (getrlimit(RLIMIT_NOFILE, &own) != 0 || own.rlim_cur < 2048) {
    GTEST_SKIP() << "an open-files limit under 2048 here, too low for the crowd";
  }
  const auto limited = [&](const std::string& open_files) {
    return testing::spawn_board({"--listen", "127.0.0.1:0", "--db", (folder / "board.db").string(),
                                 "--threads", "2", "--min-free-space", "0"},
                                folder, {"prlimit", "--nofile=" + open_files, "--"});
  };
  const pid_t refused = limited("140");
  int status = 0;
  for (int i = 0; i < 500 && waitpid(refused, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  if (kill(refused, 0) == 0) {
    kill(refused, SIGKILL);
    FAIL() << "a board with no room for connections started: "
           << testing::read_file(folder / "stderr");
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  EXPECT_THAT(testing::read_file(folder / "stderr"),
              HasSubstr("the open-files limit of 140 leaves no room for connections"));

  // 1024 less 128 for the store, the log and the metrics and 4 for each of
  // two serving and two reader threads: two fifths of the rest.
  const pid_t pid = limited("1024");
  std::string log;
  for (int i = 0; i < 500 && testing::listening_port(log) == 0; ++i) {
    std::this_thread::sleep_for(10ms);
    log = testing::read_file(folder / "stderr");
  }
  const unsigned short port = testing::listening_port(log);
  ASSERT_NE(port, 0) << log;
  EXPECT_THAT(log, HasSubstr("the open-files limit of 1024 leaves room for 352 connections served "
                             "and as many waiting: --max-connections lowered from 4096"));

  // Within each address's share of an eighth, 44: 30 each from 40 addresses.
  asio::io_context context;
  std::vector<asio::ip::tcp::socket> idle;
  for (int address = 2; address < 42; ++address) {
    const std::string from = "127.0.0." + std::to_string(address);
    for (int i = 0; i < 30; ++i) {
      idle.push_back(socket_from(context, from));
      std::error_code failed;
      idle.back().connect({asio::ip::make_address_v4("127.0.0.1"), port}, failed);
    }
  }
  EXPECT_THAT(testing::ask(port, "index"), StartsWith("QUORVEL board"));
  kill(pid, SIGTERM);
  EXPECT_EQ(testing::wait_exit(pid), 0);
  log = testing::read_file(folder / "stderr");
  EXPECT_THAT(log, Not(HasSubstr("accept failed")));
  EXPECT_THAT(log, HasSubstr("turned away"));
}

// At the same limit, a crowd that fills every kind of place at once: the
// served ones with posts whose first 32 KiB came at once, the waiting ones
// with idle connections, and the drains with connections turned away that
// stay open after their reply, while more of them keep coming. The caps
// leave accept() its descriptors, whatever the crowd holds.
TEST_F(BoardTest, EveryPlaceInUseLeavesAcceptItsDescriptors) {
  board.reset();
  board::raise_open_files_limit();
  rlimit own{};
  if (getrlimit(RLIMIT_NOFILE, &own) != 0 || own.rlim_cur < 4096) {
    GTEST_SKIP() << "an open-files limit under 4096 here, too low for the crowd";
  }
  const pid_t pid =
      testing::spawn_board({"--listen", "127.0.0.1:0", "--db", (folder / "board.db").string(),
                            "--threads", "2", "--min-free-space", "0", "--metrics", "127.0.0.1:0"},
                           folder, {"prlimit", "--nofile=1024", "--"});
  // Killed however the test ends short; stopped with SIGTERM at its end.
  struct Killed {
    pid_t pid;
    ~Killed() {
      if (pid != 0) {
        kill(pid, SIGKILL);
        testing::wait_exit(pid);
      }
    }
  } killed{pid};
  std::string log;
  for (int i = 0; i < 500 && testing::metrics_port(log) == 0; ++i) {
    std::this_thread::sleep_for(10ms);
    log = testing::read_file(folder / "stderr");
  }
  const unsigned short port = testing::listening_port(log);
  ASSERT_NE(testing::metrics_port(log), 0) << log;
  // 352 served and as many waiting.
  ASSERT_THAT(log, HasSubstr("leaves room for 352 connections served"));
  const asio::ip::tcp::endpoint board_at{asio::ip::make_address_v4("127.0.0.1"), port};
  asio::io_context context;
  // Posts whose first 32 KiB came at once, each sent a byte every 50 ms
  // after, from the moment it is opened: a post that falls silent has
  // ended, and one that sends less than 1 KB a second since its first
  // would be put out.
  std::vector<asio::ip::tcp::socket> served;
  auto last_bytes = steady::now();
  const auto keep_sending = [&served, &last_bytes] {
    for (asio::ip::tcp::socket& post : served) {
      std::error_code failed;
      post.write_some(asio::buffer(std::string_view("x")), failed);
    }
    last_bytes = steady::now();
  };
  const std::string held = "post_held_" + std::string(std::size_t{32} * 1024, 'x');
  // One place an address, so that no address holds more than an even share
  // of them, which the board would put out as it fills.
  const auto address_of = [](int network, int k) {
    return "127." + std::to_string(network) + "." + std::to_string(k / 250) + "." +
           std::to_string(k % 250 + 1);
  };
  for (int k = 0; k < 352; ++k) {
    served.push_back(socket_from(context, address_of(1, k)));
    std::error_code failed;
    served.back().connect(board_at, failed);
    asio::write(served.back(), asio::buffer(held), failed);
    served.back().non_blocking(true, failed);
    if (steady::now() - last_bytes > 50ms) {
      keep_sending();
    }
  }
  std::atomic<bool> flooding{true};
  std::thread keeper([&] {
    while (flooding) {
      keep_sending();
      std::this_thread::sleep_for(50ms);
    }
  });
  // Whatever ends the test.
  struct Joined {
    std::atomic<bool>& flooding;
    std::thread& keeper;
    ~Joined() {
      flooding = false;
      keeper.join();
    }
  } joined{flooding, keeper};
  ASSERT_EQ(testing::connections_open_once(testing::metrics_port(log), 352), 352);
  std::vector<asio::ip::tcp::socket> waiting;
  for (int k = 0; k < 352; ++k) {
    waiting.push_back(socket_from(context, address_of(2, k)));
    std::error_code failed;
    waiting.back().connect(board_at, failed);
  }
  // An address past its share, whose every connection is told at once that
  // the board is busy and then drained, as it keeps its side open.
  std::atomic<int> told_busy{0};
  std::vector<std::thread> flooders;
  // Several at once, so that a connect that a loaded machine holds up
  // holds up only its own.
  flooders.reserve(8);
  for (int f = 0; f < 8; ++f) {
    flooders.emplace_back([&, f] {
      asio::io_context own;
      std::vector<asio::ip::tcp::socket> ring;
      const std::string from = "127.0.0." + std::to_string(30 + f % 2);
      for (std::size_t opened = 0; flooding; ++opened) {
        asio::ip::tcp::socket peer = socket_from(own, from);
        std::error_code failed;
        peer.connect(board_at, failed);
        asio::write(peer, asio::buffer(std::string_view("index")), failed);
        if (ring.size() < 100) {
          ring.push_back(std::move(peer));
        } else {
          asio::ip::tcp::socket& oldest = ring[opened % ring.size()];
          char reply[64];
          peer.non_blocking(true, failed);
          oldest.non_blocking(true, failed);
          const std::size_t n = oldest.read_some(asio::buffer(reply), failed);
          told_busy += std::string_view(reply, n).starts_with("The board is busy.") ? 1 : 0;
          oldest = std::move(peer);
        }
      }
    });
  }
  // However slowly a loaded machine lets them come.
  for (int i = 0; i < 6000 && told_busy < 2000; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  flooding = false;
  for (std::thread& flooder : flooders) {
    flooder.join();
  }
  EXPECT_GE(told_busy, 2000) << "too few turned away in 60 s to fill the drains";
  kill(pid, SIGTERM);
  EXPECT_EQ(testing::wait_exit(pid), 0);
  killed.pid = 0;
  EXPECT_THAT(testing::read_file(folder / "stderr"), Not(HasSubstr("accept failed")));
}

// Addresses that no loopback can stand for: an IPv6 /64 counts as one
// address, whatever its last 64 bits, and each IPv4 address as its own,
// however it came.
TEST(BoardAddressShare, CountsIPv6By64AndIPv4ByAddress) {
  board::AddressShare share;
  share.limit(1);
  const auto key = [](const char* address) {
    return board::client_address(asio::ip::make_address(address));
  };
  const struct {
    const char* address;
    bool taken;
  } steps[] = {
      {"2001:db8:1:2::1", true},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", false},
      {"2001:db8:1:3::1", true},
      {"10.0.0.1", true},
      {"::ffff:10.0.0.1", false},
      {"::ffff:10.0.0.2", true},
      {"10.0.0.2", false},
      {"::a00:3", true},  // not an IPv4-mapped address: the /64 of ::
      {"::1", false},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(share.take(key(step.address)), step.taken) << step.address;
  }
  share.give_back(key("2001:db8:1:2::1"));
  EXPECT_TRUE(share.take(key("2001:db8:1:2::99"))) << "given back";
  board::AddressShare unbounded;
  for (int i = 0; i < 1000; ++i) {
    EXPECT_TRUE(unbounded.take(key("10.0.0.1"))) << "0 bounds nothing";
  }
}

}  // namespace
}  // namespace quorvel
