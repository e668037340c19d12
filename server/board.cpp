// quorvel-board: the board server that QUORVEL talks to. One request per
// connection: it reads the request, answers, and closes.
#include <sys/resource.h>
#include <utf8.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "exchange.hpp"
#include "protocol.hpp"
#include "store.hpp"

#ifndef QUORVEL_VERSION
#error "the build must define QUORVEL_VERSION"
#endif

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

struct Options {
  std::string host = "127.0.0.1";
  unsigned short port = 1000;
  std::string db = "board.db";
  int max_connections = 4096;
};

struct Board {
  Store& store;
  int max_connections;
  int active = 0;
  long long turned_away = 0;
  long long cached_version = -1;
  std::string cached_home;
};

// Reads through the reactor, so other connections are served before it
// completes, even when the bytes are there already.
awaitable<std::pair<std::error_code, std::size_t>> wait_and_read_until(tcp::socket& peer,
                                                                       asio::mutable_buffer into,
                                                                       steady::time_point until) {
  asio::steady_timer timer(peer.get_executor(), until);
  auto outcome = co_await (peer.async_read_some(into, no_throw) || timer.async_wait(no_throw));
  if (outcome.index() == 1) {
    co_return std::pair{std::make_error_code(std::errc::timed_out), std::size_t{0}};
  }
  const auto [ec, n] = std::get<0>(outcome);
  co_return std::pair{ec, n};
}

// A request usually arrives before its connection is accepted, and a reply
// usually fits the socket's buffer: trying the call first spares arming a
// timer for it. Only reads bounded by the request's size may use it, since
// a read that succeeds at once does not let the other connections run.
awaitable<std::pair<std::error_code, std::size_t>> read_until(tcp::socket& peer,
                                                              asio::mutable_buffer into,
                                                              steady::time_point until) {
  std::error_code now;
  const std::size_t n_now = peer.read_some(into, now);
  if (now != asio::error::would_block) {
    co_return std::pair{now, n_now};
  }
  co_return co_await wait_and_read_until(peer, into, until);
}

awaitable<std::error_code> write_until(tcp::socket& peer, std::string_view text,
                                       steady::time_point until) {
  std::error_code now;
  text.remove_prefix(peer.write_some(asio::buffer(text.data(), text.size()), now));
  if (text.empty() || (now && now != asio::error::would_block)) {
    co_return now;
  }
  asio::steady_timer timer(peer.get_executor(), until);
  auto outcome =
      co_await (asio::async_write(peer, asio::buffer(text.data(), text.size()), no_throw) ||
                timer.async_wait(no_throw));
  if (outcome.index() == 1) {
    co_return std::make_error_code(std::errc::timed_out);
  }
  co_return std::get<0>(std::get<0>(outcome));
}

// Hands a post to the store's writer and resumes once it is durable.
awaitable<long long> store_post(Store& store, Post post) {
  auto executor = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(long long)>(
      [&store, executor](auto handler, Post&& post) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto work = std::make_shared<asio::executor_work_guard<asio::any_io_executor>>(executor);
        store.add(std::move(post), [shared, work](long long id) {
          asio::post(work->get_executor(), [shared, id] { (*shared)(id); });
        });
      },
      asio::use_awaitable, std::move(post));
}

const std::string& home(Board& board) {
  const long long version = board.store.version();
  if (version != board.cached_version) {
    board.cached_home = home_text(board.store.count(), board.store.newest_names(5));
    board.cached_version = version;
  }
  return board.cached_home;
}

struct Answer {
  std::string reply;
  std::string outcome = "ok";
};

