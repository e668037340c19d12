// A board behind a proxy that sends the PROXY protocol's header: each
// client is the one that its header names, for the limits and the log; a
// connection without a valid header is closed; and a board that was not
// told to read headers takes none on trust.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "plain_client.hpp"
#include "running_board.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::BoardTest;
using namespace std::string_literals;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string busy = "The board is busy. Try again in a moment.\n";

std::string version1(const std::string& family, const std::string& client, int port) {
  return "PROXY " + family + " " + client + " " + (family == "TCP4" ? "10.0.0.11" : "2001:db8::1") +
         " " + std::to_string(port) + " 1000\r\n";
}

// A version 2 PROXY header for a TCP client at `client` (four or sixteen
// bytes) and `port`, to the board at the same family's address 0 on port
// 1000; or, with no client, a health check's LOCAL one.
std::string version2(const std::string& client = "", int port = 0) {
  std::string header("\r\n\r\n\0\r\nQUIT\n", 12);
  if (client.empty()) {
    return header + std::string("\x20\x00\x00\x00", 4);
  }
  const std::string rest = client + std::string(client.size(), '\0') +
                           static_cast<char>(port >> 8) + static_cast<char>(port & 0xFF) + "\x03" +
                           static_cast<char>(0xE8);
  header += '\x21';
  header += client.size() == 4 ? '\x11' : '\x21';
  header += static_cast<char>(rest.size() >> 8);
  header += static_cast<char>(rest.size() & 0xFF);
  return header + rest;
}

// 2001:db8:0:1::<last>, in sixteen bytes.
std::string ipv6_bytes(char last) {
  return std::string("\x20\x01\x0D\xB8\x00\x00\x00\x01", 8) + std::string(7, '\0') + last;
}

class BoardBehindAProxy : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    board.reset();
  }

  void start(std::vector<std::string> options) {
    options.insert(options.begin(), "--proxy-protocol");
    board.emplace(folder, options);
  }

  // The board's log once a line matches `pattern`, or as it is after two
  // seconds: a connection's line is written once it has closed.
  std::string log_matching(const std::string& pattern) {
    // gtest's own regular expressions, not std::regex, whose automaton GCC
    // 12 reports under the sanitizers.
    const auto line = ContainsRegex(pattern);
    std::string log = board->log();
    for (int i = 0; i < 100 && !::testing::Matches(line)(log); ++i) {
      std::this_thread::sleep_for(20ms);
      log = board->log();
    }
    return log;
  }

  // `bytes` sent as one exchange from 127.0.0.1, the proxy's address here.
  std::string through_proxy(const std::string& bytes) { return testing::ask(board->port(), bytes); }
  // The same from `peer`, such as 127.0.0.2, a proxy of a board that
  // believes it alone.
  std::string from(const std::string& peer, const std::string& bytes) {
    return testing::ask(board->port(), bytes, peer);
  }

  // The log once it holds `wanted` lines that hold `text`, or as it is
  // after five seconds.
  std::string log_counting(const std::string& text, std::size_t wanted) {
    std::string log = board->log();
    for (int i = 0; i < 250 && count(log, text) < wanted; ++i) {
      std::this_thread::sleep_for(20ms);
      log = board->log();
    }
    return log;
  }

  static std::size_t count(const std::string& log, const std::string& text) {
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
      ++n;
    }
    return n;
  }
};

const std::string not_believed = "refused: PROXY header from a peer not in --proxy-from";

