// One connection's life on the board: accepted, or turned away at the cap;
// its request read; answered; closed.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>

#include "store.hpp"

namespace quorvel::board {

// The connections of every thread together.
struct Connections {
  int most = 0;                           // --max-connections
  std::atomic<int> open{0};               // being served now
  std::atomic<long long> turned_away{0};  // told the board is busy, since the start
};

// Accepts and serves connections on `acceptor` until it is closed.
asio::awaitable<void> accept_all(asio::ip::tcp::acceptor& acceptor, Store& store,
                                 Connections& connections);

// An address as a user types it: 127.0.0.1:8000, or [::1]:8000.
std::string describe(const asio::ip::tcp::endpoint& endpoint);

}  // namespace quorvel::board
