#include "connection.hpp"

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <string>

#include "answers.hpp"
#include "exchange.hpp"
#include "log.hpp"
#include "metrics.hpp"

namespace quorvel::board {

namespace {

using asio::awaitable;
using asio::ip::tcp;
using steady = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
constexpr auto no_throw = asio::experimental::as_tuple(asio::use_awaitable);

// Whatever a client does, its connection ends by then.
constexpr auto connection_limit = 10s;
// A client that has sent nothing by then gets the answer to an empty search.
constexpr auto first_bytes_limit = 2s;
// After the reply, how long the client's unread bytes are drained, so that
// closing does not reset the connection under a reply it has yet to read.
constexpr auto drain_limit = 200ms;
// Most requests fit the first read; a request that fills it may go on to
// post_limit and the one byte more that tells it is too large.
constexpr std::size_t first_read = 4096;
// No segment carries fewer bytes than IPv4's smallest, less TCP's options.
constexpr std::size_t fewest_in_a_full_segment = 536 - 40;

struct Peer {
  tcp::socket socket;
  std::string who;              // its address, for the log
  steady::time_point start;     // when it was accepted
  steady::time_point deadline;  // when it is closed, whatever it does
};

struct Request {
  RequestKind kind = RequestKind::search;
  std::string text;              // at most post_limit bytes
  std::size_t got = 0;           // bytes read, up to post_limit + 1
  bool oversize = false;         // more than post_limit bytes came
  bool may_have_unread = false;  // it stopped at its size, not at its end
  std::error_code failed;        // the connection failed before the request ended
};

using Transfer = std::pair<std::error_code, std::size_t>;

double milliseconds_since(steady::time_point start) {
  return std::chrono::duration<double, std::milli>(steady::now() - start).count();
}

// Reads through the reactor, so that other connections are served before
// it completes, even when the bytes are there already.
awaitable<Transfer> wait_and_read(Peer& peer, asio::mutable_buffer into, steady::time_point until) {
  asio::steady_timer timer(peer.socket.get_executor(), until);
  auto outcome =
      co_await (peer.socket.async_read_some(into, no_throw) || timer.async_wait(no_throw));
  if (outcome.index() == 1) {
    co_return Transfer{std::make_error_code(std::errc::timed_out), 0};
  }
  const auto [failed, n] = std::get<0>(outcome);
  co_return Transfer{failed, n};
}

// A request usually arrives before its connection is accepted: trying the
// read first spares arming a timer for it. Only reads bounded by the
// request's size may use it, since a read that succeeds at once does not
// let the other connections run.
awaitable<Transfer> read_now_or_wait(Peer& peer, asio::mutable_buffer into,
                                     steady::time_point until) {
  std::error_code now;
  const std::size_t n = peer.socket.read_some(into, now);
  if (now != asio::error::would_block) {
    co_return Transfer{now, n};
  }
  co_return co_await wait_and_read(peer, into, until);
}

// The protocol marks no request's end, and a client never half-closes: a
// request ends at the end of stream, or once no retransmission of a lost
// piece can still be coming. A post waits for that silence always, since a
// shorter one would store the first half of a post whose second half was
// lost once on the way. A search waits for it only when it may have come in
// more than one segment: a short one has arrived whole.
awaitable<void> read_rest(Peer& peer, Request& request) {
  for (;;) {
    if (request.got == request.text.size()) {
      if (request.text.size() > post_limit) {
        request.may_have_unread = true;
        co_return;
      }
      request.text.resize(post_limit + 1);
    }
    const asio::mutable_buffer rest(request.text.data() + request.got,
                                    request.text.size() - request.got);
    if (request.kind != RequestKind::post &&
        request.got < full_segment(peer.socket.native_handle())) {
      std::error_code now;
      const std::size_t n = peer.socket.read_some(rest, now);
      if (now == asio::error::would_block || now == asio::error::eof) {
        co_return;
      }
      request.failed = now;
      request.got += n;
      if (now) {
        co_return;
      }
      continue;
    }
    // A silence after a full segment is most likely a lost one that is yet
    // to come again, perhaps more than once: it is waited out four times.
    const int fd = peer.socket.native_handle();
    const auto silence_ends = steady::now() + retransmission_silence(fd) *
                                                  (ends_on_a_full_segment(fd, request.got) ? 4 : 1);
    const auto [more, n] =
        co_await read_now_or_wait(peer, rest, std::min(peer.deadline, silence_ends));
    if (more == asio::error::eof ||
        (more == std::errc::timed_out && steady::now() < peer.deadline)) {
      co_return;
    }
    // A reset or the connection's deadline in the middle of a request
    // leaves only part of it: storing that would put words on the board
    // that the writer never finished and was never told were kept.
    request.failed = more;
    request.got += n;
    if (more) {
      co_return;
    }
  }
}

awaitable<Request> read_request(Peer& peer) {
  Request request;
  request.text.resize(first_read);
  const auto [first, got] = co_await read_now_or_wait(
      peer, asio::buffer(request.text), std::min(peer.deadline, peer.start + first_bytes_limit));
  request.got = got;
  request.kind = classify(std::string_view(request.text.data(), got));
  if (first && first != std::errc::timed_out && first != asio::error::eof) {
    request.failed = first;
  } else if (!first && (request.kind == RequestKind::post || got == request.text.size() ||
                        got >= fewest_in_a_full_segment)) {
    co_await read_rest(peer, request);
    // The kind is told by the first bytes, which a longer read does not change.
  }
  request.oversize = request.got > post_limit;
  request.text.resize(std::min(request.got, post_limit));
  co_return request;
}

// Tries the write first: a reply usually fits the socket's buffer.
awaitable<std::error_code> send_reply(Peer& peer, std::string_view text) {
  std::error_code now;
  text.remove_prefix(peer.socket.write_some(asio::buffer(text.data(), text.size()), now));
  if (text.empty() || (now && now != asio::error::would_block)) {
    co_return now;
  }
  asio::steady_timer timer(peer.socket.get_executor(), peer.deadline);
  auto outcome =
      co_await (asio::async_write(peer.socket, asio::buffer(text.data(), text.size()), no_throw) ||
                timer.async_wait(no_throw));
  if (outcome.index() == 1) {
    co_return std::make_error_code(std::errc::timed_out);
  }
  co_return std::get<0>(std::get<0>(outcome));
}

// Bytes left unread when the socket closes make the kernel reset the
// connection, and the client may lose the reply: what it still sends is
// read and thrown away, for drain_limit at most, however fast it comes.
awaitable<void> drain(Peer& peer) {
  std::error_code ignored;
  peer.socket.shutdown(tcp::socket::shutdown_send, ignored);
  std::array<char, 4096> unread{};
  const auto drain_end = std::min(peer.deadline, steady::now() + drain_limit);
  while (steady::now() < drain_end) {
    const auto [failed, n] = co_await wait_and_read(peer, asio::buffer(unread), drain_end);
    if (failed) {
      co_return;
    }
  }
}

awaitable<void> serve(tcp::socket socket, std::string who, Store& store) {
  const auto start = steady::now();
  Peer peer{std::move(socket), std::move(who), start, start + connection_limit};
  std::error_code ignored;
  peer.socket.non_blocking(true, ignored);

  const Request request = co_await read_request(peer);
  if (request.failed) {
    log_line("%s %s %zu 0 abandoned: %s %.2fms", peer.who.c_str(),
             request.got == 0 ? "-" : kind_name(request.kind), request.got,
             request.failed.message().c_str(), milliseconds_since(start));
    count_request(request.kind, "abandoned", milliseconds_since(start) / 1000);
    co_return;
  }
  const Answer reply = co_await answer(store, request.kind, request.text, request.oversize,
                                       peer.socket.remote_endpoint(ignored).address());
  const std::error_code sent = co_await send_reply(peer, reply.reply);
  if (!sent && request.may_have_unread) {
    co_await drain(peer);
  }
  peer.socket.close(ignored);
  log_line("%s %s %zu %zu %s%s %.2fms", peer.who.c_str(), kind_name(request.kind), request.got,
           reply.reply.size(), reply.outcome.c_str(),
           sent ? (", reply not sent: " + sent.message()).c_str() : "", milliseconds_since(start));
  count_request(request.kind, reply.outcome, milliseconds_since(start) / 1000);
}

// Says that the board is busy and closes, without waiting for anything: a
// client past the cap gets no time and no descriptor beyond this. The
// request that has arrived is read first, since closing on unread bytes
// resets the connection under the reply.
void turn_away(tcp::socket& peer) {
  static constexpr std::string_view busy = "The board is busy. Try again in a moment.\n";
  std::error_code ignored;
  peer.non_blocking(true, ignored);
  peer.write_some(asio::buffer(busy.data(), busy.size()), ignored);
  peer.shutdown(tcp::socket::shutdown_send, ignored);
  std::array<char, 4096> request{};
  peer.read_some(asio::buffer(request), ignored);
  peer.close(ignored);
}

}  // namespace

std::string describe(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  std::string text;
  if (address.is_v6()) {
    text.append("[").append(address.to_string()).append("]");
  } else {
    text = address.to_string();
  }
  return text.append(":").append(std::to_string(endpoint.port()));
}

awaitable<void> accept_all(tcp::acceptor& acceptor, Store& store, Connections& connections) {
  for (;;) {
    tcp::socket peer(acceptor.get_executor());
    tcp::endpoint from;
    auto [failed] = co_await acceptor.async_accept(peer, from, no_throw);
    if (!acceptor.is_open()) {
      co_return;
    }
    if (failed) {
      // Out of file descriptors: wait for connections to end rather than spin.
      log_line("accept failed: %s", failed.message().c_str());
      asio::steady_timer pause(acceptor.get_executor(), 50ms);
      co_await pause.async_wait(no_throw);
      continue;
    }
    if (connections.open.fetch_add(1) >= connections.most) {
      const int open = connections.open.fetch_sub(1) - 1;
      log_line("%s turned away: %d connections open, %lld turned away in all",
               describe(from).c_str(), open, connections.turned_away.fetch_add(1) + 1);
      turn_away(peer);
      continue;
    }
    asio::co_spawn(acceptor.get_executor(), serve(std::move(peer), describe(from), store),
                   [&connections](const std::exception_ptr& failure) {
                     --connections.open;
                     if (failure) {
                       try {
                         std::rethrow_exception(failure);
                       } catch (const std::exception& e) {
                         log_line("a connection failed: %s", e.what());
                       } catch (...) {
                         log_line("a connection failed");
                       }
                     }
                   });
  }
}

}  // namespace quorvel::board
