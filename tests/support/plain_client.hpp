// The board's clients as scripts, load generators and attackers are: plain
// sockets, each from a source address of its own where it stands for
// another client (127.0.0.2, ::1), and one exchange: connect, send the
// request, read the reply to the board's close.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace quorvel::testing {

// A port on 127.0.0.1 that was free a moment ago: a connect to it is
// refused, and a board may be started on it.
unsigned short closed_port();

// Whether a socket may be bound to ::1 here: some containers have no IPv6.
bool has_ipv6_loopback();

// A socket bound to `from`, on a port that connect() chooses: a port chosen
// at bind time could not be shared with connections to other places, and
// loops that connect again and again would run out of them.
asio::ip::tcp::socket socket_from(asio::io_context& context, const asio::ip::address& from);

asio::ip::tcp::socket socket_from(asio::io_context& context, std::string_view from);

// The loopback address of `from`'s family, where a board on a port of its
// own is reached from there.
asio::ip::address loopback_for(const asio::ip::address& from);

// How long a client waits for the board to read its request, or to close.
// The board closes every connection within its 10 s and its drain; the
// rest is a margin for a loaded machine.
inline constexpr std::chrono::seconds close_bound{30};

// Writes all of `data` to `peer`, for `limit` at most: a board that reads
// none of it, yet keeps the connection open, cannot hold the client for
// ever. Sets `failed` to what cut it short, std::errc::timed_out when the
// limit came first. The socket is left non-blocking.
void write_within(asio::ip::tcp::socket& peer, std::string_view data, std::error_code& failed,
                  std::chrono::milliseconds limit = close_bound);

// What `peer` receives until the other side closes, for `limit` at most;
// sets `failed` to what cut it short (std::errc::timed_out when the limit
// came first), and leaves it alone at a clean close. The socket is left
// non-blocking, so that no read can wait past the limit.
std::string read_to_end(asio::ip::tcp::socket& peer, std::error_code& failed,
                        std::chrono::milliseconds limit = close_bound);

// The same, for a test that cannot go on without the close: one that has
// not come within close_bound ends the test, saying so.
std::string read_to_end(asio::ip::tcp::socket& peer);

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
Asking left_open();

struct Asked {
  std::string reply;       // all that came before the board's close, or the failure
  std::error_code failed;  // what cut the exchange short; clear when the board closed
};

// Sends `request` to the board at `board` and reads its reply to the close,
// on `context`, which a client that makes one exchange after another keeps.
// A failed connect leaves the reply empty; a failed send still reads
// whatever the board said before it closed.
Asked plain_exchange(asio::io_context& context, const asio::ip::tcp::endpoint& board,
                     std::string_view request, const Asking& how = {});

Asked plain_exchange(const asio::ip::tcp::endpoint& board, std::string_view request,
                     const Asking& how = {});

// The reply of the board on `port` of the loopback address, reached from
// `from`, to `request` sent `pause` after connecting, half-closed after it.
// Empty when the connection fails.
std::string ask(unsigned short port, std::string_view request, std::string_view from = "127.0.0.1",
                std::chrono::milliseconds pause = std::chrono::milliseconds(0));

// Asks `port` for `request` every 20 ms until the reply holds `wanted`, for
// `limit` at most; the last reply.
std::string ask_until(unsigned short port, std::string_view request, std::string_view wanted,
                      std::chrono::milliseconds limit);

}  // namespace quorvel::testing
