// The PROXY protocol's header as any bytes may begin: a whole header is
// within them and within the board's bound, reads the same alone, and names
// a client only where it says so; bytes that wait for more are shorter than
// the bound. The same bytes as a --proxy-from list, where they read as one,
// read the same again as the board writes them.
#include "proxy_header.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::board;
  using Kind = ProxyHeader::Kind;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const ProxyHeader read = read_proxy_header(bytes);
  switch (read.kind) {
    case Kind::incomplete:
      if (size >= longest_proxy_header || read.client) {
        std::abort();
      }
      break;
    case Kind::invalid:
      if (read.why.empty() || read.client) {
        std::abort();
      }
      break;
    case Kind::complete: {
      if (read.length == 0 || read.length > size || read.length > longest_proxy_header) {
        std::abort();
      }
      const ProxyHeader alone = read_proxy_header(bytes.substr(0, read.length));
      if (alone.kind != Kind::complete || alone.length != read.length ||
          alone.client != read.client) {
        std::abort();
      }
      break;
    }
  }
  if (const auto networks = parse_networks(bytes)) {
    if (networks->empty() || parse_networks(describe(*networks)) != networks) {
      std::abort();
    }
  }
  return 0;
}
