// Serving the board: opens the store, listens, serves on a thread for each
// core, takes its options again on SIGHUP, and stops on SIGINT or SIGTERM.
// It tells systemd when it is ready, reloading and stopping.
#include "serve.hpp"

#include <sys/resource.h>
#include <systemd/sd-daemon.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "board_context.hpp"
#include "connection.hpp"
#include "disk_floor.hpp"
#include "log.hpp"
#include "metrics.hpp"
#include "post_limit.hpp"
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
// the threads and no lock is shared between them.
struct Worker {
  asio::io_context context{1};
  tcp::acceptor acceptor{context};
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
      log_line("quorvel-board: signal %d, finishing %d open connections", signal,
               connections.open.load());
    }
    reload_signals.cancel();
  });
  for (auto& worker : workers) {
    worker->thread = std::thread([&worker = *worker] { worker.context.run(); });
  }
  signals_context.run();
  for (const auto& worker : workers) {
    asio::post(worker->context, [&acceptor = worker->acceptor] {
      std::error_code ignored;
      acceptor.close(ignored);
    });
  }
  const auto cut_at = std::chrono::steady_clock::now() + stop_grace;
  while (connections.open.load() > 0 && std::chrono::steady_clock::now() < cut_at) {
    std::this_thread::sleep_for(10ms);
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
  asio::io_context probe_context;
  tcp::acceptor probe(probe_context);
  std::error_code ec = hold_port(probe, *endpoint);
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
  connections.per_address.limit(connections_per_address(options));
  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < threads && !ec; ++i) {
    ec = listen(workers.emplace_back(std::make_unique<Worker>())->acceptor, *endpoint);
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
  PostLimit per_address(options.post_limit);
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
                     .gates = {&per_address, disk ? &*disk : nullptr},
                     .metrics = metrics ? &*metrics : nullptr};
  // Caught from before the board says that it listens: a signal sent from
  // then on stops it cleanly, or has it read its options again.
  asio::io_context signals_context;
  asio::signal_set stop_signals(signals_context, SIGINT, SIGTERM);
  asio::signal_set reload_signals(signals_context, SIGHUP);
  reload_on_signal(reload_signals, options, reread,
                   {connections, room.most, per_address, disk ? &*disk : nullptr});
  log_line("quorvel-board %s listening on %s with %lld posts in %s, on %d threads", QUORVEL_VERSION,
           describe(*endpoint).c_str(), store->summary().posts, store->description().c_str(),
           threads);
  sd_notifyf(0, "READY=1\nSTATUS=listening on %s", describe(*endpoint).c_str());
  for (auto& worker : workers) {
    asio::co_spawn(worker->context, accept_all(worker->acceptor, board), asio::detached);
  }
  serve_until_stopped(signals_context, stop_signals, reload_signals, workers, connections);
  // Before the threads' reactors go: the store's queued posts are committed
  // and their answers posted to those reactors.
  store->stop();
  log_line("quorvel-board: stopped; %lld posts stored, %lld connections turned away",
           store->summary().posts, connections.turned_away.load());
  return 0;
}

}  // namespace quorvel::board