// Each header names the client that the log shows; a health check's, or one
// of a client that the proxy cannot name, is the proxy's own connection.
// A connection that does not begin with a whole, valid header is closed
// without a reply.
TEST_F(BoardBehindAProxy, EachHeaderNamesItsClientAndAConnectionWithoutOneIsClosed) {
  start({});
  const struct {
    const char* what;
    std::string bytes;
    std::string reply;   // its start; empty: closed without a reply
    std::string logged;  // a pattern of its line in the log
  } cases[] = {
      {"version 1 over IPv4", version1("TCP4", "198.51.100.22", 35646) + "index", "QUORVEL board",
       "198\\.51\\.100\\.22:35646 index 5 "},
      {"version 1 over IPv6", version1("TCP6", "2001:db8::7", 443) + "post_six_from afar",
       "Stored post", "\\[2001:db8::7\\]:443 post 18 "},
      // The proxy's own address and port.
      {"version 1, UNKNOWN", "PROXY UNKNOWN\r\nunknowable", "Nothing found",
       "127\\.0\\.0\\.1:[0-9]+ search 10 "},
      {"version 2 over IPv4", version2(std::string("\xCB\x00\x71\x07", 4), 51000) + "six",
       "Posts named \"six\"", "203\\.0\\.113\\.7:51000 search 3 "},
      {"version 2 over IPv6", version2(ipv6_bytes('\x05'), 443) + "index", "QUORVEL board",
       "\\[2001:db8:0:1::5\\]:443 index 5 "},
      {"no header", "index", "",
       "127\\.0\\.0\\.1:[0-9]+ - 5 0 closed: no PROXY header: no PROXY header"},
      {"a header cut short", version2(ipv6_bytes('\x05'), 443).substr(0, 30), "",
       " - 30 0 closed: no PROXY header: closed before a whole header"},
      {"a wrong signature", std::string("\r\n\r\n\0\r\nQUIT\r", 12) + version2().substr(12), "",
       " - 16 0 closed: no PROXY header: no PROXY header"},
      {"a port past 65535", version1("TCP4", "198.51.100.22", 65536) + "index", "",
       " closed: no PROXY header: a malformed address or port"},
      // The system's parser would stop at the NUL, and take 1.2.3.4.
      {"a NUL after an address", "PROXY TCP4 1.2.3.4\0garbage 10.0.0.11 1 1000\r\nindex"s, "",
       " closed: no PROXY header: a NUL within the line"},
      {"an extension that runs past the header",
       version2(std::string("\xCB\x00\x71\x07", 4), 51000).replace(15, 1, "\x10") +
           std::string("\x04\x00\x05x", 4) + "index",
       "", " closed: no PROXY header: an extension that runs past the header"},
  };
  for (const auto& c : cases) {
    const std::string reply = through_proxy(c.bytes);
    if (c.reply.empty()) {
      EXPECT_EQ(reply, "") << c.what;
    } else {
      EXPECT_THAT(reply, StartsWith(c.reply)) << c.what;
    }
    EXPECT_THAT(log_matching(c.logged), ContainsRegex(c.logged)) << c.what;
  }
  EXPECT_THAT(through_proxy(version1("TCP4", "198.51.100.22", 1) + "afar"),
              HasSubstr("six: from afar"))
      << "the post of the client over IPv6 was stored";
  // A search that fills the first read after its header is read to its end.
  through_proxy(version1("TCP4", "198.51.100.23", 1) + std::string(5000, 'q'));
  const std::string long_search = "198\\.51\\.100\\.23:1 search 5000 ";
  EXPECT_THAT(log_matching(long_search), ContainsRegex(long_search));
}

