// How many connections each client address holds at once, so that no one
// address can take the board's room from the others. An address is an IPv4
// address, or the /64 of an IPv6 one, which one client commonly holds
// whole. An address is listed only while it holds connections: the table
// never holds more entries than the board has connections open.
#pragma once

#include <array>
#include <asio/ip/address.hpp>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "client_address.hpp"

namespace quorvel::board {

class AddressShare {
 public:
  using Key = ClientAddress;

  AddressShare();
  AddressShare(const AddressShare&) = delete;
  AddressShare& operator=(const AddressShare&) = delete;

  // Lets each address hold `most` connections at once from now on; 0 lets
  // it hold as many as the board takes, and counts nothing. Whether it
  // counts is set before any connection is taken: after that, only a `most`
  // other than 0 may follow one other than 0, from any thread.
  void limit(int most) { most_.store(most, std::memory_order_relaxed); }
  // The `most` in force.
  int most() const { return most_.load(std::memory_order_relaxed); }

  // Counts one more connection of `key`'s, unless it holds its `most`
  // already; returns whether it was counted. Any thread may call.
  bool take(const Key& key);
  // Gives back one connection that take() counted; an address that holds
  // none any more leaves the table.
  void give_back(const Key& key);

 private:
  // Addresses fall into shards by their hash, so that threads that serve
  // different addresses seldom wait for each other's lock.
  struct Shard {
    std::mutex mutex;  // guards held
    // The addresses that hold connections, and how many each.
    std::unordered_map<Key, int, ClientAddressHash> held;
  };
  static constexpr std::size_t shard_count = 16;  // one for each value of 4 bits

  // By the hash's top bits: the map picks its bucket by the low ones.
  Shard& shard_of(const Key& key) { return shards_[hash_(key) >> 60]; }

  std::atomic<int> most_{0};  // connections each address may hold; 0: no bound
  ClientAddressHash hash_;    // the shards' own hash, and the maps'
  std::array<Shard, shard_count> shards_;
};

// One connection of its address's share, held for the object's life if the
// address had room for it.
class AddressHold {
 public:
  AddressHold(AddressShare& share, const asio::ip::address& from)
      : share_(share), key_(client_address(from)), held_(share.take(key_)) {}
  AddressHold(const AddressHold&) = delete;
  AddressHold& operator=(const AddressHold&) = delete;
  ~AddressHold() {
    if (held_) {
      share_.give_back(key_);
    }
  }
  bool held() const { return held_; }

 private:
  AddressShare& share_;
  AddressShare::Key key_;
  bool held_;
};

}  // namespace quorvel::board
