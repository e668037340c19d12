// Blocking calls with a deadline, which neither Asio's blocking calls nor
// the system's resolver take. Each waits a slice at a time while a hook is
// given, so that a window can paint and answer meanwhile, and gives up when
// the hook says so.
#pragma once

#include <netdb.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

namespace quorvel {

// Called once a slice while a bounded call waits; returning false gives the
// wait up. Null, the call just waits. A wait shorter than a slice never
// calls it.
using WaitHook = bool (*)();
// A window answers its screen reader's questions only from the hook, and a
// screen reader asks dozens of them for what it speaks, one after another:
// at a frame (16 ms) a slice, Orca spoke a notice shown during a wait 0.8 s
// late, and answered the keys pressed meanwhile too late for Qt, which
// waits 100 ms for it. A slice this short costs a waiting window about 2%
// of a core.
inline constexpr std::chrono::milliseconds wait_slice{1};

// Runs `context` until the operation on `s` that `start` begins has
// completed or `deadline` has passed; past the deadline the operation is
// cancelled and reported as timed out (std::errc::timed_out), and when
// `waiting` gives up, as cancelled (std::errc::operation_canceled). `start`
// is handed the completion handler. Returns the outcome and the bytes
// transferred.
template <typename Start>
std::pair<std::error_code, std::size_t> finish_by(asio::io_context& context,
                                                  asio::ip::tcp::socket& s,
                                                  std::chrono::steady_clock::time_point deadline,
                                                  WaitHook waiting, Start start) {
  using steady = std::chrono::steady_clock;
  std::error_code outcome = asio::error::would_block;
  std::size_t transferred = 0;
  start([&](const std::error_code& ec, std::size_t n = 0) {
    outcome = ec;
    transferred = n;
  });
  const auto next_stop = [&] {
    return waiting ? std::min(deadline, steady::now() + wait_slice) : deadline;
  };
  bool given_up = false;
  context.restart();
  context.run_until(next_stop());
  while (outcome == asio::error::would_block && steady::now() < deadline) {
    given_up = !waiting();
    if (given_up) {
      break;
    }
    context.restart();
    context.run_until(next_stop());
  }
  if (outcome == asio::error::would_block) {
    s.cancel();
    context.restart();
    context.run();
    if (outcome == asio::error::operation_aborted) {
      outcome =
          std::make_error_code(given_up ? std::errc::operation_canceled : std::errc::timed_out);
    }
  }
  return {outcome, transferred};
}

// What the system's resolver found for a host: its addresses, or why not.
struct LookedUp {
  struct Free {
    void operator()(addrinfo* addresses) const { ::freeaddrinfo(addresses); }
  };
  std::unique_ptr<addrinfo, Free> addresses;  // when status is 0
  int status = 0;                             // 0, or the resolver's EAI_ error
  int system_error = 0;                       // errno, when status is EAI_SYSTEM
};

// The system's resolver for `host`'s IPv4 addresses, bounded by `deadline`
// and waiting a slice at a time while `waiting` is given; a lookup that
// takes too long, or is given up, fails with the resolver's own EAI_AGAIN or
// EAI_CANCELED. A lookup given up on while the resolver is still at it is
// kept until the resolver has finished with it.
LookedUp look_up(const std::string& host, std::chrono::steady_clock::time_point deadline,
                 WaitHook waiting);

}  // namespace quorvel
