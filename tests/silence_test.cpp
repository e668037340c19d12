// When a peer that keeps its connection open has finished sending, judged on
// real loopback connections: what the kernel reports of the segments that
// came, and the board's reply to a search that was never half-closed.
#include "wire/silence.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "plain_client.hpp"
#include "running_board.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::BoardTest;
using ::testing::HasSubstr;

// A connection on the loopback address, both of its ends.
struct Connection {
  asio::io_context context;
  asio::ip::tcp::socket sender{context};
  asio::ip::tcp::socket receiver{context};

  Connection() {
    asio::ip::tcp::acceptor acceptor(context, {asio::ip::make_address_v4("127.0.0.1"), 0});
    sender.connect(acceptor.local_endpoint());
    acceptor.accept(receiver);
  }

  // Sends `bytes` in one write and reads them on the other end, once they
  // have all come; returns how many were read.
  std::size_t send_and_receive(std::size_t bytes) {
    asio::write(sender, asio::buffer(std::string(bytes, 'q')));
    const int fd = receiver.native_handle();
    int waiting = 0;
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (::ioctl(fd, FIONREAD, &waiting) == 0 && static_cast<std::size_t>(waiting) < bytes) {
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "only " << waiting << " of " << bytes << " bytes came within 5 s";
        break;
      }
      pollfd readable{fd, POLLIN, 0};
      ::poll(&readable, 1, 10);
    }
    std::string into(bytes, '\0');
    return receiver.read_some(asio::buffer(into));
  }
};

// The payload of a full segment from a fresh loopback connection's sender:
// the kernel's estimate once one has come, with a part-filled one after it.
// Later segments may be larger, once the window has grown.
std::size_t full_segment() {
  Connection probe;
  probe.send_and_receive(50000);
  tcp_info info{};
  socklen_t size = sizeof info;
  ::getsockopt(probe.receiver.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size);
  return info.tcpi_rcv_mss;
}

TEST(SegmentEnds, ATextInOnePartFilledSegmentHasAllCome) {
  const std::size_t full = full_segment();
  ASSERT_GT(full, 20000U) << "loopback's segments are larger than this test's texts";
  struct Case {
    std::string what;
    std::size_t bytes;
    bool may_go_on;
  };
  const std::vector<Case> cases = {
      {"less than IPv4's smallest segment", 300, false},
      {"IPv4's smallest segment, the kernel's first estimate", 536, false},
      {"a search of a paragraph", 1000, false},
      {"a long search", 3000, false},
      {"a segment well short of a full one", 20000, false},
      {"one full segment, which may be the first of several", full, true},
      {"two full segments", 2 * full, true},
      {"a full segment and a part-filled one", full + 3000, false},
  };
  for (const Case& c : cases) {
    Connection connection;
    const std::size_t got = connection.send_and_receive(c.bytes);
    ASSERT_EQ(got, c.bytes) << c.what;
    EXPECT_EQ(may_end_on_a_full_segment(connection.receiver.native_handle(), got), c.may_go_on)
        << c.what << ": " << c.bytes << " bytes";
  }
}

// The board answers a search left open as soon as it has come whole, as it
// does one whose sender half-closes: the silence it would otherwise wait out
// is the behaviour ruled out here, so it is the bound.
TEST_F(BoardTest, SearchLeftOpenInOneSegmentIsAnsweredWithoutWaitingForSilence) {
  ASSERT_THAT(ask_half_closed("post_long_" + std::string(3000, 'w')), HasSubstr("Stored post"));
  for (const std::size_t bytes : {536, 1000, 3000}) {
    asio::io_context context;
    asio::ip::tcp::socket peer(context);
    peer.connect({asio::ip::make_address_v4("127.0.0.1"), board->port()});
    const auto silence = retransmission_silence(peer.native_handle());
    const auto sent = std::chrono::steady_clock::now();
    asio::write(peer, asio::buffer(std::string(bytes, 'w')));
    EXPECT_THAT(testing::read_to_end(peer), HasSubstr("Posts that mention")) << bytes;
    EXPECT_LT(std::chrono::steady_clock::now() - sent, silence)
        << bytes << " bytes waited out a silence of " << silence.count() << " us";
  }
}

}  // namespace
}  // namespace quorvel