awaitable<Answer> answer_post(Board& board, std::string_view request, bool oversize) {
  if (oversize) {
    co_return Answer{"Not stored: a post may hold at most 64 KiB.\n", "refused: too large"};
  }
  if (!utf8::is_valid(request.begin(), request.end())) {
    co_return Answer{"Not stored: the post is not valid UTF-8.\n", "refused: not UTF-8"};
  }
  Post post = split_post(request);
  if (post.name.empty()) {
    co_return Answer{"Not stored: a post needs a name. Type it in the request field.\n",
                     "refused: no name"};
  }
  if (post.article.empty()) {
    co_return Answer{"Not stored: the article is empty.\n", "refused: no article"};
  }
  const std::string name = post.name;
  const long long id = co_await store_post(board.store, std::move(post));
  if (id < 0) {
    co_return Answer{"Not stored: the board could not save the post. Try again.\n",
                     "failed: store"};
  }
  co_return Answer{std::string(cut_at_character("Stored post #" + std::to_string(id) + " under \"" +
                                                name + "\".\n")),
                   "ok"};
}

awaitable<Answer> answer(Board& board, RequestKind kind, std::string_view request, bool oversize) {
  switch (kind) {
    case RequestKind::index:
      co_return Answer{home(board)};
    case RequestKind::post:
      co_return co_await answer_post(board, request, oversize);
    case RequestKind::search:
      break;
  }
  if (!utf8::is_valid(request.begin(), request.end())) {
    co_return Answer{"The search text is not valid UTF-8.\n", "refused: not UTF-8"};
  }
  co_return Answer{search_text(request, board.store.search(request, 100))};
}

std::string describe(const tcp::endpoint& peer) {
  return peer.address().to_string() + ":" + std::to_string(peer.port());
}

double milliseconds_since(steady::time_point start) {
  return std::chrono::duration<double, std::milli>(steady::now() - start).count();
}

// Log lines are written with fprintf and flushed in batches: the flush
// waits behind the handlers that are ready already, so under load one write
// carries many lines, and on an idle board a line goes out at once.
void flush_log_soon(const asio::any_io_executor& executor) {
  static bool flush_queued = false;
  if (!flush_queued) {
    flush_queued = true;
    asio::post(executor, [] {
      flush_queued = false;
      std::fflush(stderr);
    });
  }
}

