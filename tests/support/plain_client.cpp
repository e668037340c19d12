#include "plain_client.hpp"

#include <netinet/in.h>
#include <poll.h>

#include <stdexcept>
#include <thread>

namespace quorvel::testing {

unsigned short closed_port() {
  asio::io_context context;
  asio::ip::tcp::acceptor acceptor(context, {asio::ip::make_address_v4("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

bool has_ipv6_loopback() {
  asio::io_context context;
  asio::ip::tcp::acceptor probe(context);
  std::error_code failed;
  probe.open(asio::ip::tcp::v6(), failed);
  // Without a port of its own: a machine out of ephemeral ports still has
  // its ::1.
  const int on = 1;
  ::setsockopt(probe.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
  if (!failed) {
    probe.bind({asio::ip::address_v6::loopback(), 0}, failed);
  }
  return !failed;
}

asio::ip::tcp::socket socket_from(asio::io_context& context, const asio::ip::address& from) {
  asio::ip::tcp::socket socket(context);
  socket.open(from.is_v6() ? asio::ip::tcp::v6() : asio::ip::tcp::v4());
  const int on = 1;
  ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
  socket.bind({from, 0});
  return socket;
}

asio::ip::tcp::socket socket_from(asio::io_context& context, std::string_view from) {
  return socket_from(context, asio::ip::make_address(from));
}

asio::ip::address loopback_for(const asio::ip::address& from) {
  return from.is_v6() ? asio::ip::address(asio::ip::address_v6::loopback())
                      : asio::ip::address(asio::ip::address_v4::loopback());
}

namespace {

// Whether `peer` became ready for `events` before `until`.
bool ready_before(asio::ip::tcp::socket& peer, short events,
                  std::chrono::steady_clock::time_point until) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  pollfd ready{peer.native_handle(), events, 0};
  return left.count() > 0 && ::poll(&ready, 1, static_cast<int>(left.count())) != 0;
}

}  // namespace

void write_within(asio::ip::tcp::socket& peer, std::string_view data, std::error_code& failed,
                  std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  peer.non_blocking(true, failed);
  while (!failed && !data.empty()) {
    const std::size_t wrote = peer.write_some(asio::buffer(data.data(), data.size()), failed);
    data.remove_prefix(wrote);
    if (failed == asio::error::would_block) {
      failed.clear();
      if (!ready_before(peer, POLLOUT, until)) {
        failed = std::make_error_code(std::errc::timed_out);
      }
    }
  }
}

std::string read_to_end(asio::ip::tcp::socket& peer, std::error_code& failed,
                        std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string reply;
  std::error_code read;
  peer.non_blocking(true, read);
  while (!read) {
    if (!ready_before(peer, POLLIN, until)) {
      read = std::make_error_code(std::errc::timed_out);
      break;
    }
    char part[65536];
    reply.append(part, peer.read_some(asio::buffer(part), read));
    if (read == asio::error::would_block) {
      read.clear();
    }
  }
  if (read != asio::error::eof && !failed) {
    failed = read;
  }
  return reply;
}

std::string read_to_end(asio::ip::tcp::socket& peer) {
  std::error_code failed;
  std::string reply = read_to_end(peer, failed);
  if (failed == std::errc::timed_out) {
    throw std::runtime_error("the board had not closed the connection after " +
                             std::to_string(close_bound.count()) +
                             " s; it sent: " + reply.substr(0, 200));
  }
  return reply;
}

Asking left_open() {
  Asking how;
  how.half_close = false;
  return how;
}

Asked plain_exchange(asio::io_context& context, const asio::ip::tcp::endpoint& board,
                     std::string_view request, const Asking& how) {
  asio::ip::tcp::socket peer =
      how.from ? socket_from(context, *how.from) : asio::ip::tcp::socket(context);
  Asked asked;
  peer.connect(board, asked.failed);
  if (asked.failed) {
    return asked;
  }
  std::this_thread::sleep_for(how.pause);
  write_within(peer, request, asked.failed);
  if (how.half_close && !asked.failed) {
    peer.shutdown(asio::ip::tcp::socket::shutdown_send, asked.failed);
  }
  asked.reply = read_to_end(peer, asked.failed);
  return asked;
}

Asked plain_exchange(const asio::ip::tcp::endpoint& board, std::string_view request,
                     const Asking& how) {
  asio::io_context context;
  return plain_exchange(context, board, request, how);
}

std::string ask(unsigned short port, std::string_view request, std::string_view from,
                std::chrono::milliseconds pause) {
  const Asking how{asio::ip::make_address(from), true, pause};
  return plain_exchange({loopback_for(*how.from), port}, request, how).reply;
}

std::string ask_until(unsigned short port, std::string_view request, std::string_view wanted,
                      std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::string reply = ask(port, request);
  while (reply.find(wanted) == std::string::npos && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    reply = ask(port, request);
  }
  return reply;
}

}  // namespace quorvel::testing
