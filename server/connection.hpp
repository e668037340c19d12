// One connection's life on the board: accepted; behind a proxy, its header
// read, which names the client; turned away at once when the client's
// address holds its share; its first bytes waited for without a slot;
// its request read once it has a slot, or turned away at the cap; answered;
// closed.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <memory>
#include <vector>

#include "address_share.hpp"
#include "proxy_header.hpp"

namespace quorvel::board {

// The connections of every thread together. It must outlive the reactors
// that serve them, whose connections let go of it when they are destroyed.
struct Connections {
  std::atomic<int> most{0};               // --max-connections: served, and waiting, at once
  bool proxy_protocol = false;            // each begins with a proxy's header (--proxy-protocol)
  int most_draining = 0;                  // read from after their reply, before they close
  std::atomic<int> draining{0};           // being read from so now
  std::atomic<int> open{0};               // being served now
  std::atomic<int> waiting{0};            // accepted, and waiting for their first bytes
  std::atomic<int> accepted{0};           // accepted, and not yet closed
  std::atomic<long long> turned_away{0};  // told the board is busy, since the start
  AddressShare per_address;               // each address's connections, of any kind
  // The peers whose headers are believed (--proxy-from): replaced whole,
  // on reload, while every thread reads it.
  std::atomic<std::shared_ptr<const std::vector<Network>>> proxies{
      std::make_shared<const std::vector<Network>>(loopback_networks())};
};

struct BoardContext;  // board_context.hpp

// Accepts and serves connections of `board` on `acceptor` until it is closed.
asio::awaitable<void> accept_all(asio::ip::tcp::acceptor& acceptor, BoardContext& board);

// An address as a user types it: 127.0.0.1:8000, or [::1]:8000.
std::string describe(const asio::ip::tcp::endpoint& endpoint);

}  // namespace quorvel::board
