// Serving the board: opens the store, listens, serves on a thread for each
// core, takes its options again on SIGHUP, and stops on SIGINT or SIGTERM.
// It tells systemd when it is ready, reloading and stopping.
#include "serve.hpp"

#include <sys/resource.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "board_context.hpp"
#include "connection.hpp"
#include "disk_floor.hpp"
#include "log.hpp"
#include "metrics.hpp"
#include "post_rate_limiter.hpp"
#include "proxy_header.hpp"
#include "reload.hpp"
#include "store.hpp"

namespace quorvel::board {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// After SIGTERM, how long open connections may go on before they are cut:
// the board is gone within 2 s of the signal, whatever its clients do.
constexpr auto stop_grace = 1500ms;

using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

// One thread's share of the board: its own reactor and its own listening
// socket on the same port, so that the kernel spreads new connections over
// the threads and no lock is shared between them. A thread may have more
// than one, when systemd kept more for it than there are threads now.
struct Worker {
  asio::io_context context{1};
  std::vector<tcp::acceptor> acceptors;
  std::thread thread;
};

// The address to listen on, or an empty optional after saying why not.
std::optional<tcp::endpoint> resolve(const Options& options) {
  asio::io_context context;
  tcp::resolver resolver(context);
  std::error_code ec;
  const auto found = resolver.resolve(options.host, std::to_string(options.port),
                                      tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || found.empty()) {
    std::cerr << "quorvel-board: cannot resolve '" << options.host << "': " << ec.message() << "\n";
    return std::nullopt;
  }
  return found.begin()->endpoint();
}

// Binds a plain socket at once, before the store opens, which can take a
// minute. A port that another program holds is told apart here: the threads'
// sockets share their port with each other, and would share it with another
// board too. The socket keeps the port while the store opens. Nothing listens
// yet, so a connection is refused rather than left unanswered. `endpoint`
// becomes the port it holds.
std::error_code hold_port(tcp::acceptor& probe, tcp::endpoint& endpoint) {
  std::error_code ec;
  probe.open(endpoint.protocol(), ec);
  if (!ec) {
    probe.set_option(asio::socket_base::reuse_address(true), ec);
  }
  if (!ec) {
    probe.bind(endpoint, ec);
  }
  if (!ec) {
    endpoint = probe.local_endpoint(ec);
  }
  return ec;
}

std::error_code listen(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
  std::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  }
  if (!ec) {
    acceptor.set_option(ReusePort(true), ec);
  }
  if (!ec) {
    acceptor.bind(endpoint, ec);
  }
  if (!ec) {
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  return ec;
}

// "1 post", "2 posts": a count with its noun, singular for one.
std::string counted(long long count, const char* noun) {
  std::string said = std::to_string(count);
  said.append(" ").append(noun);
  if (count != 1) {
    said += 's';
  }
  return said;
}

// What systemd calls the listening sockets that it keeps for the board.
constexpr const char* kept_name = "listen";

// The listening sockets that systemd kept for the board while it restarted
// (its file descriptor store, FileDescriptorStoreMax= in the units): they
// hold the port and queue the connections that come in between, so that a
// restart, an upgrade's among them, refuses none. Those on another address
// than `endpoint`, from before a change of --listen, are closed, and systemd
// is asked to close its own. Nothing is kept for a port of 0, which is
// another at each start. `dropped` tells whether any was closed.
std::vector<int> kept_sockets(const tcp::endpoint& endpoint, bool& dropped) {
  char** names = nullptr;
  const int count = sd_listen_fds_with_names(1, &names);
  std::vector<int> kept;
  for (int i = 0; i < count; ++i) {
    const int fd = SD_LISTEN_FDS_START + i;
    tcp::endpoint local;
    socklen_t length = local.capacity();
    const bool same =
        names != nullptr && std::string_view(names[i]) == kept_name && endpoint.port() != 0 &&
        sd_is_socket_inet(fd, endpoint.protocol().family(), SOCK_STREAM, 1, endpoint.port()) > 0 &&
        getsockname(fd, local.data(), &length) == 0 && (local.resize(length), local == endpoint);
    if (same) {
      kept.push_back(fd);
    } else {
      close(fd);
      dropped = true;
    }
  }
  if (dropped) {
    // Those reused are handed back once the board listens.
    sd_notify(0, std::string("FDSTOREREMOVE=1\nFDNAME=").append(kept_name).c_str());
  }
  if (names != nullptr) {
    for (int i = 0; i < count; ++i) {
      std::free(names[i]);
    }
    std::free(names);
  }
  return kept;
}

// Hands the workers' listening sockets to systemd to keep through the next
// restart, in place of any that it kept before and that are not among them.
void keep_sockets(const std::vector<std::unique_ptr<Worker>>& workers) {
  std::vector<int> fds;
  fds.reserve(workers.size());
  for (const auto& worker : workers) {
    std::transform(worker->acceptors.begin(), worker->acceptors.end(), std::back_inserter(fds),
                   [](tcp::acceptor& acceptor) { return acceptor.native_handle(); });
  }
  sd_notify(0, std::string("FDSTOREREMOVE=1\nFDNAME=").append(kept_name).c_str());
  sd_pid_notify_with_fds(0, 0, std::string("FDSTORE=1\nFDNAME=").append(kept_name).c_str(),
                         fds.data(), static_cast<unsigned>(fds.size()));
}

void say_why_not_listening(const Options& options, const tcp::endpoint& endpoint,
                           const std::error_code& ec) {
  if (ec == asio::error::access_denied && endpoint.port() < 1024) {
    std::cerr << "quorvel-board: port " << endpoint.port()
              << " is privileged and this user may not listen on it; "
                 "try --listen 127.0.0.1:8000\n";
  } else if (ec == asio::error::address_in_use) {
    std::cerr << "quorvel-board: " << describe(endpoint)
              << " is already in use; is another board running? Choose another port with "
                 "--listen\n";
  } else {
    std::cerr << "quorvel-board: cannot listen on " << options.host << ":" << endpoint.port()
              << ": " << ec.message() << "\n";
  }
}

// Takes the options again at each SIGHUP, until the board stops: what
// `reread` gives, or the options in force when it gives an exit code, having
// said why.
void reload_on_signal(asio::signal_set& reload_signals, Options& running, const Reread& reread,
                      const Adjustable& board) {
  reload_signals.async_wait(
      [&reload_signals, &running, &reread, board](const std::error_code& failed, int) {
        if (failed) {
          return;
        }
        sd_notify(0, "RELOADING=1");
        const auto wanted = reread();
        if (const Options* options = std::get_if<Options>(&wanted)) {
          reload(running, *options, board);
        } else {
          log_line("quorvel-board: reload: the options above are refused; nothing changed");
        }
        sd_notify(0, "READY=1");
        reload_on_signal(reload_signals, running, reread, board);
      });
}

// Waits for SIGINT or SIGTERM, then closes the listening sockets, lets open
// connections finish for stop_grace at most, and stops the threads.
void serve_until_stopped(asio::io_context& signals_context, asio::signal_set& stop_signals,
                         asio::signal_set& reload_signals,
                         std::vector<std::unique_ptr<Worker>>& workers, Connections& connections) {
  stop_signals.async_wait([&](const std::error_code& failed, int signal) {
    if (!failed) {
      sd_notify(0, "STOPPING=1");
      log_line("quorvel-board: signal %d, finishing %s", signal,
               counted(connections.open.load(), "open connection").c_str());
    }
    reload_signals.cancel();
  });
  for (auto& worker : workers) {
    worker->thread = std::thread([&worker = *worker] { worker.context.run(); });
  }
  signals_context.run();
  // Each worker stops accepting, and says so once what it accepted before
  // has been counted: then each connection of the board is among those
  // below.
  std::atomic<std::size_t> closed{0};
  for (const auto& worker : workers) {
    asio::post(worker->context, [&worker = *worker, &closed] {
      std::error_code ignored;
      for (auto& acceptor : worker.acceptors) {
        acceptor.close(ignored);
      }
      asio::post(worker.context, [&closed] { ++closed; });
    });
  }
  const auto cut_at = std::chrono::steady_clock::now() + stop_grace;
  // Those served, and those accepted that are not idle, waiting for their
  // first bytes, finish: a listening socket that systemd keeps through a
  // restart takes the next connections for the next board, so that only
  // those that the board has already accepted are its own to answer.
  const auto busy = [&] {
    return closed.load() < workers.size() ||
           connections.accepted.load() > connections.waiting.load();
  };
  while (busy() && std::chrono::steady_clock::now() < cut_at) {
    std::this_thread::sleep_for(1ms);
  }
  for (const auto& worker : workers) {
    worker->context.stop();
    worker->thread.join();
  }
}

}  // namespace

