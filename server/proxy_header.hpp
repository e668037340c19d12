// The header that a proxy such as HAProxy puts before a connection's own
// bytes (the PROXY protocol, version 1 in text or version 2 in binary), to
// tell the board which client it carries, and the peers whose headers the
// board believes. Pure functions on bytes and addresses, so that they can
// be tested and fuzzed without a socket.
#pragma once

#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::board {

// The longest header taken: a version 1 line is at most 107 bytes, and a
// version 2 header that the board reads in one first read, with room for
// the extensions (TLVs) that a proxy may add, which the board skips.
inline constexpr std::size_t longest_proxy_header = 4096;

struct ProxyHeader {
  enum class Kind {
    incomplete,  // the bytes so far may begin a header: more are needed
    invalid,     // they cannot: a connection that begins so is no proxy's
    complete,    // a whole header of `length` bytes
  };
  Kind kind = Kind::incomplete;
  std::size_t length = 0;
  // The client's address and port, when the header names one. A health
  // check's (version 2's LOCAL) or a connection of a family the proxy
  // cannot name (UNKNOWN, AF_UNSPEC, AF_UNIX) names none: it is the proxy's
  // own, and counts as the address it comes from.
  std::optional<asio::ip::tcp::endpoint> client;
  std::string why;  // what is wrong, when invalid, for the log
  // Version 2's LOCAL: a connection that the proxy made on its own, which
  // HAProxy does for its health checks, and no client's.
  bool health_check = false;
};

// What `bytes`, the first of a connection, begin with.
ProxyHeader read_proxy_header(std::string_view bytes);

// A network of peers, as in 10.0.0.0/8: the addresses whose first `prefix`
// bits are those of `first`.
struct Network {
  asio::ip::address first;  // with every bit past the prefix 0
  unsigned prefix = 0;      // up to 32 for IPv4, 128 for IPv6
  bool operator==(const Network&) const = default;
};

// Where a header is believed when no list is given: the board's own
// machine, 127.0.0.0/8 and ::1/128.
std::vector<Network> loopback_networks();

// The networks of `list`, "CIDR[,CIDR...]", each an IPv4 or IPv6 address
// with or without a /prefix (without, it is that address alone); or
// nothing when any part is not one. A host name is none: the board
// resolves no name it is to believe. An address with bits set past its
// prefix (10.0.0.5/8) is none either, since it may mean the address alone
// or the whole network, and taking the wrong one believes too many.
std::optional<std::vector<Network>> parse_networks(std::string_view list);

// `networks` as parse_networks() takes them: "10.0.0.0/8,::1/128".
std::string describe(const std::vector<Network>& networks);

// Whether `peer` is in one of `networks`. An IPv4 peer of a board that
// listens on [::] comes as ::ffff:a.b.c.d, and is in the IPv4 ones.
bool in_networks(const std::vector<Network>& networks, const asio::ip::address& peer);

}  // namespace quorvel::board
