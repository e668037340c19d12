// The PROXY protocol's header alone: what the board takes from the bytes
// that a proxy puts before a connection's own, whole, cut short or made up.
#include "proxy_header.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace quorvel::board {
namespace {

using Kind = ProxyHeader::Kind;
using namespace std::string_literals;
const std::string signature("\r\n\r\n\0\r\nQUIT\n", 12);

// A version 2 header: `command_byte` (0x21 for PROXY, 0x20 for LOCAL),
// `family_byte` (0x11 TCP over IPv4, 0x21 over IPv6), and `rest` after the
// length, which says how long `rest` is unless `length` says otherwise.
std::string binary(unsigned char command_byte, unsigned char family_byte, const std::string& rest,
                   int length = -1) {
  const auto n = static_cast<unsigned>(length < 0 ? rest.size() : length);
  return signature + static_cast<char>(command_byte) + static_cast<char>(family_byte) +
         static_cast<char>(n >> 8) + static_cast<char>(n & 0xFF) + rest;
}

// 203.0.113.7:51000 to 10.0.0.11:1000.
const std::string inet_addresses("\xCB\x00\x71\x07\x0A\x00\x00\x0B\xC7\x38\x03\xE8", 12);
// [2001:db8::5]:443 to [2001:db8::1]:1000.
const std::string inet6_addresses = std::string("\x20\x01\x0D\xB8", 4) + std::string(11, '\0') +
                                    "\x05" + std::string("\x20\x01\x0D\xB8", 4) +
                                    std::string(11, '\0') + "\x01" +
                                    std::string("\x01\xBB\x03\xE8", 4);

struct Case {
  const char* what;
  std::string bytes;
  Kind kind;
  std::size_t length = 0;  // when complete
  std::string client;      // address:port when it names one; empty when it names none
};

TEST(ProxyHeader, EachHeaderIsReadOrRefused) {
  const std::string v1 = "PROXY TCP4 198.51.100.22 10.0.0.11 35646 1000\r\n";
  const std::string v2 = binary(0x21, 0x11, inet_addresses);
  const std::string longest_ipv6 = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
  const std::string extension("\x04\x00\x01x", 4);  // a NOOP of one byte
  const Case cases[] = {
      // Version 1.
      {"TCP4", v1 + "index", Kind::complete, v1.size(), "198.51.100.22:35646"},
      {"TCP6", "PROXY TCP6 2001:db8::7 2001:db8::1 65535 1000\r\n", Kind::complete, 47,
       "[2001:db8::7]:65535"},
      {"TCP6 at its longest",
       "PROXY TCP6 " + longest_ipv6 + " " + longest_ipv6 + " 65535 65535\r\n", Kind::complete, 104,
       "[" + longest_ipv6 + "]:65535"},
      {"the longest line",
       "PROXY UNKNOWN " + longest_ipv6 + " " + longest_ipv6 + " 65535 65535\r\n", Kind::complete,
       107, ""},
      {"UNKNOWN", "PROXY UNKNOWN\r\nindex", Kind::complete, 15, ""},
      {"UNKNOWN and anything", "PROXY UNKNOWN ffff::1 ::1 1 2\r\n", Kind::complete, 31, ""},
      {"nothing yet", "", Kind::incomplete, 0, ""},
      {"a part of the word", "PROX", Kind::incomplete, 0, ""},
      {"a part of the line", v1.substr(0, 30), Kind::incomplete, 0, ""},
      {"without its LF", v1.substr(0, v1.size() - 1), Kind::incomplete, 0, ""},
      {"an LF alone", "PROXY TCP4 198.51.100.22 10.0.0.11 35646 1000\n", Kind::invalid, 0, ""},
      {"no end in 107 bytes", "PROXY UNKNOWN " + std::string(93, 'x'), Kind::invalid, 0, ""},
      {"lower case", "proxy TCP4 198.51.100.22 10.0.0.11 35646 1000\r\n", Kind::invalid, 0, ""},
      {"UDP4", "PROXY UDP4 198.51.100.22 10.0.0.11 35646 1000\r\n", Kind::invalid, 0, ""},
      {"an IPv6 address as TCP4", "PROXY TCP4 2001:db8::7 10.0.0.11 1 2\r\n", Kind::invalid, 0, ""},
      {"an IPv4 address as TCP6", "PROXY TCP6 198.51.100.22 ::1 1 2\r\n", Kind::invalid, 0, ""},
      {"a scope", "PROXY TCP6 fe80::1%eth0 ::1 1 2\r\n", Kind::invalid, 0, ""},
      {"an octet past 255", "PROXY TCP4 198.51.100.256 10.0.0.11 1 2\r\n", Kind::invalid, 0, ""},
      {"a port past 65535", "PROXY TCP4 198.51.100.22 10.0.0.11 65536 1000\r\n", Kind::invalid, 0,
       ""},
      {"a leading zero", "PROXY TCP4 198.51.100.22 10.0.0.11 01 1000\r\n", Kind::invalid, 0, ""},
      {"a signed port", "PROXY TCP4 198.51.100.22 10.0.0.11 +1 1000\r\n", Kind::invalid, 0, ""},
      {"two spaces", "PROXY TCP4 198.51.100.22  10.0.0.11 1 1000\r\n", Kind::invalid, 0, ""},
      {"a field short", "PROXY TCP4 198.51.100.22 10.0.0.11 1\r\n", Kind::invalid, 0, ""},
      {"a field more", "PROXY TCP4 198.51.100.22 10.0.0.11 1 2 3\r\n", Kind::invalid, 0, ""},
      // Nothing past the grammar: the system's address parser stops at a
      // NUL, and would take what comes before it for the client.
      {"a NUL after an address", "PROXY TCP4 1.2.3.4\0 10.0.0.11 1 2\r\n"s, Kind::invalid, 0, ""},
      {"a NUL before the rest comes", "PROXY TCP4 1.2.3.4\0"s, Kind::invalid, 0, ""},
      {"a NUL after UNKNOWN", "PROXY UNKNOWN \0\r\n"s, Kind::invalid, 0, ""},
      {"a control byte after UNKNOWN", "PROXY UNKNOWN \x1B[2J\r\n", Kind::invalid, 0, ""},
      {"a tab", "PROXY TCP4 198.51.100.22\t10.0.0.11 1 2\r\n", Kind::invalid, 0, ""},
      {"a CR inside the line", "PROXY TCP4 198.51.100.22\r10.0.0.11 1 2\r\n", Kind::invalid, 0, ""},
      {"a byte past ASCII",
       "PROXY TCP6 2001:db8::\xC2\xA0"
       "7 ::1 1 2\r\n",
       Kind::invalid, 0, ""},
      {"a sign in an address", "PROXY TCP4 +1.2.3.4 10.0.0.11 1 2\r\n", Kind::invalid, 0, ""},
      {"a leading zero in an address", "PROXY TCP4 01.2.3.4 10.0.0.11 1 2\r\n", Kind::invalid, 0,
       ""},
      {"no header", "index", Kind::invalid, 0, ""},
      {"a search for the word", "PROXYs", Kind::invalid, 0, ""},
      // Version 2.
      {"PROXY over IPv4", v2 + "post_a_b", Kind::complete, 28, "203.0.113.7:51000"},
      {"PROXY over IPv6", binary(0x21, 0x21, inet6_addresses), Kind::complete, 52,
       "[2001:db8::5]:443"},
      {"with extensions after the addresses", binary(0x21, 0x11, inet_addresses + extension),
       Kind::complete, 32, "203.0.113.7:51000"},
      {"with two extensions, the last empty",
       binary(0x21, 0x11, inet_addresses + extension + std::string("\x04\x00\x00", 3)),
       Kind::complete, 35, "203.0.113.7:51000"},
      {"an extension that runs past the header",
       binary(0x21, 0x11, inet_addresses + std::string("\x04\x00\x02x", 4)), Kind::invalid, 0, ""},
      {"an extension's length cut short",
       binary(0x21, 0x11, inet_addresses + std::string("\x04\x00", 2)), Kind::invalid, 0, ""},
      {"an extension past the header of IPv6",
       binary(0x21, 0x21, inet6_addresses + extension + std::string("\x04\x01\x00", 3)),
       Kind::invalid, 0, ""},
      {"an extension past the header of an unspecified family",
       binary(0x21, 0x00, std::string("\x04\x00\x09x", 4)), Kind::invalid, 0, ""},
      {"an extension past the header of LOCAL",
       binary(0x20, 0x11, inet_addresses + std::string("\x04\x00\x09x", 4)), Kind::invalid, 0, ""},
      {"LOCAL, a health check", binary(0x20, 0x00, ""), Kind::complete, 16, ""},
      {"LOCAL with addresses", binary(0x20, 0x11, inet_addresses), Kind::complete, 28, ""},
      {"PROXY of an unspecified family", binary(0x21, 0x00, ""), Kind::complete, 16, ""},
      {"PROXY over a UNIX socket", binary(0x21, 0x31, std::string(216, 'u')), Kind::complete, 232,
       ""},
      {"a part of the signature", signature.substr(0, 5), Kind::incomplete, 0, ""},
      {"the signature alone", signature, Kind::incomplete, 0, ""},
      {"a part of the addresses", v2.substr(0, 20), Kind::incomplete, 0, ""},
      {"a wrong signature", std::string("\r\n\r\n\0\r\nQUIT\r", 12) + v2.substr(12), Kind::invalid,
       0, ""},
      {"version 1 in binary", binary(0x11, 0x11, inet_addresses), Kind::invalid, 0, ""},
      {"an unknown command", binary(0x22, 0x11, inet_addresses), Kind::invalid, 0, ""},
      {"UDP", binary(0x21, 0x12, inet_addresses), Kind::invalid, 0, ""},
      {"an unknown family", binary(0x21, 0x41, inet_addresses), Kind::invalid, 0, ""},
      {"too short for IPv4", binary(0x21, 0x11, inet_addresses.substr(0, 11)), Kind::invalid, 0,
       ""},
      {"too short for IPv6", binary(0x21, 0x21, inet_addresses), Kind::invalid, 0, ""},
      {"longer than the board takes", binary(0x21, 0x11, inet_addresses, 4081), Kind::invalid, 0,
       ""},
      {"as long as the board takes", binary(0x21, 0x11, inet_addresses, 4080), Kind::incomplete, 0,
       ""},
  };
  for (const Case& c : cases) {
    const ProxyHeader read = read_proxy_header(c.bytes);
    EXPECT_EQ(read.kind, c.kind) << c.what << ": " << read.why;
    if (c.kind == Kind::complete) {
      EXPECT_EQ(read.length, c.length) << c.what;
      EXPECT_EQ(read.health_check, std::string_view(c.what).starts_with("LOCAL")) << c.what;
      // Asio's own form of an endpoint, an IPv6 address in brackets.
      std::ostringstream client;
      if (read.client) {
        client << *read.client;
      }
      EXPECT_EQ(client.str(), c.client) << c.what;
    }
    if (c.kind == Kind::invalid) {
      EXPECT_FALSE(read.why.empty()) << c.what;
    }
  }
}

// However a whole header arrives, each part of it short of the whole waits
// for more, and no part is taken as a header or refused.
TEST(ProxyHeader, EveryPartOfAWholeHeaderWaitsForMore) {
  for (const std::string& whole :
       {std::string("PROXY TCP6 2001:db8::7 2001:db8::1 65535 1000\r\n"),
        binary(0x21, 0x21, inet6_addresses + std::string("\x04\x00\x01x", 4))}) {
    for (std::size_t n = 0; n < whole.size(); ++n) {
      EXPECT_EQ(read_proxy_header(whole.substr(0, n)).kind, Kind::incomplete) << n;
    }
    EXPECT_EQ(read_proxy_header(whole).kind, Kind::complete);
  }
}

// The peers whose headers are believed, as --proxy-from names them: each
// list either reads as networks that take exactly the peers meant, or is
// refused whole.
TEST(ProxyPeers, AListOfNetworksIsReadOrRefusedWhole) {
  const struct {
    std::string list;
    const char* read;  // as describe() gives it; empty: refused
    std::vector<const char*> in;
    std::vector<const char*> out;
  } cases[] = {
      {"10.0.0.5", "10.0.0.5/32", {"10.0.0.5", "::ffff:10.0.0.5"}, {"10.0.0.4", "10.0.0.6"}},
      {"10.0.0.0/8,192.0.2.128/25",
       "10.0.0.0/8,192.0.2.128/25",
       {"10.255.0.1", "192.0.2.128", "192.0.2.255", "::ffff:10.1.2.3"},
       {"11.0.0.0", "192.0.2.127", "::a00:1"}},
      {"127.0.0.2/32", "127.0.0.2/32", {"127.0.0.2"}, {"127.0.0.1", "::1"}},
      {"2001:db8::/32,::1",
       "2001:db8::/32,::1/128",
       {"2001:db8:ffff::1", "::1"},
       {"2001:db9::", "127.0.0.1", "::ffff:32.1.13.184"}},
      {"0.0.0.0/0", "0.0.0.0/0", {"198.51.100.1", "::ffff:198.51.100.1"}, {"2001:db8::1"}},
      {"::/0", "::/0", {"2001:db8::1", "::1"}, {"198.51.100.1"}},
      {"11.0.0.0/7", "", {}, {}},  // bits set past the prefix: the address, or the network?
      {"10.0.0.5/8", "", {}, {}},
      {"2001:db8::1/64", "", {}, {}},
      {"::ffff:10.0.0.0/104", "10.0.0.0/8", {"10.9.9.9", "::ffff:10.9.9.9"}, {"11.0.0.0"}},
      {"10.0.0.0/33", "", {}, {}},
      {"::/129", "", {}, {}},
      {"10.0.0.0/", "", {}, {}},
      {"10.0.0.0/08", "", {}, {}},
      {"10.0.0.0/+8", "", {}, {}},
      {"10.0.0.0/8/8", "", {}, {}},
      {"", "", {}, {}},
      {"10.0.0.1,", "", {}, {}},
      {",10.0.0.1", "", {}, {}},
      {"10.0.0.1, 10.0.0.2", "", {}, {}},
      {"localhost", "", {}, {}},  // no name: believing one would believe its resolver
      {"haproxy.example", "", {}, {}},
      {"fe80::1%eth0", "", {}, {}},
      {"010.0.0.1", "", {}, {}},
      {"10.0.0", "", {}, {}},
      {"10.0.0.1\0/8"s, "", {}, {}},
  };
  for (const auto& c : cases) {
    const auto read = parse_networks(c.list);
    EXPECT_EQ(read ? describe(*read) : "", c.read) << c.list;
    if (!read) {
      continue;
    }
    EXPECT_EQ(parse_networks(describe(*read)), read) << c.list << ": read again the same";
    for (const char* peer : c.in) {
      EXPECT_TRUE(in_networks(*read, asio::ip::make_address(peer))) << c.list << " takes " << peer;
    }
    for (const char* peer : c.out) {
      EXPECT_FALSE(in_networks(*read, asio::ip::make_address(peer)))
          << c.list << " leaves out " << peer;
    }
  }
}

TEST(ProxyPeers, ByDefaultOnlyTheBoardsOwnMachineIsBelieved) {
  EXPECT_EQ(describe(loopback_networks()), "127.0.0.0/8,::1/128");
  for (const char* peer : {"127.0.0.1", "127.255.0.9", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(in_networks(loopback_networks(), asio::ip::make_address(peer))) << peer;
  }
  for (const char* peer : {"128.0.0.1", "10.0.0.1", "::2", "0.0.0.0", "::"}) {
    EXPECT_FALSE(in_networks(loopback_networks(), asio::ip::make_address(peer))) << peer;
  }
}

}  // namespace
}  // namespace quorvel::board