void raise_open_files_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

ConnectionRoom connection_room(std::uint64_t open_files, int threads, int readers, int wanted) {
  // Standard streams, the store's writer and its lock, PostgreSQL's
  // listening connection, the metrics' server and its workers' connections.
  constexpr std::uint64_t fixed = 128;
  // A serving thread's listening socket and reactor; a reader's connection
  // to the store, which on SQLite holds the database and its WAL open.
  constexpr std::uint64_t per_thread = 4;
  const std::uint64_t kept = fixed + per_thread * static_cast<std::uint64_t>(threads + readers);
  if (open_files <= kept) {
    return {};
  }
  const std::uint64_t room = open_files - kept;
  const auto most = static_cast<int>(std::min<std::uint64_t>(room * 2 / 5, wanted));
  const std::uint64_t left = room - 2 * static_cast<std::uint64_t>(most);
  return {most, static_cast<int>(std::min<std::uint64_t>(left, std::numeric_limits<int>::max()))};
}

int run(const Options& given, const Reread& reread) {
  Options options = given;  // as in force: SIGHUP changes some
  std::optional<tcp::endpoint> endpoint = resolve(options);
  if (!endpoint) {
    return 1;
  }
  const int threads = options.threads > 0 ? options.threads : cores_available();
  bool dropped = false;
  std::vector<int> kept = kept_sockets(*endpoint, dropped);
  asio::io_context probe_context;
  tcp::acceptor probe(probe_context);
  // Sockets kept from before hold the port already.
  std::error_code ec = kept.empty() ? hold_port(probe, *endpoint) : std::error_code{};
  // Those that systemd kept on another address, such as 0.0.0.0:1000 for a
  // new [::]:1000, hold that port until it has closed them, which it does
  // in a moment.
  for (int i = 0; dropped && ec == asio::error::address_in_use && i < 100; ++i) {
    std::this_thread::sleep_for(20ms);
    probe = tcp::acceptor(probe_context);
    ec = hold_port(probe, *endpoint);
  }
  if (ec) {
    say_why_not_listening(options, *endpoint, ec);
    return 1;
  }

  const int readers = std::clamp(threads, 2, 8);
  rlimit open_files{};
  if (getrlimit(RLIMIT_NOFILE, &open_files) != 0) {
    open_files.rlim_cur = RLIM_INFINITY;
  }
  const ConnectionRoom room =
      connection_room(open_files.rlim_cur, threads, readers, options.max_connections);
  if (room.most == 0) {
    std::cerr << "quorvel-board: the open-files limit of " << open_files.rlim_cur
              << " leaves no room for connections; raise it (LimitNOFILE= in a unit, "
                 "ulimit -n in a shell)\n";
    return 1;
  }
  if (room.most < options.max_connections) {
    // Past the limit, accept() fails, and clients wait in the kernel's
    // queue unanswered: a connection past the cap is at least told so.
    log_line(
        "quorvel-board: the open-files limit of %llu leaves room for %d connections "
        "served and as many waiting: --max-connections lowered from %d",
        static_cast<unsigned long long>(open_files.rlim_cur), room.most, options.max_connections);
    options.max_connections = room.most;
  }

  // PostgreSQL's disk is the database server's, which the board cannot see.
  // Made before the store, whose writer keeps each batch above it.
  std::optional<DiskFloor> disk;
  if (!names_postgres(options.db)) {
    disk.emplace(std::filesystem::absolute(options.db).parent_path().string(),
                 options.min_free_space);
  }
  // Opened, and migrated, before the board listens: a client is served
  // from its first connection on.
  std::unique_ptr<Store> store;
  try {
    store = open_store(options.db, readers, options.read_db, disk ? &*disk : nullptr);
  } catch (const std::exception& failure) {
    log_line("quorvel-board: %s", failure.what());
    return 1;
  }
  // Before the workers, so that it outlives the connections in their reactors.
  Connections connections;
  connections.most = room.most;
  connections.most_draining = room.draining;
  connections.proxy_protocol = options.proxy_protocol;
  connections.proxies = std::make_shared<const std::vector<Network>>(
      options.proxy_from.value_or(loopback_networks()));
  connections.per_address.limit(connections_per_address(options));
  std::vector<std::unique_ptr<Worker>> workers;
  workers.reserve(threads);
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back(std::make_unique<Worker>());
  }
  // Every socket kept is listened on, and what it queued served, however
  // many threads there are now.
  const std::size_t sockets = std::max(static_cast<std::size_t>(threads), kept.size());
  for (std::size_t i = 0; i < sockets && !ec; ++i) {
    Worker& worker = *workers[i % workers.size()];
    tcp::acceptor& acceptor = worker.acceptors.emplace_back(worker.context);
    if (i < kept.size()) {
      acceptor.assign(endpoint->protocol(), kept[i], ec);
    } else {
      ec = listen(acceptor, *endpoint);
    }
  }
  // Only now that the workers hold the port, which the probe's address reuse
  // lets them share with it: closed before, the port could be taken in
  // between, by another program's bind or by a connection's own port.
  std::error_code ignored;
  probe.close(ignored);
  if (ec) {
    say_why_not_listening(options, *endpoint, ec);
    return 1;
  }
  PostRateLimiter post_rate(options.posts_per_minute);
  show_request_lines(options.log_requests);
  std::optional<Metrics> metrics;
  if (!options.metrics.empty()) {
    try {
      metrics.emplace(options.metrics, *store, connections, disk ? &*disk : nullptr);
    } catch (const std::exception& failure) {
      log_line("quorvel-board: %s", failure.what());
      return 1;
    }
    log_line("quorvel-board: metrics at http://%s:%d/metrics",
             options.metrics.substr(0, options.metrics.rfind(':')).c_str(), metrics->port());
  }
  BoardContext board{.store = *store,
                     .connections = connections,
                     .gates = {&post_rate, disk ? &*disk : nullptr},
                     .metrics = metrics ? &*metrics : nullptr};
  // Caught from before the board says that it listens: a signal sent from
  // then on stops it cleanly, or has it read its options again.
  asio::io_context signals_context;
  asio::signal_set stop_signals(signals_context, SIGINT, SIGTERM);
  asio::signal_set reload_signals(signals_context, SIGHUP);
  reload_on_signal(reload_signals, options, reread,
                   {connections, room.most, post_rate, disk ? &*disk : nullptr});
  // A store found unfit once the board serves, such as a file that its
  // check finds damaged, stops the board as a signal would, but with the
  // exit code of a refusal at start: a supervisor must not take it for a
  // clean stop. Read after the signals' reactor has run, on this thread.
  std::string refused;
  store->when_refused([&](const std::string& why) {
    asio::post(signals_context, [&, why] {
      refused = why;
      sd_notify(0, "STOPPING=1");
      log_line("quorvel-board: %s; finishing %d open connections", why.c_str(),
               connections.open.load());
      stop_signals.cancel();
      reload_signals.cancel();
    });
  });
  // A board that other machines reach, behind a proxy that the default
  // leaves out unless it runs here: every header would be refused, and the
  // log's lines of them would not say why at once.
  if (options.proxy_protocol && !options.proxy_from && !endpoint->address().is_loopback()) {
    log_line(
        "quorvel-board: --proxy-protocol without --proxy-from believes the PROXY headers of "
        "peers on this machine alone (%s), and closes a connection from any other peer that "
        "sends one: name the proxy's addresses with --proxy-from",
        describe(loopback_networks()).c_str());
  }
  log_line("quorvel-board %s listening on %s with %s in %s, on %s", QUORVEL_VERSION,
           describe(*endpoint).c_str(), counted(store->summary().posts, "post").c_str(),
           store->description().c_str(), counted(threads, "thread").c_str());
  keep_sockets(workers);
  sd_notifyf(0, "READY=1\nSTATUS=listening on %s", describe(*endpoint).c_str());
  for (auto& worker : workers) {
    for (auto& acceptor : worker->acceptors) {
      asio::co_spawn(worker->context, accept_all(acceptor, board), asio::detached);
    }
  }
  serve_until_stopped(signals_context, stop_signals, reload_signals, workers, connections);
  // Before the threads' reactors go: the store's queued posts are committed
  // and their answers posted to those reactors.
  store->stop();
  log_line("quorvel-board: stopped; %s stored, %s turned away",
           counted(store->summary().posts, "post").c_str(),
           counted(connections.turned_away.load(), "connection").c_str());
  return refused.empty() ? 0 : 1;
}

}  // namespace quorvel::board
