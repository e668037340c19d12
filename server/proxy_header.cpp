#include "proxy_header.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <utility>
#include <vector>

namespace quorvel::board {

namespace {

using Kind = ProxyHeader::Kind;

constexpr std::string_view text_start = "PROXY ";
// With its CR LF, the longest line that version 1 allows: "PROXY TCP6 " and
// two full IPv6 addresses and ports.
constexpr std::size_t longest_line = 107;
constexpr std::string_view binary_signature{"\r\n\r\n\0\r\nQUIT\n", 12};
// The signature, the version and command, the family and transport, and
// the length of the rest.
constexpr std::size_t binary_fixed = 16;

ProxyHeader invalid(std::string why) { return {Kind::invalid, 0, std::nullopt, std::move(why)}; }

ProxyHeader complete(std::size_t length, std::optional<asio::ip::tcp::endpoint> client = {}) {
  return {Kind::complete, length, std::move(client), ""};
}

std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  for (std::size_t at = 0;;) {
    const std::size_t space = line.find(' ', at);
    words.push_back(line.substr(at, space == std::string_view::npos ? space : space - at));
    if (space == std::string_view::npos) {
      return words;
    }
    at = space + 1;
  }
}

// A port as version 1 writes it: decimal, without a sign or leading zeros.
std::optional<unsigned short> port_of(std::string_view text) {
  unsigned value = 0;
  const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (failed != std::errc{} || end != text.data() + text.size() || value > 65535 ||
      (text.size() > 1 && text[0] == '0')) {
    return std::nullopt;
  }
  return static_cast<unsigned short>(value);
}

constexpr std::string_view ipv4_characters = "0123456789.";
constexpr std::string_view ipv6_characters = "0123456789abcdefABCDEF:.";

// An address of `family` ("TCP4" or "TCP6") as version 1 writes it, and as
// --proxy-from names one: of its family's characters alone, which leave
// out a scope (fe80::1%eth0), and a NUL, past which the system's parser
// would read no further.
std::optional<asio::ip::address> address_of(std::string_view family, std::string_view text) {
  const bool v4 = family == "TCP4";
  if (text.empty() ||
      text.find_first_not_of(v4 ? ipv4_characters : ipv6_characters) != std::string_view::npos) {
    return std::nullopt;
  }
  std::error_code failed;
  const std::string whole(text);
  asio::ip::address address;
  if (v4) {
    address = asio::ip::make_address_v4(whole, failed);
  } else {
    address = asio::ip::make_address_v6(whole, failed);
  }
  return failed ? std::nullopt : std::optional(address);
}

ProxyHeader read_line(std::string_view bytes) {
  const std::size_t end = bytes.substr(0, longest_line).find('\n');
  // The line's text, up to its CR LF or as far as it has come: printable
  // ASCII alone. A byte of any other kind is refused as soon as it comes,
  // since no header holds one.
  std::string_view text = bytes.substr(0, std::min(end, longest_line));
  if (text.ends_with('\r')) {
    text.remove_suffix(1);
  }
  if (const auto stray =
          std::find_if(text.begin(), text.end(), [](char c) { return c < ' ' || c > '~'; });
      stray != text.end()) {
    return invalid(*stray == '\0' ? "a NUL within the line" : "a byte that no header's line holds");
  }
  if (end == std::string_view::npos) {
    return bytes.size() < longest_line
               ? ProxyHeader{}
               : invalid("no line end within " + std::to_string(longest_line) + " bytes");
  }
  if (end == 0 || bytes[end - 1] != '\r') {
    return invalid("a line that does not end in CR LF");
  }
  const std::string_view line = bytes.substr(text_start.size(), end - 1 - text_start.size());
  const std::vector<std::string_view> words = words_of(line);
  // UNKNOWN may be followed by anything, which the receiver ignores.
  if (words[0] == "UNKNOWN") {
    return complete(end + 1);
  }
  if (words[0] != "TCP4" && words[0] != "TCP6") {
    return invalid("no TCP4, TCP6 or UNKNOWN");
  }
  if (words.size() != 5) {
    return invalid("not two addresses and two ports");
  }
  const auto client = address_of(words[0], words[1]);
  const auto port = port_of(words[3]);
  if (!client || !address_of(words[0], words[2]) || !port || !port_of(words[4])) {
    return invalid("a malformed address or port");
  }
  return complete(end + 1, asio::ip::tcp::endpoint(*client, *port));
}

std::uint16_t big_endian(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[at]) << 8) |
                                    static_cast<unsigned char>(bytes[at + 1]));
}

