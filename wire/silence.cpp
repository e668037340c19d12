#include "wire/silence.hpp"

// The kernel's own tcp_info: glibc's copy stops before the counts of
// segments and bytes received.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <optional>

namespace quorvel {

namespace {

// The most bytes that TCP's options take of a segment.
constexpr std::size_t options_room = 40;
// The kernel's first estimate of the peer's segments: IPv4's smallest.
constexpr std::size_t smallest_segment = 536;

// What the kernel knows of the connection on `socket`, when it says.
std::optional<tcp_info> info_of(int socket) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) {
    return std::nullopt;
  }
  return info;
}

}  // namespace

std::chrono::microseconds retransmission_silence(int socket) {
  const auto info = info_of(socket);
  if (!info || info->tcpi_rto == 0) {
    return std::chrono::seconds(2);
  }
  return std::chrono::microseconds(std::int64_t{2} * info->tcpi_rto +
                                   std::int64_t{4} * info->tcpi_rtt);
}

bool ends_on_a_full_segment(int socket, std::size_t bytes) {
  const auto info = info_of(socket);
  // The kernel's estimate of the peer's segments grows with the largest one
  // seen, so a text that came in one segment is as large as the estimate:
  // one segment counts as full only when it is as large as this side allows.
  return info && info->tcpi_rcv_mss > 0 && bytes > 0 && bytes % info->tcpi_rcv_mss == 0 &&
         (info->tcpi_rcv_mss + options_room >= info->tcpi_advmss || bytes > info->tcpi_rcv_mss);
}

bool may_end_on_a_full_segment(int socket, std::size_t bytes) {
  const auto info = info_of(socket);
  if (!info || info->tcpi_rcv_mss == 0) {
    return bytes >= smallest_segment - options_room;
  }
  // The largest segment the peer may send: no more than this side
  // advertised; no more than this side may send it, since the peer's own
  // MSS and its window bound that as this side's bound the peer's; and no
  // more than half the window this side offered at first, which Linux
  // senders keep to. A path narrower than both ends, learnt by the sender
  // alone, is not seen here.
  const std::size_t largest = std::min<std::size_t>(
      {info->tcpi_advmss, info->tcpi_snd_mss, std::size_t{info->tcpi_rcv_space} / 2});
  // A kernel older than these counts leaves them zero, and its rule is the
  // one below.
  const bool one_part_filled_segment = info->tcpi_data_segs_in == 1 &&
                                       info->tcpi_bytes_received == bytes &&
                                       bytes + options_room < largest;
  return !one_part_filled_segment && bytes >= info->tcpi_rcv_mss && bytes % info->tcpi_rcv_mss == 0;
}

}  // namespace quorvel
