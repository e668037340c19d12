#include "connection.hpp"

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <iterator>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "answers.hpp"
#include "board_context.hpp"
#include "client_address.hpp"
#include "log.hpp"
#include "metrics.hpp"
#include "proxy_header.hpp"
#include "wire/silence.hpp"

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
// A client that has sent nothing by then gets the answer to an empty search,
// the only request that arrives as silence.
constexpr auto first_bytes_limit = 2s;
// After the reply, how long the client's unread bytes are drained, so that
// closing does not reset the connection under a reply it has yet to read.
constexpr auto drain_limit = 200ms;
// Most requests fit the first read; a request that fills it may go on to
// post_limit and the one byte more that tells it is too large.
constexpr std::size_t first_read = 4096;

// While the board is more than half full, a connection that has had its
// first second and has delivered less than this many bytes a second since
// then is put out, the slowest first, to make room: a crowd that trickles
// its requests would otherwise hold every place for the connection's 10 s.
// Far below what a distant, lossy link delivers.
constexpr double slowest_bytes_a_second = 1024;
constexpr auto judged_after = 1s;

struct Peer;
// The connections of one thread that have sent nothing yet, longest waiting
// first.
using Waiting = std::list<Peer*>;
// The connections of one thread that hold a place while they read the rest
// of their request.
struct Reading {
  std::list<Peer*> peers;
};
class Slot;

