#include "exchange.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <utf8.h>

#include <array>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace quorvel {

std::string ffre = "---";
std::string errore;
bool request_sent = false;
std::chrono::milliseconds exchange_wait_limit{10000};
bool (*exchange_waiting)() = nullptr;

namespace {

using steady = std::chrono::steady_clock;
using asio::ip::tcp;

// One context for every exchange: making a fresh one per request would cost
// an epoll instance and an eventfd each time.
asio::io_context& exchange_context() {
  static asio::io_context context{1};
  return context;
}

// Blocks until the operation that `start` begins has completed or `deadline`
// has passed; past the deadline the operation is cancelled and reported as
// timed out. Asio's blocking calls take no time-out, hence this.
template <typename Start>
std::pair<std::error_code, std::size_t> finish_by(tcp::socket& s, steady::time_point deadline,
                                                  Start start) {
  auto& context = exchange_context();
  std::error_code outcome = asio::error::would_block;
  std::size_t transferred = 0;
  start([&](const std::error_code& ec, std::size_t n = 0) {
    outcome = ec;
    transferred = n;
  });
  const auto next_stop = [&] {
    return exchange_waiting ? std::min(deadline, steady::now() + exchange_frame) : deadline;
  };
  bool given_up = false;
  context.restart();
  context.run_until(next_stop());
  while (outcome == asio::error::would_block && steady::now() < deadline) {
    given_up = !exchange_waiting();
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

// Waits until `s` can be read or written without blocking, or `deadline`
// has passed (std::errc::timed_out).
std::error_code wait_until_ready(tcp::socket& s, tcp::socket::wait_type what,
                                 steady::time_point deadline) {
  return finish_by(s, deadline, [&](auto done) { s.async_wait(what, done); }).first;
}

// One read of what has arrived, waiting for it until `deadline`; `failed`
// says why nothing was read (end of stream, time-out or a connection error).
// Asio tries the read at once and only then asks the reactor to wait.
std::size_t read_by(tcp::socket& s, asio::mutable_buffer into, steady::time_point deadline,
                    std::error_code& failed) {
  const auto [outcome, n] =
      finish_by(s, deadline, [&](auto done) { s.async_read_some(into, done); });
  failed = outcome;
  return n;
}

void write_connection_error(int number, const std::string& message) {
  std::cout << "Connection error " << std::endl;
  std::cout << "[Errno " << number << "] " << message << std::endl;
  errore = message;
}

// One lookup handed to the system's resolver, which fills it in on a thread
// of its own.
struct Lookup {
  std::string host;
  addrinfo hints{};
  gaicb request{};
};

// Lookups given up on while the resolver may still be writing to them: they
// are freed once it has finished. Never destroyed, since the resolver's
// thread may outlive the program's static objects.
std::vector<std::unique_ptr<Lookup>>& abandoned_lookups() {
  static auto* lookups = new std::vector<std::unique_ptr<Lookup>>;
  return *lookups;
}

void free_finished_abandoned_lookups() {
  std::erase_if(abandoned_lookups(), [](const std::unique_ptr<Lookup>& lookup) {
    if (::gai_error(&lookup->request) == EAI_INPROGRESS) {
      return false;
    }
    ::freeaddrinfo(lookup->request.ar_result);
    return true;
  });
}

// The system's resolver for `host`, bounded by `deadline` and waiting a frame
// at a time; a lookup that takes too long, or is given up, fails with the
// resolver's own EAI_AGAIN or EAI_CANCELED. Returns 0 or an EAI_ error.
int look_up(const std::string& host, steady::time_point deadline, addrinfo*& found) {
  // A dotted address needs no resolver, and handing it to one costs a
  // thread switch that would show in every exchange.
  addrinfo numeric{};
  numeric.ai_family = AF_INET;
  numeric.ai_socktype = SOCK_STREAM;
  numeric.ai_flags = AI_NUMERICHOST;
  if (!host.empty() && ::getaddrinfo(host.c_str(), nullptr, &numeric, &found) == 0) {
    return 0;
  }
  free_finished_abandoned_lookups();
  auto lookup = std::make_unique<Lookup>();
  lookup->host = host;
  lookup->hints.ai_family = AF_INET;
  lookup->hints.ai_socktype = SOCK_STREAM;
  lookup->request.ar_name = host.empty() ? nullptr : lookup->host.c_str();
  lookup->request.ar_request = &lookup->hints;
  gaicb* requests[] = {&lookup->request};
  if (const int started = ::getaddrinfo_a(GAI_NOWAIT, requests, 1, nullptr); started != 0) {
    return started;
  }
  int status = ::gai_error(&lookup->request);
  while (status == EAI_INPROGRESS) {
    const auto now = steady::now();
    const bool given_up = now >= deadline || (exchange_waiting && !exchange_waiting());
    if (given_up) {
      status = now >= deadline ? EAI_AGAIN : EAI_CANCELED;
      if (::gai_cancel(&lookup->request) != EAI_CANCELED) {
        abandoned_lookups().push_back(std::move(lookup));
      } else {
        ::freeaddrinfo(lookup->request.ar_result);
      }
      return status;
    }
    const auto wait = std::min<steady::duration>(
        deadline - now, exchange_waiting ? steady::duration(exchange_frame) : deadline - now);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
    const timespec slice{static_cast<time_t>(seconds.count()),
                         static_cast<long>(std::chrono::nanoseconds(wait - seconds).count())};
    ::gai_suspend(requests, 1, &slice);
    status = ::gai_error(&lookup->request);
  }
  found = lookup->request.ar_result;
  return status;
}

// Resolves `host` to its first IPv4 address with the system's resolver, by
// `deadline`. On failure writes the connection error and returns false.
bool resolve_ipv4(const std::string& host, steady::time_point deadline,
                  asio::ip::address_v4& address) {
  addrinfo* found = nullptr;
  const int status = look_up(host, deadline, found);
  if (status != 0) {
    if (status == EAI_SYSTEM) {
      const int number = errno;
      write_connection_error(number, std::generic_category().message(number));
    } else {
      write_connection_error(status, ::gai_strerror(status));
    }
    return false;
  }
  asio::ip::tcp::endpoint endpoint;
  std::memcpy(endpoint.data(), found->ai_addr, found->ai_addrlen);
  ::freeaddrinfo(found);
  address = endpoint.address().to_v4();
  return true;
}

}  // namespace

std::chrono::microseconds retransmission_silence(int socket) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 || info.tcpi_rto == 0) {
    return std::chrono::seconds(2);
  }
  return std::chrono::microseconds(std::int64_t{2} * info.tcpi_rto +
                                   std::int64_t{4} * info.tcpi_rtt);
}

