// A board run where anyone may connect: the limits on what one client
// address may do, the floor of free disk space, the removal of posts, and
// the metrics.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "running_board.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::BoardTest;
using ::testing::HasSubstr;
using ::testing::StartsWith;

bool has_ipv6_loopback() {
  asio::io_context context;
  asio::ip::tcp::acceptor probe(context);
  std::error_code ec;
  probe.open(asio::ip::tcp::v6(), ec);
  if (!ec) {
    probe.bind({asio::ip::address_v6::loopback(), 0}, ec);
  }
  return !ec;
}

// The seconds in "Try again in N seconds.", or -1.
int seconds_to_wait(const std::string& reply) {
  std::smatch found;
  return std::regex_search(reply, found, std::regex("Try again in ([0-9]+) seconds?\\."))
             ? std::stoi(found[1])
             : -1;
}

// At 30 posts a minute, an address may post 5 at once, then one every two
// seconds; the other addresses are not slowed. On [::], the IPv4 clients
// come as IPv6 addresses that share their /64, and are still told apart.
TEST_F(BoardTest, PostsPastTheLimitOfOneAddressAreRefusedUntilItsTime) {
  for (const char* listen : {"127.0.0.1:0", "[::]:0"}) {
    SCOPED_TRACE(listen);
    if (std::string(listen) == "[::]:0" && !has_ipv6_loopback()) {
      continue;
    }
    board.reset();
    std::filesystem::remove(folder / "board.db");
    board.emplace(folder, std::vector<std::string>{"--listen", listen, "--post-limit", "30"});
    for (int i = 0; i < 5; ++i) {
      EXPECT_THAT(ask_half_closed("post_burst" + std::to_string(i) + "_hello", "127.0.0.2"),
                  StartsWith("Stored post"));
    }
    const std::string refused = ask_half_closed("post_toomany_hello", "127.0.0.2");
    EXPECT_THAT(refused, StartsWith("Not stored: "));
    const int wait = seconds_to_wait(refused);
    EXPECT_GE(wait, 1) << refused;
    EXPECT_LE(wait, 2) << refused;
    EXPECT_THAT(ask_half_closed("toomany"), HasSubstr("Nothing found"));
    EXPECT_THAT(board->log(), HasSubstr("refused: post limit"));

    for (const char* other : {"127.0.0.3", "127.0.0.4"}) {
      for (int i = 0; i < 5; ++i) {
        EXPECT_THAT(ask_half_closed("post_other_hello", other), StartsWith("Stored post")) << other;
      }
    }
    std::this_thread::sleep_for(std::chrono::seconds(wait));
    EXPECT_THAT(ask_half_closed("post_later_hello", "127.0.0.2"), StartsWith("Stored post"));
    EXPECT_THAT(ask("index"), HasSubstr("17 posts on the board"));
  }
}

}  // namespace
}  // namespace quorvel