awaitable<void> serve(tcp::socket peer, tcp::endpoint from, Board& board) {
  const auto start = steady::now();
  const auto deadline = start + connection_limit;
  const std::string who = describe(from);
  std::error_code ignored;
  peer.non_blocking(true, ignored);
  // Most requests fit the first read; only a post needs room for 64 KiB and
  // the one byte more that tells it is too large.
  std::string request(reply_limit, '\0');

  auto [first, got] = co_await read_until(peer, asio::buffer(request),
                                          std::min(deadline, start + first_bytes_limit));
  if (first && first != std::errc::timed_out && first != asio::error::eof) {
    std::fprintf(stderr, "%s - 0 0 failed: %s %.2fms\n", who.c_str(), first.message().c_str(),
                 milliseconds_since(start));
    flush_log_soon(peer.get_executor());
    co_return;
  }
  const RequestKind kind = classify(std::string_view(request.data(), got));
  if (kind == RequestKind::post && !first) {
    // The protocol does not mark a post's end, and a client never half-closes:
    // a post ends at the end of stream, or once no retransmission of a lost
    // piece can still be coming. A shorter silence would store the first
    // half of a post whose second half was lost once on the way.
    request.resize(post_limit + 1);
    while (got < request.size()) {
      const auto silence_ends = steady::now() + retransmission_silence(peer.native_handle());
      const auto [more, n] =
          co_await read_until(peer, asio::buffer(request.data() + got, request.size() - got),
                              std::min(deadline, silence_ends));
      if (more == asio::error::eof || (more == std::errc::timed_out && steady::now() < deadline)) {
        break;
      }
      // A reset or the connection's deadline in the middle of a post leaves
      // only part of it: storing that would put words on the board that
      // the writer never finished and was never told were kept.
      if (more) {
        std::fprintf(stderr, "%s post %zu 0 abandoned: %s %.2fms\n", who.c_str(), got,
                     more.message().c_str(), milliseconds_since(start));
        flush_log_soon(peer.get_executor());
        co_return;
      }
      got += n;
    }
  }
  // Bytes left unread when the socket closes make the kernel reset the
  // connection, and the client may lose the reply. Only a request that
  // filled its buffer can have left any.
  const bool may_have_unread = got == request.size();
  const bool oversize = got > post_limit;
  request.resize(std::min(got, post_limit));

  const Answer reply = co_await answer(board, kind, request, oversize);
  std::error_code sent = co_await write_until(peer, reply.reply, deadline);
  if (!sent && may_have_unread) {
    peer.shutdown(tcp::socket::shutdown_send, ignored);
    std::array<char, 4096> unread{};
    const auto drain_end = std::min(deadline, steady::now() + drain_limit);
    for (;;) {
      // A client may send for as long as it is read: each read waits its
      // turn, so that it cannot hold the board's one thread.
      const auto [drained, n] = co_await wait_and_read_until(peer, asio::buffer(unread), drain_end);
      if (drained) {
        break;
      }
    }
  }
  peer.close(ignored);
  std::fprintf(stderr, "%s %s %zu %zu %s%s %.2fms\n", who.c_str(), kind_name(kind), got,
               reply.reply.size(), reply.outcome.c_str(),
               sent ? (", reply not sent: " + sent.message()).c_str() : "",
               milliseconds_since(start));
  flush_log_soon(peer.get_executor());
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

awaitable<void> accept_all(tcp::acceptor& acceptor, Board& board) {
  for (;;) {
    tcp::socket peer(acceptor.get_executor());
    tcp::endpoint from;
    auto [failed] = co_await acceptor.async_accept(peer, from, no_throw);
    if (!acceptor.is_open()) {
      co_return;
    }
    if (failed) {
      // Out of file descriptors: wait for connections to end rather than spin.
      std::fprintf(stderr, "accept failed: %s\n", failed.message().c_str());
      flush_log_soon(acceptor.get_executor());
      asio::steady_timer pause(acceptor.get_executor(), 50ms);
      co_await pause.async_wait(no_throw);
      continue;
    }
    if (board.active >= board.max_connections) {
      ++board.turned_away;
      std::fprintf(stderr, "%s turned away: %d connections open, %lld turned away in all\n",
                   describe(from).c_str(), board.active, board.turned_away);
      flush_log_soon(acceptor.get_executor());
      turn_away(peer);
      continue;
    }
    ++board.active;
    asio::co_spawn(acceptor.get_executor(), serve(std::move(peer), from, board),
                   [&board](const std::exception_ptr&) { --board.active; });
  }
}

const char* usage =
    "usage: quorvel-board [--listen HOST:PORT] [--db PATH] [--max-connections N]\n"
    "\n"
    "Serves a QUORVEL message board.\n"
    "\n"
    "  --listen HOST:PORT     address to listen on (default 127.0.0.1:1000)\n"
    "  --db PATH              SQLite database of the posts (default board.db)\n"
    "  --max-connections N    connections served at once; more are told the board is busy\n"
    "                         and closed (default 4096)\n"
    "  --help                 show this text\n"
    "  --version              show the version\n";

bool parse_number(std::string_view text, long long low, long long high, long long& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && value >= low && value <= high;
}

// Returns the options, or an exit code when the program should stop now.
std::variant<Options, int> parse_options(int argc, char* argv[]) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help") {
      std::cout << usage;
      return 0;
    }
    if (arg == "--version") {
      std::cout << "quorvel-board " QUORVEL_VERSION "\n";
      return 0;
    }
    if (arg != "--listen" && arg != "--db" && arg != "--max-connections") {
      std::cerr << "quorvel-board: unknown option '" << arg << "'\n" << usage;
      return 2;
    }
    if (i + 1 >= argc) {
      std::cerr << "quorvel-board: " << arg << " needs a value\n";
      return 2;
    }
    const std::string_view value = argv[++i];
    long long number = 0;
    if (arg == "--db") {
      options.db = value;
    } else if (arg == "--max-connections") {
      if (!parse_number(value, 1, 1000000, number)) {
        std::cerr << "quorvel-board: --max-connections takes a whole number from 1 to 1000000\n";
        return 2;
      }
      options.max_connections = static_cast<int>(number);
    } else {
      const auto colon = value.rfind(':');
      if (colon == std::string_view::npos ||
          !parse_number(value.substr(colon + 1), 0, 65535, number)) {
        std::cerr << "quorvel-board: --listen takes HOST:PORT with a port from 0 to 65535, "
                     "such as 127.0.0.1:8000\n";
        return 2;
      }
      options.host = value.substr(0, colon);
      options.port = static_cast<unsigned short>(number);
    }
  }
  return options;
}