// The most bytes that TCP's options take of a segment.
constexpr std::size_t options_room = 40;
// The kernel's first estimate of the peer's segments: IPv4's smallest.
constexpr std::size_t smallest_segment = 536;

bool ends_on_a_full_segment(int socket, std::size_t bytes) {
  tcp_info info{};
  socklen_t size = sizeof info;
  // The kernel's estimate of the peer's segments grows with the largest one
  // seen, so a text that came in one segment is as large as the estimate:
  // one segment counts as full only when it is as large as this side allows.
  return ::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_rcv_mss > 0 &&
         bytes > 0 && bytes % info.tcpi_rcv_mss == 0 &&
         (info.tcpi_rcv_mss + options_room >= info.tcpi_advmss || bytes > info.tcpi_rcv_mss);
}

bool may_end_on_a_full_segment(int socket, std::size_t bytes) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 || info.tcpi_rcv_mss == 0) {
    return bytes >= smallest_segment - options_room;
  }
  return bytes >= info.tcpi_rcv_mss && bytes % info.tcpi_rcv_mss == 0;
}

bool is_valid_utf8(std::string_view bytes) { return utf8::is_valid(bytes.begin(), bytes.end()); }

void invia_comandi(tcp::socket& s, std::string_view comando) {
  const auto deadline = steady::now() + exchange_wait_limit;
  // Non-blocking calls are tried first and the reactor is only asked to wait
  // when they would block: on loopback most of them never do, and every
  // system call saved shows in an exchange this short.
  if (!s.non_blocking()) {
    s.non_blocking(true);
  }
  for (std::string_view unsent = comando; !unsent.empty();) {
    std::error_code failed;
    const std::size_t n = s.write_some(asio::buffer(unsent.data(), unsent.size()), failed);
    request_sent = request_sent || n > 0;
    if (failed == asio::error::would_block) {
      failed = wait_until_ready(s, tcp::socket::wait_write, deadline);
    }
    if (failed) {
      throw std::system_error(failed);
    }
    unsent.remove_prefix(n);
  }

  std::array<char, reply_limit> reply{};
  std::error_code first;
  std::size_t received = read_by(s, asio::buffer(reply), deadline, first);
  if (first && first != asio::error::eof) {
    throw std::system_error(first);
  }
  // A reply that the network split arrives in several reads, and a lost
  // piece only after a retransmission: the server's close marks the end.
  // A server that stays open has finished once no retransmission can still
  // be coming.
  for (std::error_code next = first; !next && received < reply_limit;) {
    const auto rest = asio::buffer(reply.data() + received, reply_limit - received);
    // Most replies have ended, close and all, by the first read: only a
    // wait needs to know how long the silence may be.
    received += s.read_some(rest, next);
    if (next == asio::error::would_block) {
      const auto silence_ends = steady::now() + retransmission_silence(s.native_handle());
      received += read_by(s, rest, std::min(deadline, silence_ends), next);
    }
  }

  std::cout << "Killing connection..." << std::endl;
  s.close();

  std::string text(reply.data(), received);
  if (!is_valid_utf8(text)) {
    throw std::range_error("The server's reply is not valid UTF-8");
  }
  ffre = std::move(text);
}

void conn_sub_server(const std::pair<std::string, long long>& indirizzo_server,
                     std::string_view richie) {
  const auto& [host, port] = indirizzo_server;
  errore.clear();
  request_sent = false;
  try {
    tcp::socket s(exchange_context());
    s.open(tcp::v4());
    // Set now, so that the connect does not set it a second time.
    s.non_blocking(true);
    asio::ip::address_v4 address;
    if (!resolve_ipv4(host, steady::now() + exchange_wait_limit, address)) {
      return;
    }
    if (port < 0 || port > 65535) {
      throw std::out_of_range("The port must be a whole number from 0 to 65535, not " +
                              std::to_string(port));
    }
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
    const auto [connected, unused] = finish_by(s, steady::now() + exchange_wait_limit,
                                               [&](auto done) { s.async_connect(endpoint, done); });
    if (connected) {
      throw std::system_error(connected);
    }
    std::cout << "Succesfully connected to ('" << host << "', " << port << ")" << std::endl;
    invia_comandi(s, richie);
  } catch (const std::system_error& failure) {
    write_connection_error(failure.code().value(), failure.code().message());
  }
}

}  // namespace quorvel
