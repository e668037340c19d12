#include "post_limit.hpp"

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

std::uint64_t mixed(std::uint64_t bits) {
  bits ^= bits >> 30;
  bits *= 0xbf58476d1ce4e5b9ULL;
  bits ^= bits >> 27;
  bits *= 0x94d049bb133111ebULL;
  return bits ^ (bits >> 31);
}

// A board that listens on [::] sees IPv4 clients as ::ffff:a.b.c.d, whose
// /64 all of them share: they are told apart by their IPv4 address.
std::pair<std::uint64_t, std::uint8_t> key_of(const asio::ip::address& from) {
  if (from.is_v6() && !from.to_v6().is_v4_mapped()) {
    const auto bytes = from.to_v6().to_bytes();
    std::uint64_t prefix = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      prefix = prefix << 8 | bytes[i];
    }
    return {prefix, 6};
  }
  const asio::ip::address_v4 v4 =
      from.is_v4() ? from.to_v4() : asio::ip::make_address_v4(asio::ip::v4_mapped, from.to_v6());
  return {v4.to_uint(), 4};
}

}  // namespace

PostLimit::PostLimit(int per_minute)
    : per_second_(per_minute / 60.0),
      burst_(std::max(1.0, std::floor(per_second_ * 10))),
      seed_(std::random_device{}() | std::uint64_t{std::random_device{}()} << 32) {
  if (per_minute > 0) {
    shards_ = std::make_unique<Shard[]>(shards);
    for (std::size_t i = 0; i < shards; ++i) {
      shards_[i].buckets.resize(sets * ways);
    }
  }
}

std::size_t PostLimit::capacity() { return shards * sets * ways; }

std::optional<std::chrono::seconds> PostLimit::take(const asio::ip::address& from,
                                                    Clock::time_point now) {
  if (!shards_) {
    return std::nullopt;
  }
  const auto [key, family] = key_of(from);
  const std::uint64_t hash = mixed(key ^ seed_ ^ (std::uint64_t{family} << 56));
  Shard& shard = shards_[hash % shards];
  const std::lock_guard lock(shard.mutex);
  Bucket* const set = shard.buckets.data() + (hash / shards) % sets * ways;
  const auto refill = [this, now](Bucket& bucket) {
    const double elapsed = std::chrono::duration<double>(now - bucket.updated).count();
    bucket.tokens = std::min(burst_, bucket.tokens + std::max(0.0, elapsed) * per_second_);
    bucket.updated = now;
  };
  Bucket* bucket = nullptr;
  for (Bucket* way = set; way != set + ways && bucket == nullptr; ++way) {
    if (way->family == family && way->key == key) {
      bucket = way;
      refill(*bucket);
    }
  }
  if (bucket == nullptr) {
    // An empty bucket, else the fullest: the one that forgets least.
    bucket = set;
    for (Bucket* way = set; way != set + ways; ++way) {
      if (way->family == 0) {
        way->tokens = burst_;
      } else {
        refill(*way);
      }
      if (way->tokens > bucket->tokens) {
        bucket = way;
      }
    }
    *bucket = Bucket{key, family, burst_, now};
  }
  if (bucket->tokens >= 1) {
    bucket->tokens -= 1;
    return std::nullopt;
  }
  return std::chrono::seconds(
      static_cast<long long>(std::ceil((1 - bucket->tokens) / per_second_)));
}

}  // namespace quorvel::board
