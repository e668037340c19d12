#include "address_share.hpp"

#include <random>

namespace quorvel::board {

AddressShare::AddressShare() : held_(0, Hash{std::random_device{}()}) {}

std::size_t AddressShare::Hash::operator()(const Key& key) const {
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
  const std::lock_guard lock(mutex_);
  int& held = held_[key];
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
  const std::lock_guard lock(mutex_);
  const auto found = held_.find(key);
  if (found != held_.end() && --found->second == 0) {
    held_.erase(found);
  }
}

}  // namespace quorvel::board