// A proxy's health check, which HAProxy sends with version 2's LOCAL every
// second or so, is answered as any request, and counted as a check: a line
// in the log and a request in the metrics each time would bury the clients'.
// A check asks for the index, or for nothing; a LOCAL connection that posts
// or searches is the proxy's own request, logged, counted and limited as
// one from the proxy's address.
TEST_F(BoardBehindAProxy, AHealthCheckIsAnsweredButNeitherLoggedNorCountedAsARequest) {
  start({"--metrics", "127.0.0.1:0", "--post-limit", "6"});
  const unsigned short metrics = testing::metrics_port(board->log());
  for (int i = 0; i < 3; ++i) {
    EXPECT_THAT(through_proxy(version2() + "index"), StartsWith("QUORVEL board"));
  }
  through_proxy(version2());  // a check that connects, and closes
  EXPECT_THAT(through_proxy(version2() + "post_local_from the proxy"), StartsWith("Stored post"));
  EXPECT_THAT(through_proxy(version2() + "post_local_again"),
              StartsWith("Not stored: this address has posted too often"))
      << "the proxy's own address has a post limit too";
  EXPECT_THAT(through_proxy(version2() + "local"), HasSubstr("local: from the proxy"));
  // A client's request after them: once its line is in the log, theirs
  // would be too.
  through_proxy(version1("TCP4", "198.51.100.24", 1) + "index");
  const std::string client = "198\\.51\\.100\\.24:1 index 5 ";
  const std::string log = log_matching(client);
  EXPECT_THAT(log, ContainsRegex(client));
  EXPECT_THAT(log, Not(ContainsRegex("127\\.0\\.0\\.1:[0-9]+ index 5 ")));
  EXPECT_THAT(log, Not(ContainsRegex("127\\.0\\.0\\.1:[0-9]+ search 0 ")));
  // Each connection's line is written on its own thread: in any order.
  for (const char* line : {"127\\.0\\.0\\.1:[0-9]+ post 25 [0-9]+ ok",
                           "127\\.0\\.0\\.1:[0-9]+ post 16 [0-9]+ refused: post limit",
                           "127\\.0\\.0\\.1:[0-9]+ search 5 [0-9]+ ok"}) {
    EXPECT_THAT(log_matching(line), ContainsRegex(line));
  }
  auto samples = testing::scrape(metrics);
  for (int i = 0; i < 100 && samples["quorvel_board_health_checks_total"] < 4; ++i) {
    std::this_thread::sleep_for(20ms);
    samples = testing::scrape(metrics);
  }
  EXPECT_EQ(samples["quorvel_board_health_checks_total"], 4);
  EXPECT_EQ(samples[R"(quorvel_board_requests_total{kind="index",outcome="ok"})"], 1);
  EXPECT_EQ(samples[R"(quorvel_board_requests_total{kind="post",outcome="ok"})"], 1);
  EXPECT_EQ(samples[R"(quorvel_board_requests_total{kind="post",outcome="refused"})"], 1);
  EXPECT_EQ(samples[R"(quorvel_board_requests_total{kind="search",outcome="ok"})"], 1);
}

// Only the peers of --proxy-from may name a client: a header from any
// other, whatever it says, closes its connection unanswered, with a line
// that names the peer itself and a count of its own. A peer that sends no
// header is closed as before.
TEST_F(BoardBehindAProxy, AHeaderFromAPeerThatIsNotBelievedIsRefused) {
  start({"--proxy-from", "127.0.0.2/32", "--metrics", "127.0.0.1:0"});
  const unsigned short metrics = testing::metrics_port(board->log());
  const std::string alice = version1("TCP4", "198.51.100.22", 35646);
  EXPECT_THAT(from("127.0.0.2", alice + "post_alice_through the proxy"), StartsWith("Stored post"));
  EXPECT_THAT(from("127.0.0.2", version2() + "index"), StartsWith("QUORVEL board"))
      << "the proxy's health check";
  const std::string spoofed[] = {
      version1("TCP4", "198.51.100.22", 1) + "post_alice_spoofed",
      version1("TCP6", "2001:db8::7", 1) + "post_mallory_from afar",
      version2(std::string("\xCB\x00\x71\x07", 4), 1) + "post_mallory_from afar",
      version2() + "post_mallory_as the proxy",
      version2() + "index",
      "PROXY UNKNOWN\r\npost_mallory_as the proxy",
  };
  for (const std::string& bytes : spoofed) {
    EXPECT_EQ(from("127.0.0.1", bytes), "") << bytes;
  }
  EXPECT_EQ(from("127.0.0.1", "post_mallory_without a header"), "");
  // Each connection's line is written on its own thread: in any order.
  log_counting(not_believed, std::size(spoofed));
  const std::string no_header = "127\\.0\\.0\\.1:[0-9]+ - [0-9]+ 0 closed: no PROXY header";
  const std::string log = log_matching(no_header);
  EXPECT_EQ(count(log, not_believed), std::size(spoofed)) << log;
  EXPECT_THAT(log,
              ContainsRegex("127\\.0\\.0\\.1:[0-9]+ - [0-9]+ 0 " + not_believed + " [0-9.]+ms"));
  EXPECT_THAT(log, ContainsRegex(no_header));
  EXPECT_THAT(log, Not(HasSubstr("198.51.100.22:1 ")));
  EXPECT_THAT(log, Not(HasSubstr("2001:db8::7")));
  EXPECT_THAT(log, Not(HasSubstr("203.0.113.7")));
  const std::string found = from("127.0.0.2", alice + "alice");
  EXPECT_THAT(found, HasSubstr("alice: through the proxy"));
  EXPECT_THAT(found, Not(HasSubstr("spoofed")));
  EXPECT_THAT(from("127.0.0.2", alice + "mallory"), Not(HasSubstr("mallory:")));
  auto samples = testing::scrape(metrics);
  EXPECT_EQ(samples[R"(quorvel_board_refused_total{reason="proxy_peer"})"], std::size(spoofed));
  EXPECT_EQ(samples["quorvel_board_health_checks_total"], 1) << "a LOCAL from another peer";
  EXPECT_EQ(samples[R"(quorvel_board_requests_total{kind="post",outcome="ok"})"], 1);
}