// Whether `extensions`, one after another, each end within it: a type, a
// length of two bytes and that many bytes.
bool extensions_fit(std::string_view extensions) {
  while (!extensions.empty()) {
    if (extensions.size() < 3 || extensions.size() < 3U + big_endian(extensions, 1)) {
      return false;
    }
    extensions.remove_prefix(3U + big_endian(extensions, 1));
  }
  return true;
}

template <std::size_t N>
std::array<unsigned char, N> bytes_at(std::string_view bytes, std::size_t at) {
  std::array<unsigned char, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    out[i] = static_cast<unsigned char>(bytes[at + i]);
  }
  return out;
}

ProxyHeader read_binary(std::string_view bytes) {
  if (bytes.size() < binary_fixed) {
    return {};
  }
  const auto version_command = static_cast<unsigned char>(bytes[12]);
  const auto family_transport = static_cast<unsigned char>(bytes[13]);
  const std::size_t length = binary_fixed + big_endian(bytes, 14);
  if (version_command >> 4 != 2) {
    return invalid("version " + std::to_string(version_command >> 4) + ", not 2");
  }
  const unsigned command = version_command & 0xFU;
  if (command > 1) {
    return invalid("neither LOCAL nor PROXY");
  }
  if (length > longest_proxy_header) {
    return invalid("longer than " + std::to_string(longest_proxy_header) + " bytes");
  }
  if (bytes.size() < length) {
    return {};
  }
  constexpr unsigned local = 0;
  constexpr unsigned unspecified = 0;
  constexpr unsigned inet = 1;
  constexpr unsigned inet6 = 2;
  constexpr unsigned unix_socket = 3;
  constexpr unsigned stream = 1;
  const unsigned family = family_transport >> 4U;
  // The two addresses, then for IP the two ports; extensions after them,
  // which the board skips, but each within the header: one that runs past
  // it is no proxy's.
  constexpr std::size_t address_bytes[] = {0, 12, 36, 216};
  const bool addressed = family <= unix_socket && length - binary_fixed >= address_bytes[family];
  if (addressed && !extensions_fit(bytes.substr(binary_fixed + address_bytes[family],
                                                length - binary_fixed - address_bytes[family]))) {
    return invalid("an extension that runs past the header");
  }
  // A health check's, whose addresses, if any, are ignored.
  if (command == local) {
    ProxyHeader check = complete(length);
    check.health_check = true;
    return check;
  }
  if (family == unspecified) {
    return complete(length);
  }
  if (family > unix_socket || (family_transport & 0xFU) != stream) {
    return invalid("no stream of a known family");
  }
  if (!addressed) {
    return invalid("too short for its addresses");
  }
  if (family == inet) {
    const asio::ip::address_v4 client(bytes_at<4>(bytes, binary_fixed));
    return complete(length, asio::ip::tcp::endpoint(client, big_endian(bytes, binary_fixed + 8)));
  }
  if (family == inet6) {
    const asio::ip::address_v6 client(bytes_at<16>(bytes, binary_fixed));
    return complete(length, asio::ip::tcp::endpoint(client, big_endian(bytes, binary_fixed + 32)));
  }
  return complete(length);
}

}  // namespace

ProxyHeader read_proxy_header(std::string_view bytes) {
  if (bytes.size() < binary_signature.size() && binary_signature.starts_with(bytes)) {
    return {};
  }
  if (bytes.starts_with(binary_signature)) {
    return read_binary(bytes);
  }
  if (bytes.size() < text_start.size() && text_start.starts_with(bytes)) {
    return {};
  }
  if (bytes.starts_with(text_start)) {
    return read_line(bytes);
  }
  return invalid("no PROXY header");
}

