// How often one client address may store a post: a token bucket for each
// address (an IPv4 address, or the /64 of an IPv6 one, which one client
// commonly holds whole), kept in a table of fixed size, so that a board that
// has seen a million addresses holds no more than one that has seen a few.
#pragma once

#include <asio/ip/address.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "client_address.hpp"

namespace quorvel::board {

class PostRateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // `per_minute` posts a minute for each address, after a burst of ten
  // seconds' worth (at least one post) at once; 0 lets every post through.
  explicit PostRateLimiter(int per_minute);

  // Whether posts are limited at all; only then may the rate change.
  bool limits() const { return shards_ != nullptr; }
  // Sets the rate, and the burst with it, from now on: a bucket keeps its
  // tokens, within the new burst. Needs limits() and a `per_minute` above
  // 0. Any thread may call.
  void set_per_minute(int per_minute);

  // Takes one post from `from`'s bucket: nothing when it may post now, else
  // how long until it may, rounded up to whole seconds. Any thread may call.
  std::optional<std::chrono::seconds> take(const asio::ip::address& from,
                                           Clock::time_point now = Clock::now());

  // How many buckets the table holds at most, whatever it has seen.
  static std::size_t capacity();

 private:
  struct Bucket {
    ClientAddress client;       // family 0 while it holds no address
    double tokens = 0;          // posts it may make now
    Clock::time_point updated;  // when `tokens` was last brought up to date
  };
  struct Shard {
    std::mutex mutex;             // guards buckets
    std::vector<Bucket> buckets;  // sets of `ways` buckets, one set for each hash
  };

  std::atomic<double> per_second_;  // tokens that come back each second
  std::atomic<double> burst_;       // tokens a bucket holds at most
  std::uint64_t seed_;  // mixed into the hash, so that no client can pick addresses that collide
  std::unique_ptr<Shard[]> shards_;  // empty when posts are not limited
};

}  // namespace quorvel::board
