// Sockets that connect from a source address of their own, such as
// 127.0.0.2 or ::1, each standing for another client of the board.
#pragma once

#include <netinet/in.h>

#include <asio/ip/tcp.hpp>
#include <string_view>

namespace quorvel::testing {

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

}  // namespace quorvel::testing