// Thousands of concurrent connections need more descriptors than the usual
// soft limit of 1024.
void raise_open_files_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

int run(const Options& options) {
  asio::io_context context(1);
  tcp::endpoint endpoint;
  {
    std::error_code ec;
    tcp::resolver resolver(context);
    const auto found = resolver.resolve(tcp::v4(), options.host, std::to_string(options.port),
                                        tcp::resolver::numeric_service, ec);
    if (ec || found.empty()) {
      std::cerr << "quorvel-board: cannot resolve '" << options.host << "': " << ec.message()
                << "\n";
      return 1;
    }
    endpoint = *found.begin();
  }

  tcp::acceptor acceptor(context);
  std::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
  }
  if (!ec) {
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec == std::errc::permission_denied && endpoint.port() < 1024) {
    std::cerr << "quorvel-board: port " << endpoint.port()
              << " is privileged and this user may not listen on it; "
                 "try --listen 127.0.0.1:8000\n";
    return 1;
  }
  if (ec == std::errc::address_in_use) {
    std::cerr << "quorvel-board: " << options.host << ":" << endpoint.port()
              << " is already in use; is another board running? Choose another port with "
                 "--listen\n";
    return 1;
  }
  if (ec) {
    std::cerr << "quorvel-board: cannot listen on " << options.host << ":" << endpoint.port()
              << ": " << ec.message() << "\n";
    return 1;
  }

  std::optional<Store> store;
  try {
    store.emplace(options.db);
  } catch (const std::exception& failure) {
    std::cerr << "quorvel-board: " << failure.what() << "\n";
    return 1;
  }
  Board board{*store, options.max_connections, 0, 0, -1, {}};
  const auto local = acceptor.local_endpoint();
  std::fprintf(stderr, "quorvel-board %s listening on %s:%u with %lld posts in %s\n",
               QUORVEL_VERSION, local.address().to_string().c_str(), local.port(), store->count(),
               options.db.c_str());
  std::fflush(stderr);

  asio::signal_set stop_signals(context, SIGINT, SIGTERM);
  stop_signals.async_wait([&](const std::error_code& failed, int signal) {
    if (!failed) {
      std::fprintf(stderr, "quorvel-board: signal %d, finishing %d open connections\n", signal,
                   board.active);
      flush_log_soon(context.get_executor());
      std::error_code ignored;
      acceptor.close(ignored);
    }
  });
  asio::co_spawn(context, accept_all(acceptor, board), asio::detached);
  context.run();
  store->stop();
  std::fprintf(stderr, "quorvel-board: stopped; %lld posts stored, %lld connections turned away\n",
               store->count(), board.turned_away);
  return 0;
}

}  // namespace
}  // namespace quorvel::board

int main(int argc, char* argv[]) {
  // Fully buffered: flush_log_soon() decides when the lines go out.
  std::setvbuf(stderr, nullptr, _IOFBF, 1 << 16);
  try {
    const auto parsed = quorvel::board::parse_options(argc, argv);
    if (const int* code = std::get_if<int>(&parsed)) {
      return *code;
    }
    quorvel::board::raise_open_files_limit();
    return quorvel::board::run(std::get<quorvel::board::Options>(parsed));
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "quorvel-board: %s\n", failure.what());
    return 1;
  }
}
