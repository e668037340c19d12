#include "client_address.hpp"

namespace quorvel::board {

ClientAddress client_address(const asio::ip::address& from) {
  if (from.is_v6() && !from.to_v6().is_v4_mapped()) {
    const auto bytes = from.to_v6().to_bytes();
    std::uint64_t prefix = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      prefix = (prefix << 8) | bytes[i];
    }
    return {prefix, 6};
  }
  const asio::ip::address_v4 v4 =
      from.is_v4() ? from.to_v4() : asio::ip::make_address_v4(asio::ip::v4_mapped, from.to_v6());
  return {v4.to_uint(), 4};
}

std::string describe(const ClientAddress& address) {
  if (address.family == 4) {
    return asio::ip::address_v4(static_cast<asio::ip::address_v4::uint_type>(address.bits))
        .to_string();
  }
  asio::ip::address_v6::bytes_type bytes{};
  for (std::size_t i = 0; i < 8; ++i) {
    bytes[i] = static_cast<unsigned char>(address.bits >> (56 - 8 * i));
  }
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

std::size_t ClientAddressHash::operator()(const ClientAddress& address) const {
  // splitmix64's finaliser: every bit of the key moves every bit of the hash.
  std::uint64_t mixed = address.bits ^ seed ^ (std::uint64_t{address.family} << 56);
  mixed = (mixed ^ (mixed >> 30)) * 0xbf58476d1ce4e5b9ULL;
  mixed = (mixed ^ (mixed >> 27)) * 0x94d049bb133111ebULL;
  return static_cast<std::size_t>(mixed ^ (mixed >> 31));
}

}  // namespace quorvel::board