// A board that listens on [::] sees an IPv4 peer as ::ffff:a.b.c.d: it is
// believed, or not, by its IPv4 address, as --proxy-from names it.
TEST_F(BoardBehindAProxy, AnIPv4ProxyIsBelievedOnABoardThatListensOnIPv6) {
  if (!testing::has_ipv6_loopback()) {
    GTEST_SKIP() << "no IPv6 on this machine";
  }
  start({"--listen", "[::]:0", "--proxy-from", "127.0.0.2"});
  const std::string header = version1("TCP4", "198.51.100.22", 1000);
  EXPECT_THAT(from("127.0.0.2", header + "index"), StartsWith("QUORVEL board"));
  EXPECT_EQ(from("127.0.0.1", header + "index"), "");
  EXPECT_EQ(from("::1", header + "index"), "");
  EXPECT_THAT(log_matching("198\\.51\\.100\\.22:1000 index 5 "),
              HasSubstr("198.51.100.22:1000 index 5 "));
  const std::string log = log_counting(not_believed, 2);
  EXPECT_THAT(log, HasSubstr("[::ffff:127.0.0.1]:"));
  EXPECT_EQ(count(log, not_believed), 2U) << log;
}

// A client that reaches the board past the proxy, and names in its
// headers the address of another who comes through the proxy, takes
// nothing of that address's: not its posts a minute, not its share of
// the connections.
TEST_F(BoardBehindAProxy, ASpoofingFloodChangesNothingForTheAddressesItNames) {
  // A burst of one post, and a share of 4 connections, each address.
  start({"--proxy-from", "127.0.0.2", "--post-limit", "6", "--max-connections", "32", "--threads",
         "1"});
  const std::string alice = version1("TCP4", "198.51.100.22", 1000);
  asio::io_context context;
  std::vector<asio::ip::tcp::socket> held;
  for (int i = 0; i < 20; ++i) {
    asio::ip::tcp::socket& socket =
        held.emplace_back(testing::socket_from(context, std::string_view("127.0.0.1")));
    socket.connect({asio::ip::make_address_v4("127.0.0.1"), board->port()});
    asio::write(socket, asio::buffer(alice));
  }
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(from("127.0.0.1", alice + "post_alice_spoofed " + std::to_string(i)), "");
  }
  const std::string log = log_counting(not_believed, 30);
  EXPECT_EQ(count(log, not_believed), 30U) << log;
  for (auto& socket : held) {
    std::error_code failed;
    EXPECT_EQ(testing::read_to_end(socket, failed), "") << "closed, not held";
  }
  EXPECT_THAT(from("127.0.0.2", alice + "post_alice_her own"), StartsWith("Stored post"));
  for (int i = 0; i < 8; ++i) {
    EXPECT_THAT(from("127.0.0.2", alice + "index"), StartsWith("QUORVEL board")) << i;
  }
  EXPECT_THAT(from("127.0.0.2", alice + "alice"), Not(HasSubstr("spoofed")));
}

