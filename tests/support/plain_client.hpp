// The board's clients as scripts, load generators and attackers are: plain
// sockets, each from a source address of its own where it stands for
// another client (127.0.0.2, ::1), and one exchange: connect, send the
// request, read the reply to the board's close.
#pragma once

#include <netinet/in.h>
#include <poll.h>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace quorvel::testing {

// A port on 127.0.0.1 that was free a moment ago: a connect to it is
// refused, and a board may be started on it.
inline unsigned short closed_port() {
  asio::io_context context;
  asio::ip::tcp::acceptor acceptor(context, {asio::ip::make_address_v4("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// Whether a socket may be bound to ::1 here: some containers have no IPv6.
inline bool has_ipv6_loopback() {
  asio::io_context context;
  asio::ip::tcp::acceptor probe(context);
  std::error_code failed;
  probe.open(asio::ip::tcp::v6(), failed);
  if (!failed) {
    probe.bind({asio::ip::address_v6::loopback(), 0}, failed);
  }
  return !failed;
}

// A socket bound to `from`, on a port that connect() chooses: a port chosen
// at bind time could not be shared with connections to other places, and
// loops that connect again and again would run out of them.
inline asio::ip::tcp::socket socket_from(asio::io_context& context, const asio::ip::address& from) {
  asio::ip::tcp::socket socket(context);
  socket.open(from.is_v6() ? asio::ip::tcp::v6() : asio::ip::tcp::v4());
  const int on = 1;
  ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
  socket.bind({from, 0});
  return socket;
}

inline asio::ip::tcp::socket socket_from(asio::io_context& context, std::string_view from) {
  return socket_from(context, asio::ip::make_address(from));
}

// The loopback address of `from`'s family, where a board on a port of its
// own is reached from there.
inline asio::ip::address loopback_for(const asio::ip::address& from) {
  return from.is_v6() ? asio::ip::address(asio::ip::address_v6::loopback())
                      : asio::ip::address(asio::ip::address_v4::loopback());
}

// How long a client waits for the board to read its request, or to close.
// The board closes every connection within its 10 s and its drain; the
// rest is a margin for a loaded machine.
inline constexpr std::chrono::seconds close_bound{30};

// Writes all of `data` to `peer`, for `limit` at most: a board that reads
// none of it, yet keeps the connection open, cannot hold the client for
// ever. Sets `failed` to what cut it short, std::errc::timed_out when the
// limit came first. The socket is left non-blocking.
inline void write_within(asio::ip::tcp::socket& peer, std::string_view data,
                         std::error_code& failed, std::chrono::milliseconds limit = close_bound) {
  const auto until = std::chrono::steady_clock::now() + limit;
  peer.non_blocking(true, failed);
  while (!failed && !data.empty()) {
    const std::size_t wrote = peer.write_some(asio::buffer(data.data(), data.size()), failed);
    data.remove_prefix(wrote);
    if (failed == asio::error::would_block) {
      failed.clear();
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd writable{peer.native_handle(), POLLOUT, 0};
      if (left.count() <= 0 || ::poll(&writable, 1, static_cast<int>(left.count())) == 0) {
        failed = std::make_error_code(std::errc::timed_out);
      }
    }
  }
}

// What `peer` receives until the other side closes, for `limit` at most;
// sets `failed` to what cut it short (std::errc::timed_out when the limit
// came first), and leaves it alone at a clean close. The socket is left
// non-blocking, so that no read can wait past the limit.
inline std::string read_to_end(asio::ip::tcp::socket& peer, std::error_code& failed,
                               std::chrono::milliseconds limit = close_bound) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string reply;
  std::error_code read;
  peer.non_blocking(true, read);
  while (!read) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd readable{peer.native_handle(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) == 0) {
      read = std::make_error_code(std::errc::timed_out);
      break;
    }
    char part[65536];
    reply.append(part, peer.read_some(asio::buffer(part), read));
    if (read == asio::error::would_block) {
      read.clear();
    }
  }
  if (read != asio::error::eof && !failed) {
    failed = read;
  }
  return reply;
}

// The same, for a test that cannot go on without the close: one that has
// not come within close_bound ends the test, saying so.
inline std::string read_to_end(asio::ip::tcp::socket& peer) {
  std::error_code failed;
  std::string reply = read_to_end(peer, failed);
  if (failed == std::errc::timed_out) {
    throw std::runtime_error("the board had not closed the connection after " +
                             std::to_string(close_bound.count()) +
                             " s; it sent: " + reply.substr(0, 200));
  }
  return reply;
}

// How one exchange is made.
struct Asking {
  // The source address, such as 127.0.0.2, standing for another client;
  // without it, the system chooses.
  std::optional<asio::ip::address> from;
  // Ends the sending side after the request, as scripts do, so the board
  // need not wait to see that a post has ended.
  bool half_close = true;
  // How long the connection is left silent before the request.
  std::chrono::milliseconds pause{0};
};

// A request whose sending side is left open after it, as QUORVEL itself
// and HTTP clients send.
inline Asking left_open() {
  Asking how;
  how.half_close = false;
  return how;
}

struct Asked {
  std::string reply;       // all that came before the board's close, or the failure
  std::error_code failed;  // what cut the exchange short; clear when the board closed
};

// Sends `request` to the board at `board` and reads its reply to the close,
// on `context`, which a client that makes one exchange after another keeps.
// A failed connect leaves the reply empty; a failed send still reads
// whatever the board said before it closed.
inline Asked plain_exchange(asio::io_context& context, const asio::ip::tcp::endpoint& board,
                            std::string_view request, const Asking& how = {}) {
  asio::ip::tcp::socket peer =
      how.from ? socket_from(context, *how.from) : asio::ip::tcp::socket(context);
  Asked asked;
  peer.connect(board, asked.failed);
  if (asked.failed) {
    return asked;
  }
  std::this_thread::sleep_for(how.pause);
  write_within(peer, request, asked.failed);
  if (how.half_close && !asked.failed) {
    peer.shutdown(asio::ip::tcp::socket::shutdown_send, asked.failed);
  }
  asked.reply = read_to_end(peer, asked.failed);
  return asked;
}

inline Asked plain_exchange(const asio::ip::tcp::endpoint& board, std::string_view request,
                            const Asking& how = {}) {
  asio::io_context context;
  return plain_exchange(context, board, request, how);
}

// The reply of the board on `port` of the loopback address, reached from
// `from`, to `request` sent `pause` after connecting, half-closed after it.
// Empty when the connection fails.
inline std::string ask(unsigned short port, std::string_view request,
                       std::string_view from = "127.0.0.1",
                       std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
  const Asking how{asio::ip::make_address(from), true, pause};
  return plain_exchange({loopback_for(*how.from), port}, request, how).reply;
}

}  // namespace quorvel::testing
