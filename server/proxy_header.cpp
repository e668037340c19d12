#include "proxy_header.hpp"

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

// An address of `family` as version 1 writes it. A scope (fe80::1%eth0)
// is no part of one.
std::optional<asio::ip::address> address_of(std::string_view family, std::string_view text) {
  std::error_code failed;
  const std::string whole(text);
  asio::ip::address address;
  if (family == "TCP4") {
    address = asio::ip::make_address_v4(whole, failed);
  } else if (text.find('%') == std::string_view::npos) {
    address = asio::ip::make_address_v6(whole, failed);
  } else {
    return std::nullopt;
  }
  return failed ? std::nullopt : std::optional(address);
}

ProxyHeader read_line(std::string_view bytes) {
  const std::size_t end = bytes.substr(0, longest_line).find('\n');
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
  // The two addresses, then for IP the two ports; extensions after them.
  constexpr std::size_t address_bytes[] = {0, 12, 36, 216};
  if (length - binary_fixed < address_bytes[family]) {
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

}  // namespace quorvel::board