std::vector<Network> loopback_networks() {
  return {{asio::ip::make_address_v4("127.0.0.0"), 8}, {asio::ip::address_v6::loopback(), 128}};
}

namespace {

using Bytes = std::array<unsigned char, 16>;

// The bytes of `address`: IPv4's four, then zeros, or IPv6's sixteen.
Bytes bytes_of(const asio::ip::address& address) {
  Bytes bytes{};
  if (address.is_v4()) {
    const auto v4 = address.to_v4().to_bytes();
    std::copy(v4.begin(), v4.end(), bytes.begin());
  } else {
    bytes = address.to_v6().to_bytes();
  }
  return bytes;
}

// Whether bit `bit` of `bytes`, counted from the first and highest, is set.
bool bit_set(const Bytes& bytes, unsigned bit) {
  return ((bytes[bit / 8] >> (7 - bit % 8)) & 1U) != 0;
}

// Whether the first `prefix` bits of `a` and `b` are alike.
bool same_prefix(const Bytes& a, const Bytes& b, unsigned prefix) {
  for (unsigned bit = 0; bit < prefix; ++bit) {
    if (bit_set(a, bit) != bit_set(b, bit)) {
      return false;
    }
  }
  return true;
}

// An IPv4 address as itself, where an IPv6 socket names it ::ffff:a.b.c.d.
asio::ip::address unmapped(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

std::optional<Network> network_of(std::string_view text) {
  const std::size_t slash = text.find('/');
  const std::string_view address_text = text.substr(0, slash);
  auto address =
      address_of(address_text.find(':') == std::string_view::npos ? "TCP4" : "TCP6", address_text);
  if (!address) {
    return std::nullopt;
  }
  const unsigned bits = address->is_v4() ? 32 : 128;
  unsigned prefix = bits;
  if (slash != std::string_view::npos) {
    const std::string_view prefix_text = text.substr(slash + 1);
    const auto [end, failed] =
        std::from_chars(prefix_text.data(), prefix_text.data() + prefix_text.size(), prefix);
    if (prefix_text.empty() || failed != std::errc{} ||
        end != prefix_text.data() + prefix_text.size() || prefix > bits ||
        (prefix_text.size() > 1 && prefix_text[0] == '0')) {
      return std::nullopt;
    }
  }
  // ::ffff:10.0.0.0/104 is 10.0.0.0/8, as the peers in it are seen.
  if (address->is_v6() && address->to_v6().is_v4_mapped() && prefix >= 96) {
    address = unmapped(*address);
    prefix -= 96;
  }
  // Only the prefix's bits may be set: the address is the network's first.
  const Bytes bytes = bytes_of(*address);
  for (unsigned bit = prefix; bit < 128; ++bit) {
    if (bit_set(bytes, bit)) {
      return std::nullopt;
    }
  }
  return Network{*address, prefix};
}

}  // namespace

std::optional<std::vector<Network>> parse_networks(std::string_view list) {
  std::vector<Network> networks;
  for (std::size_t at = 0;;) {
    const std::size_t comma = list.find(',', at);
    const auto network =
        network_of(list.substr(at, comma == std::string_view::npos ? comma : comma - at));
    if (!network) {
      return std::nullopt;
    }
    networks.push_back(*network);
    if (comma == std::string_view::npos) {
      return networks;
    }
    at = comma + 1;
  }
}

std::string describe(const std::vector<Network>& networks) {
  std::string text;
  for (const Network& network : networks) {
    if (!text.empty()) {
      text += ',';
    }
    text += network.first.to_string() + "/" + std::to_string(network.prefix);
  }
  return text;
}

bool in_networks(const std::vector<Network>& networks, const asio::ip::address& peer) {
  const asio::ip::address seen = unmapped(peer);
  const Bytes bytes = bytes_of(seen);
  return std::any_of(networks.begin(), networks.end(), [&](const Network& network) {
    return network.first.is_v4() == seen.is_v4() &&
           same_prefix(bytes_of(network.first), bytes, network.prefix);
  });
}

}  // namespace quorvel::board