struct Peer {
  tcp::socket socket;
  std::string who;              // its address, for the log
  steady::time_point start;     // when it was accepted
  steady::time_point deadline;  // when it is closed, whatever it does
  bool waiting = false;         // listed in its thread's Waiting
  Waiting::iterator place{};    // where, while it is
  bool bumped = false;          // put out of that list by newer connections
  // While it reads the rest of its request: its place in its thread's
  // Reading, the bytes it has delivered, and the slot it holds.
  bool reading = false;
  std::list<Peer*>::iterator reading_place{};
  const std::size_t* got = nullptr;
  Slot* slot = nullptr;
  // To make room, while the board was more than half full: for being past
  // its address's share, or slow.
  bool put_out = false;
  ClientAddress client{};  // whose, for the shares
  // Bytes that came before the request: its proxy's header. A segment's
  // end is where the stream's bytes fill it, the header's too.
  std::size_t before = 0;
  // A proxy's health check, told by its header: answered as any request,
  // but neither logged nor counted as one, since it comes every second.
  // Only while it asks for what a check does.
  bool health_check = false;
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

// The protocol marks no request's end, and a client never half-closes: a
// request ends at the end of stream, or once no retransmission of a lost
// piece can still be coming. A post waits for that silence always, since a
// shorter one would store the first half of a post whose second half was
// lost once on the way. A search waits for it only when its bytes so far may
// end on a full segment: one that ends in a part-filled segment has arrived
// whole.
awaitable<void> read_rest(Peer& peer, Request& request, bool always_waits) {
  const int fd = peer.socket.native_handle();
  // A connection put out while its read had already ended reads no more.
  while (!peer.put_out) {
    if (request.got == request.text.size()) {
      if (request.text.size() > post_limit) {
        request.may_have_unread = true;
        co_return;
      }
      request.text.resize(post_limit + 1);
    }
    const asio::mutable_buffer rest(request.text.data() + request.got,
                                    request.text.size() - request.got);
    if (!always_waits && !may_end_on_a_full_segment(fd, peer.before + request.got)) {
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
    // Tried first, as the rest (or the end of stream) has usually come with
    // the first bytes: the socket is asked for its silence, and a timer
    // armed, only when there is one to wait out. A read that succeeds at
    // once does not let the other connections run, but this one is bounded
    // by the request's size.
    std::error_code more;
    std::size_t n = peer.socket.read_some(rest, more);
    if (more == asio::error::would_block) {
      // A silence after a full segment is most likely a lost one that is
      // yet to come again, perhaps more than once: it is waited out four
      // times.
      const auto silence_ends =
          steady::now() + retransmission_silence(fd) *
                              (ends_on_a_full_segment(fd, peer.before + request.got) ? 4 : 1);
      std::tie(more, n) = co_await wait_and_read(peer, rest, std::min(peer.deadline, silence_ends));
    }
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
  co_return;
}

// Takes `peer` out of its thread's Waiting, if it is there.
void stop_waiting(Peer& peer, Waiting& waiting, Connections& connections) {
  if (peer.waiting) {
    waiting.erase(peer.place);
    peer.waiting = false;
    --connections.waiting;
  }
}

// Lists `peer` in its thread's Waiting. A connection that has sent nothing
// yet holds a descriptor but no slot, so that idle connections cannot keep
// others from being served. As many as --max-connections may wait on the
// board; past that, the one that has waited longest on this thread is
// bumped: its wait is cancelled, and it is told that the board is busy.
void start_waiting(Peer& peer, Waiting& waiting, Connections& connections) {
  peer.place = waiting.insert(waiting.end(), &peer);
  peer.waiting = true;
  if (connections.waiting.fetch_add(1) >= connections.most) {
    Peer& longest = *waiting.front();
    stop_waiting(longest, waiting, connections);
    longest.bumped = true;
    std::error_code ignored;
    longest.socket.cancel(ignored);
  }
}

// Takes `peer` out of its thread's Waiting however its frame ends.
struct WaitingPlace {
  Peer& peer;
  Waiting& waiting;
  Connections& connections;
  ~WaitingPlace() { stop_waiting(peer, waiting, connections); }
};

// One of the --max-connections served at once, held for the object's life
// when it was `wanted` and there was one free.
class Slot {
 public:
  Slot(Connections& connections, bool wanted)
      : connections_(connections),
        held_(wanted && connections.open.fetch_add(1) < connections.most) {
    if (wanted && !held_) {
      --connections_.open;
    }
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() { give_up(); }
  bool held() const { return held_; }
  // Makes room at once for the next connection.
  void give_up() {
    if (held_) {
      --connections_.open;
      held_ = false;
    }
  }

 private:
  Connections& connections_;
  bool held_;
};

// Lists `peer`, which holds `slot`, in its thread's Reading while it reads
// the rest of its request.
class ReadingPlace {
 public:
  ReadingPlace(Peer& peer, const Request& request, Slot& slot, Reading& reading)
      : peer_(peer), reading_(reading) {
    peer.reading_place = reading.peers.insert(reading.peers.end(), &peer);
    peer.reading = true;
    peer.got = &request.got;
    peer.slot = &slot;
  }
  ReadingPlace(const ReadingPlace&) = delete;
  ReadingPlace& operator=(const ReadingPlace&) = delete;
  ~ReadingPlace() {
    if (peer_.reading) {
      reading_.peers.erase(peer_.reading_place);
      peer_.reading = false;
    }
  }

 private:
  Peer& peer_;
  Reading& reading_;
};

// Puts `peer`, which reads the rest of its request in `reading`, out: it
// gives up its slot at once, for the connection about to take one, and is
// told that the board is busy.
void put_out(Peer& peer, Reading& reading) {
  peer.put_out = true;
  peer.slot->give_up();
  reading.peers.erase(peer.reading_place);
  peer.reading = false;
  std::error_code ignored;
  peer.socket.cancel(ignored);
  log_put_out(peer.socket.get_executor(), describe(peer.client));
}

// While the board is more than half full, the connections of the addresses
// that hold more than an even share of the places held on this thread are
// put out first, whatever their age or rate, the fullest address first and
// its newest connection first, until each holds its share or the board is
// half full: a crowd of a few addresses that each take a place and give it
// up within the first second, or deliver just fast enough, would otherwise
// keep everyone else out. Addresses that hold a place each are let be.
void put_out_past_their_share(Reading& reading, Connections& connections) {
  std::vector<std::pair<ClientAddress, Peer*>> by_address;
  by_address.reserve(reading.peers.size());
  std::transform(reading.peers.begin(), reading.peers.end(), std::back_inserter(by_address),
                 [](Peer* peer) { return std::pair(peer->client, peer); });
  // Grouped by address, oldest first within each, as the list holds them.
  std::stable_sort(by_address.begin(), by_address.end(), [](const auto& a, const auto& b) {
    return std::pair(a.first.family, a.first.bits) < std::pair(b.first.family, b.first.bits);
  });
  struct Held {
    std::size_t first = 0;  // its connections in by_address, from here
    std::size_t count = 0;
  };
  std::vector<Held> held;
  for (std::size_t i = 0; i < by_address.size(); ++i) {
    if (i == 0 || !(by_address[i - 1].first == by_address[i].first)) {
      held.push_back({i, 0});
    }
    ++held.back().count;
  }
  std::stable_sort(held.begin(), held.end(),
                   [](const Held& a, const Held& b) { return a.count > b.count; });
  const auto half = connections.most / 2;
  for (Held& address : held) {
    // More than places / addresses, in whole numbers.
    while (address.count * held.size() > by_address.size() && connections.open.load() > half) {
      --address.count;
      put_out(*by_address[address.first + address.count].second, reading);
    }
  }
}

// While the board is more than half full, puts out this thread's
// connections until it is half full: first those past their address's
// share, then the slow, slowest first. Looked for as each connection
// comes, among this thread's share of the board's, while it is so full.
void make_room(Reading& reading, Connections& connections) {
  const auto now = steady::now();
  const auto half = connections.most / 2;
  if (connections.open.load() <= half) {
    return;
  }
  put_out_past_their_share(reading, connections);
  std::vector<std::pair<double, Peer*>> slow;  // by the bytes a second each delivered
  for (Peer* peer : reading.peers) {
    const std::chrono::duration<double> judged = now - peer->start - judged_after;
    if (judged.count() > 0 &&
        static_cast<double>(*peer->got) < slowest_bytes_a_second * judged.count()) {
      const std::chrono::duration<double> age = now - peer->start;
      slow.emplace_back(static_cast<double>(*peer->got) / age.count(), peer);
    }
  }
  const auto open = connections.open.load();
  const auto excess = open > half ? std::min<std::size_t>(slow.size(), open - half) : 0;
  std::partial_sort(slow.begin(), slow.begin() + static_cast<std::ptrdiff_t>(excess), slow.end());
  slow.resize(excess);
  for (const auto& [rate, peer] : slow) {
    if (connections.open.load() <= half) {
      return;
    }
    put_out(*peer, reading);
  }
}

// The first bytes of a request, waited for until the first-byte limit after
// the connection began, in `waiting`, the list of idle connections,
// meanwhile. Returns how the read ended: at its first bytes, the end of
// stream, the limit (timed out), or a failure.
awaitable<std::error_code> read_first_bytes(Peer& peer, Request& request, Waiting& waiting,
                                            Connections& connections) {
  if (request.got > 0) {
    co_return std::error_code();  // came with the proxy's header
  }
  request.text.resize(first_read);
  const auto into = asio::buffer(request.text);
  std::error_code first;
  std::size_t got = peer.socket.read_some(into, first);
  if (first == asio::error::would_block) {
    start_waiting(peer, waiting, connections);
    if (!peer.bumped) {
      std::tie(first, got) = co_await wait_and_read(
          peer, into, std::min(peer.deadline, peer.start + first_bytes_limit));
    }
    stop_waiting(peer, waiting, connections);
  }
  request.got = got;
  if (first && first != std::errc::timed_out && first != asio::error::eof) {
    request.failed = first;
  }
  co_return first;
}

// The proxy's header that begins the connection, read as its first bytes
// are, waited for without a slot and within the first-byte limit: a
// connection that is no proxy's must not hold its descriptor for long. What
// came after it is the start of the request. Returns the header, or why
// the connection is not a proxy's.
awaitable<ProxyHeader> read_header_first(Peer& peer, Request& request, Waiting& waiting,
                                         Connections& connections) {
  request.text.resize(first_read);
  std::size_t got = 0;
  ProxyHeader header;
  while (header.kind == ProxyHeader::Kind::incomplete) {
    const auto into = asio::buffer(request.text.data() + got, request.text.size() - got);
    std::error_code failed;
    std::size_t n = peer.socket.read_some(into, failed);
    if (failed == asio::error::would_block) {
      if (!peer.waiting) {
        start_waiting(peer, waiting, connections);
      }
      if (peer.bumped) {
        header.why = "put out by newer connections";
        break;
      }
      std::tie(failed, n) = co_await wait_and_read(
          peer, into, std::min(peer.deadline, peer.start + first_bytes_limit));
    }
    if (failed) {
      header.why =
          peer.bumped ? "put out by newer connections"
          : failed == asio::error::eof
              ? "closed before a whole header"
              : failed.message() + (got == 0 ? " before any header" : " within its header");
      break;
    }
    got += n;
    header = read_proxy_header(std::string_view(request.text.data(), got));
  }
  stop_waiting(peer, waiting, connections);
  if (header.kind == ProxyHeader::Kind::complete) {
    request.text.erase(0, header.length);
    request.got = got - header.length;
    request.text.resize(first_read);
    peer.before = header.length;
  } else {
    header.kind = ProxyHeader::Kind::invalid;
    request.got = got;
  }
  co_return header;
}

// Behind a proxy: its header, and the client that it names, who becomes
// `from`. Returns false, after saying why in the log, when there is none,
// or when it comes from a peer that is no proxy the board believes: any
// client that reaches the board past the proxy could name any address,
// and take another's limits or escape its own. Such a connection is
// closed unanswered, and its line names the peer itself.
awaitable<bool> take_proxy_header(BoardContext& board, Peer& peer, Request& request,
                                  tcp::endpoint& from, Waiting& waiting) {
  Connections& connections = board.connections;
  const ProxyHeader header = co_await read_header_first(peer, request, waiting, connections);
  if (header.kind != ProxyHeader::Kind::complete) {
    log_request(peer.socket.get_executor(), "%s - %zu 0 closed: no PROXY header: %s %.2fms",
                peer.who.c_str(), request.got, header.why.c_str(), milliseconds_since(peer.start));
    co_return false;
  }
  if (!in_networks(*connections.proxies.load(), from.address())) {
    log_request(peer.socket.get_executor(), "%s - %zu 0 %s %.2fms", peer.who.c_str(),
                header.length + request.got,
                logged(RequestEnd::refused(Refusal::proxy_peer)).c_str(),
                milliseconds_since(peer.start));
    if (board.metrics != nullptr) {
      board.metrics->count_refusal(Refusal::proxy_peer);
    }
    co_return false;
  }
  if (header.client) {
    from = *header.client;
    peer.who = describe(from);
  }
  peer.health_check = header.health_check;
  co_return true;
}

// The rest of a request after its first bytes, which ended as `first` says,
// and what kind of request it is.
awaitable<void> read_rest_of_request(Peer& peer, Request& request, std::error_code first) {
  const std::string_view so_far(request.text.data(), request.got);
  // "p", "po" and so on may be the start of a post that arrives slowly: it
  // waits for the rest as a post does.
  const bool may_be_a_post =
      classify(so_far) == RequestKind::post || (request.got > 0 && post_prefix.starts_with(so_far));
  // A first read that filled its buffer, header and all, may have left more.
  if (!first &&
      (may_be_a_post || peer.before + request.got == first_read ||
       may_end_on_a_full_segment(peer.socket.native_handle(), peer.before + request.got))) {
    co_await read_rest(peer, request, may_be_a_post);
  }
  request.oversize = request.got > post_limit;
  request.text.resize(std::min(request.got, post_limit));
  request.kind = classify(request.text);
  co_return;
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

// One of the connections being drained, held for the object's life when
// there was room for it.
class Draining {
 public:
  explicit Draining(Connections& connections)
      : connections_(connections),
        held_(connections.draining.fetch_add(1) < connections.most_draining) {}
  Draining(const Draining&) = delete;
  Draining& operator=(const Draining&) = delete;
  ~Draining() { --connections_.draining; }
  bool held() const { return held_; }

 private:
  Connections& connections_;
  bool held_;
};

// Bytes left unread when the socket closes make the kernel reset the
// connection, and the client may lose the reply: what it still sends is
// read and thrown away, for drain_limit at most, however fast it comes.
// Only while the descriptors kept for it last: a crowd turned away must not
// take those that accepting the next connection needs.
awaitable<void> drain(Peer& peer, Connections& connections) {
  std::error_code ignored;
  peer.socket.shutdown(tcp::socket::shutdown_send, ignored);
  const Draining room(connections);
  if (!room.held()) {
    co_return;
  }
  std::array<char, first_read> unread{};
  const auto drain_end = std::min(peer.deadline, steady::now() + drain_limit);
  while (steady::now() < drain_end) {
    const auto [failed, n] = co_await wait_and_read(peer, asio::buffer(unread), drain_end);
    if (failed) {
      co_return;
    }
  }
}

// What a search's bound learns of its client: that it has gone, once the
// socket reports an error (a reset) or the connection ends, whichever
// comes first. A client that merely closes cannot be told from one that
// only closed its sending side, and is waited for until the deadline.
class ClientWatch {
 public:
  explicit ClientWatch(tcp::socket& socket) {
    socket.async_wait(tcp::socket::wait_error, [gone = gone_](const std::error_code& failed) {
      if (!failed) {
        gone->store(true);
      }
    });
  }
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;
  ~ClientWatch() { gone_->store(true); }

  SearchBound bound(steady::time_point deadline) const { return {deadline, gone_}; }

 private:
  std::shared_ptr<std::atomic<bool>> gone_ = std::make_shared<std::atomic<bool>>(false);
};

// Counts a request of `kind` that ended as `end` says, begun at `start`,
// in the board's metrics while it serves them.
void count_request(BoardContext& board, RequestKind kind, const RequestEnd& end,
                   steady::time_point start) {
  if (board.metrics != nullptr) {
    board.metrics->count_request(kind, end, milliseconds_since(start) / 1000);
  }
}

// Logs and counts a request whose connection failed before it had ended:
// one of no bytes has no kind yet.
void say_abandoned(BoardContext& board, Peer& peer, const Request& request) {
  log_request(peer.socket.get_executor(), "%s %s %zu 0 abandoned: %s %.2fms", peer.who.c_str(),
              request.got == 0 ? "-" : kind_name(request.kind), request.got,
              request.failed.message().c_str(), milliseconds_since(peer.start));
  count_request(board, request.kind, RequestEnd::abandoned(request.failed.message()), peer.start);
}

// A thread's lists of its connections.
struct OnThread {
  Waiting waiting;
  Reading reading;
};

// The answer to `request` from `from`. A board that reads no PROXY header
// refuses a request that begins with one: taken on trust, it would let any
// client pass for any address, and a proxy set to send them is seen at once.
awaitable<Answer> answer_request(BoardContext& board, const Request& request,
                                 const asio::ip::address& from, SearchBound bound) {
  if (!board.connections.proxy_protocol &&
      read_proxy_header(request.text).kind == ProxyHeader::Kind::complete) {
    co_return Answer{
        "Not served: this board reads no PROXY protocol header. Start it with "
        "--proxy-protocol behind a proxy that sends one.\n",
        RequestEnd::refused(Refusal::proxy_header)};
  }
  co_return co_await answer(board, request.kind, request.text, request.oversize, from, bound);
}

// Counts and logs, once a second for all, a connection told that the board
// is busy: turned away, or put out to make room.
void count_turned_away(Peer& peer, Connections& connections) {
  ++connections.turned_away;
  log_turned_away(peer.socket.get_executor());
}

// GCC 12 with the sanitizers takes the frame's own operator delete, which
// Asio pairs with its operator new, for a mismatch with the global operator
// new that the latter calls, and warns, falsely.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
awaitable<void> serve(tcp::socket socket, tcp::endpoint from, BoardContext& board,
                      std::shared_ptr<OnThread> lists) {
  Connections& connections = board.connections;
  Waiting* const waiting = &lists->waiting;
  Reading* const reading = &lists->reading;
  const auto start = steady::now();
  Peer peer{std::move(socket), describe(from), start, start + connection_limit};
  std::error_code ignored;
  peer.socket.non_blocking(true, ignored);
  const WaitingPlace place{peer, *waiting, connections};
  Request request;
  if (connections.proxy_protocol &&
      !co_await take_proxy_header(board, peer, request, from, *waiting)) {
    co_return;
  }
  // Counted from the start, while it waits for its first bytes too: an
  // address that opens connections and sends nothing would otherwise fill
  // the room for waiting ones, and its newest would bump everyone else's.
  // Past its share it is turned away before it waits at all.
  const AddressHold share(connections.per_address, from.address());
  peer.client = client_address(from.address());

  std::error_code first;
  if (share.held()) {
    first = co_await read_first_bytes(peer, request, *waiting, connections);
  }
  if (request.failed && !peer.bumped) {
    say_abandoned(board, peer, request);
    co_return;
  }
  if (share.held() && !peer.bumped) {
    make_room(*reading, connections);
  }
  Slot slot(connections, share.held() && !peer.bumped);
  // A client turned away is told so, and what it still sends is read until
  // it closes, as after any reply that may have left bytes unread; it gets
  // no line of its own in the log.
  bool turned_away = !slot.held();
  // Never logged nor counted by its outcome: the connections count it.
  Answer reply{"The board is busy. Try again in a moment.\n", {}};
  // Named, not a temporary of the co_await: GCC 12 destroys some of those
  // twice.
  std::optional<ClientWatch> watch;
  if (turned_away) {
    count_turned_away(peer, connections);
  } else {
    // Named, as `watch` is.
    std::optional<ReadingPlace> listed;
    listed.emplace(peer, request, slot, *reading);
    co_await read_rest_of_request(peer, request, first);
    listed.reset();
    if (peer.put_out) {
      turned_away = true;
      count_turned_away(peer, connections);
    } else if (request.failed) {
      say_abandoned(board, peer, request);
      co_return;
    }
  }
  if (!turned_away) {
    SearchBound bound;
    if (request.kind == RequestKind::search) {
      bound = watch.emplace(peer.socket).bound(peer.deadline);
    }
    reply = co_await answer_request(board, request, from.address(), bound);
  }
  const std::error_code sent = co_await send_reply(peer, reply.reply);
  if (!sent && (turned_away || request.may_have_unread)) {
    co_await drain(peer, connections);
  }
  peer.socket.close(ignored);
  if (turned_away) {
    co_return;
  }
  // A health check asks for the index, or for nothing, as a check that
  // only connects does. A connection of the proxy's own that asks for
  // anything else is a request, logged and counted as the proxy's.
  if (peer.health_check &&
      (request.kind == RequestKind::index || (request.got == 0 && first == asio::error::eof))) {
    if (board.metrics != nullptr) {
      board.metrics->count_health_check();
    }
    co_return;
  }
  log_request(
      peer.socket.get_executor(), "%s %s %zu %zu %s%s %.2fms", peer.who.c_str(),
      kind_name(request.kind), request.got, reply.reply.size(), logged(reply.outcome).c_str(),
      sent ? (", reply not sent: " + sent.message()).c_str() : "", milliseconds_since(start));
  count_request(board, request.kind, reply.outcome, start);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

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

namespace {

// Logs how a connection's frame ended, when it ended on an exception.
void report_failure(const std::exception_ptr& failure) {
  if (!failure) {
    return;
  }
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    log_line("a connection failed: %s", e.what());
  } catch (...) {
    log_line("a connection failed");
  }
}

}  // namespace

awaitable<void> accept_all(tcp::acceptor& acceptor, BoardContext& board) {
  // Shared with the connections, which may outlive this loop.
  const auto lists = std::make_shared<OnThread>();
  for (;;) {
    tcp::socket peer(acceptor.get_executor());
    tcp::endpoint from;
    auto [failed] = co_await acceptor.async_accept(peer, from, no_throw);
    // One accepted as the board began to stop is served in its grace, as
    // those before it: the listening socket may outlive the board, and its
    // successor serves what comes after.
    if (!failed) {
      ++board.connections.accepted;
      asio::co_spawn(acceptor.get_executor(), serve(std::move(peer), from, board, lists),
                     [&accepted = board.connections.accepted](const std::exception_ptr& failure) {
                       --accepted;
                       report_failure(failure);
                     });
    }
    if (!acceptor.is_open()) {
      co_return;
    }
    if (failed) {
      // Out of file descriptors: wait for connections to end rather than spin.
      log_line("accept failed: %s", failed.message().c_str());
      asio::steady_timer pause(acceptor.get_executor(), 50ms);
      co_await pause.async_wait(no_throw);
    }
  }
}

}  // namespace quorvel::board
