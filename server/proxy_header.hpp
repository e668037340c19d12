// The header that a proxy such as HAProxy puts before a connection's own
// bytes (the PROXY protocol, version 1 in text or version 2 in binary), to
// tell the board which client it carries. A pure function on bytes, so that
// it can be tested and fuzzed without a socket.
#pragma once

#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace quorvel::board