// The peers believed change on reload, for the next connection on, and
// go back to the board's own machine when the option goes.
TEST_F(BoardBehindAProxy, TheProxiesBelievedChangeOnReload) {
  const std::filesystem::path options = folder / "options";
  const auto write_options = [&options](const std::string& line) {
    std::ofstream(options) << "QUORVEL_BOARD_OPTIONS=\"" << line << "\"\n";
  };
  write_options("--proxy-from 127.0.0.2");
  start({"--options-file", options.string()});
  const std::string header = version1("TCP4", "198.51.100.22", 1000);
  EXPECT_THAT(from("127.0.0.2", header + "index"), StartsWith("QUORVEL board"));
  EXPECT_EQ(from("127.0.0.1", header + "index"), "");
  const struct {
    std::string line;
    std::string said;
    bool first_believed;   // 127.0.0.1
    bool second_believed;  // 127.0.0.2
  } reloads[] = {
      {"--proxy-from 127.0.0.1/32,::1",
       "reload: --proxy-from 127.0.0.1/32,::1/128, was 127.0.0.2/32: in force now", true, false},
      {"", "reload: --proxy-from 127.0.0.0/8,::1/128, was 127.0.0.1/32,::1/128: in force now", true,
       true},
      {"--proxy-from 10.0.0.0/8", "reload: --proxy-from 10.0.0.0/8, was 127.0.0.0/8,::1/128", false,
       false},
  };
  for (const auto& c : reloads) {
    write_options(c.line);
    ASSERT_EQ(kill(board->pid(), SIGHUP), 0);
    EXPECT_THAT(board->log_holding(c.said), HasSubstr(c.said));
    EXPECT_EQ(from("127.0.0.1", header + "index").empty(), !c.first_believed) << c.line;
    EXPECT_EQ(from("127.0.0.2", header + "index").empty(), !c.second_believed) << c.line;
  }
}

// A board that reads no headers puts no list of proxies in force on
// reload: both wait for the restart that turns the headers on.
TEST_F(BoardTest, ProxiesNamedOnReloadWaitForTheProxyProtocol) {
  const std::filesystem::path options = folder / "options";
  std::ofstream(options) << "QUORVEL_BOARD_OPTIONS=\"\"\n";
  board.reset();
  board.emplace(folder, std::vector<std::string>{"--options-file", options.string()});
  std::ofstream(options) << "QUORVEL_BOARD_OPTIONS=\"--proxy-protocol --proxy-from 127.0.0.2\"\n";
  ASSERT_EQ(kill(board->pid(), SIGHUP), 0);
  const std::string said =
      "reload: --proxy-from 127.0.0.2/32, was 127.0.0.0/8,::1/128: needs a restart";
  EXPECT_THAT(board->log_holding(said), HasSubstr(said));
  EXPECT_THAT(board->log(), HasSubstr("reload: --proxy-protocol on, was off: needs a restart"));
  EXPECT_THAT(ask("index"), StartsWith("QUORVEL board")) << "still read without a header";
}

// A board that other machines reach, behind --proxy-protocol without
// --proxy-from, says at start which peers it believes: a proxy elsewhere
// would otherwise see every connection closed.
TEST_F(BoardBehindAProxy, ABoardOpenToOtherMachinesSaysWhichProxiesItBelieves) {
  const std::string said =
      "--proxy-protocol without --proxy-from believes the PROXY headers of peers on this machine "
      "alone (127.0.0.0/8,::1/128)";
  const struct {
    std::vector<std::string> options;
    bool says;
  } cases[] = {
      {{"--listen", "0.0.0.0:0"}, true},
      {{"--listen", "0.0.0.0:0", "--proxy-from", "192.0.2.20"}, false},
      {{}, false},  // on 127.0.0.1
  };
  for (const auto& c : cases) {
    start(c.options);
    EXPECT_EQ(board->log().find(said) != std::string::npos, c.says) << board->log();
    EXPECT_THAT(from("127.0.0.1", version1("TCP4", "198.51.100.22", 1) + "index").empty(),
                c.options.size() == 4)
        << "believed at 127.0.0.1 unless --proxy-from leaves it out";
    board.reset();
  }
}

