// Who a client is, for the limits that each client has: an IPv4 address, or
// the /64 of an IPv6 one, which one client commonly holds whole.
#pragma once

#include <asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvel::board {

struct ClientAddress {
  std::uint64_t bits = 0;   // the IPv4 address, or the IPv6 /64
  std::uint8_t family = 0;  // 4 or 6; 0 stands for none
  bool operator==(const ClientAddress&) const = default;
};

// The client that `from` stands for. A board that listens on [::] sees IPv4
// clients as ::ffff:a.b.c.d, whose /64 all of them share: they are told
// apart by their IPv4 address.
ClientAddress client_address(const asio::ip::address& from);

// `address` as the log shows it: 198.51.100.7, or 2001:db8:0:1::/64.
std::string describe(const ClientAddress& address);

// Mixed with a seed of the board's own, so that no client can pick
// addresses that fall into one bucket.
struct ClientAddressHash {
  std::uint64_t seed = 0;
  std::size_t operator()(const ClientAddress& address) const;
};

}  // namespace quorvel::board
