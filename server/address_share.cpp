#include "address_share.hpp"

#include <random>

namespace quorvel::board {

AddressShare::AddressShare() : hash_{std::random_device{}()} {
  for (Shard& shard : shards_) {
    shard.held = std::unordered_map<Key, int, ClientAddressHash>(0, hash_);
  }
}

bool AddressShare::take(const Key& key) {
  const int bound = most();
  if (bound == 0) {
    return true;
  }
  Shard& shard = shard_of(key);
  const std::lock_guard lock(shard.mutex);
  int& held = shard.held[key];
  if (held >= bound) {
    return false;  // it holds its bound already, at least one: it stays listed
  }
  ++held;
  return true;
}

void AddressShare::give_back(const Key& key) {
  if (most() == 0) {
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