// A header that comes in pieces, or after a pause, is waited for; one that
// has not come within the connection's first-byte limit is not, and the
// connection is closed.
TEST_F(BoardBehindAProxy, AHeaderIsWaitedForInPiecesWithinTheFirstByteLimit) {
  start({});
  const std::string header = version1("TCP6", "2001:db8::7", 443);
  asio::io_context context;
  asio::ip::tcp::socket peer(context);
  peer.connect({asio::ip::make_address_v4("127.0.0.1"), board->port()});
  for (const std::string& piece : {header.substr(0, 9), header.substr(9, 20), header.substr(29)}) {
    asio::write(peer, asio::buffer(piece));
    std::this_thread::sleep_for(100ms);
  }
  asio::write(peer, asio::buffer(std::string_view("index")));
  peer.shutdown(asio::ip::tcp::socket::shutdown_send);
  EXPECT_THAT(testing::read_to_end(peer), StartsWith("QUORVEL board"));

  std::error_code failed;
  asio::ip::tcp::socket quiet(context);
  quiet.connect({asio::ip::make_address_v4("127.0.0.1"), board->port()});
  const auto opened = std::chrono::steady_clock::now();
  EXPECT_EQ(testing::read_to_end(quiet, failed), "");
  EXPECT_LT(std::chrono::steady_clock::now() - opened, 3s) << "closed at its first-byte limit";
  const std::string said = "closed: no PROXY header: Connection timed out before any header";
  EXPECT_THAT(log_matching(said), HasSubstr(said));
}

// The post limit and the share of connections are each client's, by the
// address that its header names, while every client comes from the
// proxy's one address.
TEST_F(BoardBehindAProxy, EachClientThatAHeaderNamesHasItsOwnLimits) {
  // A burst of one post; a share of 4 connections.
  start({"--post-limit", "6", "--max-connections", "32", "--threads", "1"});
  const std::string first = version1("TCP4", "198.51.100.22", 1000);
  const std::string second = version2(std::string("\xCB\x00\x71\x07", 4), 1000);
  const std::string other_64 = version2(ipv6_bytes('\x05'), 1000);
  const std::string same_64 = version1("TCP6", "2001:db8:0:1:ffff::9", 1000);
  EXPECT_THAT(through_proxy(first + "post_one_first"), StartsWith("Stored post"));
  EXPECT_THAT(through_proxy(first + "post_one_again"), StartsWith("Not stored: this address"));
  EXPECT_THAT(through_proxy(second + "post_two_first"), StartsWith("Stored post"));
  EXPECT_THAT(through_proxy(other_64 + "post_three_first"), StartsWith("Stored post"));
  EXPECT_THAT(through_proxy(same_64 + "post_three_again"), StartsWith("Not stored: this address"))
      << "the same /64";

  // Held open after their headers, as idle clients are.
  asio::io_context context;
  std::vector<asio::ip::tcp::socket> held;
  for (int i = 0; i < 4; ++i) {
    asio::ip::tcp::socket& socket = held.emplace_back(context);
    socket.connect({asio::ip::make_address_v4("127.0.0.1"), board->port()});
    asio::write(socket, asio::buffer(first));
  }
  // Each header is read as it comes, which may be after the next
  // connection's: until then, the held ones are not all counted yet.
  std::string past_share = through_proxy(first + "index");
  for (int i = 0; i < 50 && past_share != busy; ++i) {
    std::this_thread::sleep_for(20ms);
    past_share = through_proxy(first + "index");
  }
  EXPECT_EQ(past_share, busy) << "past the share of its address";
  EXPECT_THAT(through_proxy(second + "index"), StartsWith("QUORVEL board"));
}

// A board not told to read headers reads none: a client's made-up header
// would pass it for any address. A whole one is refused, and says why, so
// that a proxy set to send them is seen at once; text that only looks like
// the start of one is a search as any other.
TEST_F(BoardTest, ABoardWithoutTheProxyProtocolRefusesAHeader) {
  const std::string refusal =
      "Not served: this board reads no PROXY protocol header. Start it with --proxy-protocol "
      "behind a proxy that sends one.\n";
  for (const std::string& header : {version1("TCP4", "198.51.100.22", 35646),
                                    version2(std::string("\xCB\x00\x71\x07", 4), 1), version2()}) {
    EXPECT_EQ(ask_half_closed(header + "index"), refusal);
    EXPECT_EQ(ask_half_closed(header + "post_spoofed_from another address"), refusal);
  }
  EXPECT_THAT(ask("spoofed"), HasSubstr("Nothing found"));
  EXPECT_THAT(ask("PROXY TCP4 198.51.100.22"), HasSubstr("Nothing found"));
  EXPECT_THAT(board->log(), Not(HasSubstr("198.51.100.22:35646")));
}

}  // namespace
}  // namespace quorvel
