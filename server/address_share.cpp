#include "address_share.hpp"

#include <random>

namespace quorvel::board {

AddressShare::AddressShare() : hash_{std::random_device{}()} {
  for (Shard& shard : shards_) {
    shard.held = std::unordered_map<Key, int, AddressHash>(0, hash_);
  }
}

std::size_t AddressHash::operator()(const AddressKey& key) const {
  // splitmix64's finaliser: every bit of the key moves every bit of the hash.
  std::uint64_t mixed = key.bits ^ seed ^ (std::uint64_t{key.family} << 56);
  mixed = (mixed ^ (mixed >> 30)) * 0xbf58476d1ce4e5b9ULL;
  mixed = (mixed ^ (mixed >> 27)) * 0x94d049bb133111ebULL;
  return static_cast<std::size_t>(mixed ^ (mixed >> 31));
}

AddressShare::Key AddressShare::key_of(const asio::ip::address& from) {
  if (from.is_v6() && !from.to_v6().is_v4_mapped()) {
    const auto bytes = from.to_v6().to_bytes();
    std::uint64_t prefix = 0;
    for (int i = 0; i < 8; ++i) {
      prefix = (prefix << 8) | bytes[i];
    }
    return {prefix, 6};
  }
  const asio::ip::address_v4 v4 =
      from.is_v4() ? from.to_v4() : asio::ip::make_address_v4(asio::ip::v4_mapped, from.to_v6());
  return {v4.to_uint(), 4};
}

bool AddressShare::take(const Key& key) {
  if (most_ == 0) {
    return true;
  }
  Shard& shard = shard_of(key);
  const std::lock_guard lock(shard.mutex);
  int& held = shard.held[key];
  if (held >= most_) {
    return false;  // it holds most_ already, at least one: it stays listed
  }
  ++held;
  return true;
}

void AddressShare::give_back(const Key& key) {
  if (most_ == 0) {
    return;
  }
  Shard& shard = shard_of(key);
  const std::lock_guard lock(shard.mutex);
  const auto found = shard.held.find(key);
  if (found != shard.held.end() && --found->second == 0) {
    shard.held.erase(found);
  }
}

}  // namespace quorvel::board
