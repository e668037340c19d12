#include "exchange.hpp"

#include <netdb.h>

#include <array>
#include <asio/io_context.hpp>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <system_error>

#include "wire/silence.hpp"
#include "wire/utf8.hpp"

namespace quorvel {

std::string ffre = "---";
std::string errore;
bool request_sent = false;
bool connection_made = false;
std::chrono::milliseconds exchange_wait_limit{10000};
WaitHook exchange_waiting = nullptr;

namespace {

using steady = std::chrono::steady_clock;
using asio::ip::tcp;

// One context for every exchange: making a fresh one per request would cost
// an epoll instance and an eventfd each time.
asio::io_context& exchange_context() {
  static asio::io_context context{1};
  return context;
}

// Waits until `s` can be read or written without blocking, or `deadline`
// has passed (std::errc::timed_out).
std::error_code wait_until_ready(tcp::socket& s, tcp::socket::wait_type what,
                                 steady::time_point deadline) {
  return finish_by(exchange_context(), s, deadline, exchange_waiting,
                   [&](auto done) { s.async_wait(what, done); })
      .first;
}

// One read of what has arrived, waiting for it until `deadline`; `failed`
// says why nothing was read (end of stream, time-out or a connection error).
// Asio tries the read at once and only then asks the reactor to wait.
std::size_t read_by(tcp::socket& s, asio::mutable_buffer into, steady::time_point deadline,
                    std::error_code& failed) {
  const auto [outcome, n] = finish_by(exchange_context(), s, deadline, exchange_waiting,
                                      [&](auto done) { s.async_read_some(into, done); });
  failed = outcome;
  return n;
}

void write_connection_error(int number, const std::string& message) {
  std::cout << "Connection error " << std::endl;
  std::cout << "[Errno " << number << "] " << message << std::endl;
  errore = message;
}

// Resolves `host` to its first IPv4 address with the system's resolver, by
// `deadline`. On failure writes the connection error and returns false.
bool resolve_ipv4(const std::string& host, steady::time_point deadline,
                  asio::ip::address_v4& address) {
  const LookedUp found = look_up(host, deadline, exchange_waiting);
  if (found.status == EAI_SYSTEM) {
    write_connection_error(found.system_error, std::generic_category().message(found.system_error));
    return false;
  }
  if (found.status != 0) {
    write_connection_error(found.status, ::gai_strerror(found.status));
    return false;
  }
  asio::ip::tcp::endpoint endpoint;
  std::memcpy(endpoint.data(), found.addresses->ai_addr, found.addresses->ai_addrlen);
  address = endpoint.address().to_v4();
  return true;
}

// Sends the whole of `comando`, waiting for room by `deadline`.
void send_whole(tcp::socket& s, std::string_view comando, steady::time_point deadline) {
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
}

// Reads the reply into `reply` to its end, by `deadline`: a reply that the
// network split arrives in several reads, and a lost piece only after a
// retransmission, so one read is not the whole of it. The server's close
// marks the end; a server that stays open has finished once no
// retransmission can still be coming. Returns the bytes read.
std::size_t read_to_end(tcp::socket& s, std::array<char, reply_limit>& reply,
                        steady::time_point deadline) {
  std::error_code first;
  std::size_t received = read_by(s, asio::buffer(reply), deadline, first);
  if (first && first != asio::error::eof) {
    throw std::system_error(first);
  }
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
  return received;
}

}  // namespace

void invia_comandi(tcp::socket& s, std::string_view comando) {
  // Every wait below ends by this deadline: a server that never answers
  // cannot hold the exchange.
  const auto deadline = steady::now() + exchange_wait_limit;
  // Non-blocking calls are tried first and the reactor is only asked to wait
  // when they would block: on loopback most of them never do, and every
  // system call saved shows in an exchange this short.
  if (!s.non_blocking()) {
    s.non_blocking(true);
  }
  // 1. Send the whole request.
  send_whole(s, comando, deadline);
  // 2. Read the reply, at most reply_limit bytes, to its end: not only what
  // the first read returns.
  std::array<char, reply_limit> reply{};
  const std::size_t received = read_to_end(s, reply, deadline);
  // 3. and 4. Say that it is over, and close.
  std::cout << "Killing connection..." << std::endl;
  s.close();
  // 5. Decode strictly, and keep the reply.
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
  connection_made = false;
  try {
    // 1. A TCP stream socket for IPv4; set non-blocking now, so that the
    // connect does not set it a second time.
    tcp::socket s(exchange_context());
    s.open(tcp::v4());
    s.non_blocking(true);
    // 2. Connect: resolve the host, refuse a port out of range, connect.
    // The lookup and the connect each end by a deadline of their own.
    asio::ip::address_v4 address;
    if (!resolve_ipv4(host, steady::now() + exchange_wait_limit, address)) {
      return;
    }
    if (port < 0 || port > 65535) {
      throw std::out_of_range("The port must be a whole number from 0 to 65535, not " +
                              std::to_string(port));
    }
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
    const auto [connected, unused] =
        finish_by(exchange_context(), s, steady::now() + exchange_wait_limit, exchange_waiting,
                  [&](auto done) { s.async_connect(endpoint, done); });
    if (connected) {
      throw std::system_error(connected);
    }
    connection_made = true;
    // 3. Say where it is connected.
    std::cout << "Succesfully connected to ('" << host << "', " << port << ")" << std::endl;
    // 4. The inner half.
    invia_comandi(s, richie);
  } catch (const std::system_error& failure) {
    write_connection_error(failure.code().value(), failure.code().message());
  }
}

}  // namespace quorvel
