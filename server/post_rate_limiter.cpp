#include "post_rate_limiter.hpp"

#include <algorithm>
#include <cmath>
#include <random>

namespace quorvel::board {

namespace {

// 16 shards of 256 sets of 4 buckets: 16,384 buckets, half a megabyte. A
// bucket left alone for its burst's refill time is full, and so forgets
// nothing when another address takes its place; the table is only short
// when more addresses than that post within that time.
constexpr std::size_t shards = 16;
constexpr std::size_t sets = 256;
constexpr std::size_t ways = 4;

double burst_of(double per_second) { return std::max(1.0, std::floor(per_second * 10)); }

}  // namespace

PostRateLimiter::PostRateLimiter(int per_minute)
    : per_second_(per_minute / 60.0),
      burst_(burst_of(per_minute / 60.0)),
      seed_(std::random_device{}() | std::uint64_t{std::random_device{}()} << 32) {
  if (per_minute > 0) {
    shards_ = std::make_unique<Shard[]>(shards);
    for (std::size_t i = 0; i < shards; ++i) {
      shards_[i].buckets.resize(sets * ways);
    }
  }
}

void PostRateLimiter::set_per_minute(int per_minute) {
  per_second_.store(per_minute / 60.0, std::memory_order_relaxed);
  burst_.store(burst_of(per_minute / 60.0), std::memory_order_relaxed);
}

std::size_t PostRateLimiter::capacity() { return shards * sets * ways; }

std::optional<std::chrono::seconds> PostRateLimiter::take(const asio::ip::address& from,
                                                          Clock::time_point now) {
  if (!shards_) {
    return std::nullopt;
  }
  const double per_second = per_second_.load(std::memory_order_relaxed);
  const double burst = burst_.load(std::memory_order_relaxed);
  const ClientAddress client = client_address(from);
  const std::uint64_t hash = ClientAddressHash{seed_}(client);
  Shard& shard = shards_[hash % shards];
  const std::lock_guard lock(shard.mutex);
  Bucket* const set = shard.buckets.data() + (hash / shards) % sets * ways;
  const auto refill = [per_second, burst, now](Bucket& bucket) {
    const double elapsed = std::chrono::duration<double>(now - bucket.updated).count();
    bucket.tokens = std::min(burst, bucket.tokens + std::max(0.0, elapsed) * per_second);
    bucket.updated = now;
  };
  Bucket* bucket = nullptr;
  for (Bucket* way = set; way != set + ways && bucket == nullptr; ++way) {
    if (way->client == client) {
      bucket = way;
      refill(*bucket);
    }
  }
  if (bucket == nullptr) {
    // An empty bucket, else the fullest: the one that forgets least.
    bucket = set;
    for (Bucket* way = set; way != set + ways; ++way) {
      if (way->client.family == 0) {
        way->tokens = burst;
      } else {
        refill(*way);
      }
      if (way->tokens > bucket->tokens) {
        bucket = way;
      }
    }
    *bucket = Bucket{client, burst, now};
  }
  if (bucket->tokens >= 1) {
    bucket->tokens -= 1;
    return std::nullopt;
  }
  return std::chrono::seconds(static_cast<long long>(std::ceil((1 - bucket->tokens) / per_second)));
}

}  // namespace quorvel::board
