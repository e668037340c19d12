#include "reload.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "log.hpp"
#include "pg_uri.hpp"
#include "proxy_header.hpp"
#include "store.hpp"

namespace quorvel::board {

namespace {

std::string listen_text(const Options& options) {
  const bool v6 = options.host.find(':') != std::string::npos;
  return (v6 ? "[" + options.host + "]" : options.host) + ":" + std::to_string(options.port);
}

std::string threads_text(int threads) {
  return threads > 0 ? std::to_string(threads) : "one for each core";
}

std::string or_none(const std::string& text) { return text.empty() ? "none" : text; }

// A database as the log may show it: never a password that its URI holds.
std::string database_text(const std::string& db) {
  return or_none(names_postgres(db) ? masked(db) : db);
}

void say_taken(const char* option, const std::string& was, const std::string& now) {
  log_line("quorvel-board: reload: %s %s, was %s: in force now", option, now.c_str(), was.c_str());
}

void say_restart(const char* option, const std::string& was, const std::string& now) {
  log_line("quorvel-board: reload: %s %s, was %s: needs a restart, until which %s stays", option,
           now.c_str(), was.c_str(), was.c_str());
}

}  // namespace

int connections_per_address(const Options& options) {
  return options.max_connections_per_address >= 0 ? options.max_connections_per_address
                                                  : std::max(4, options.max_connections / 8);
}

void reload(Options& running, const Options& asked, const Adjustable& board) {
  Options wanted = asked;
  if (wanted.max_connections > board.connections_that_fit) {
    log_line(
        "quorvel-board: reload: the open-files limit leaves room for %d connections: "
        "--max-connections %d lowered to it",
        board.connections_that_fit, wanted.max_connections);
    wanted.max_connections = board.connections_that_fit;
  }
  bool changed = false;
  // Those that a restart alone can change: the sockets, the store and the
  // threads are made once.
  if (listen_text(wanted) != listen_text(running)) {
    say_restart("--listen", listen_text(running), listen_text(wanted));
    changed = true;
  }
  if (wanted.db != running.db) {
    say_restart("--db", database_text(running.db), database_text(wanted.db));
    changed = true;
  }
  if (wanted.threads != running.threads) {
    say_restart("--threads", threads_text(running.threads), threads_text(wanted.threads));
    changed = true;
  }
  if (wanted.read_db != running.read_db) {
    say_restart("--read-db", database_text(running.read_db), database_text(wanted.read_db));
    changed = true;
  }
  if (wanted.proxy_protocol != running.proxy_protocol) {
    say_restart("--proxy-protocol", running.proxy_protocol ? "on" : "off",
                wanted.proxy_protocol ? "on" : "off");
    changed = true;
  }
  // Read by each connection as its header comes: a new list is in force
  // from the next one on. Without headers read, it waits for their restart.
  const std::vector<Network> proxies_were = running.proxy_from.value_or(loopback_networks());
  const std::vector<Network> proxies = wanted.proxy_from.value_or(loopback_networks());
  if (proxies != proxies_were) {
    if (running.proxy_protocol) {
      board.connections.proxies = std::make_shared<const std::vector<Network>>(proxies);
      say_taken("--proxy-from", describe(proxies_were), describe(proxies));
      running.proxy_from = wanted.proxy_from;
    } else {
      say_restart("--proxy-from", describe(proxies_were), describe(proxies));
    }
    changed = true;
  }
  if (wanted.metrics != running.metrics) {
    say_restart("--metrics", or_none(running.metrics), or_none(wanted.metrics));
    changed = true;
  }

  const int share_was = connections_per_address(running);
  const int share = connections_per_address(wanted);
  if (wanted.max_connections != running.max_connections) {
    board.connections.most = wanted.max_connections;
    say_taken("--max-connections", std::to_string(running.max_connections),
              std::to_string(wanted.max_connections));
    running.max_connections = wanted.max_connections;
    changed = true;
  }
  if (share != share_was) {
    // Whether the share counts at all is set at start: the connections
    // held now were counted, or not, by it.
    if ((share == 0) != (share_was == 0)) {
      say_restart("--max-connections-per-address", std::to_string(share_was),
                  std::to_string(share));
    } else {
      board.connections.per_address.limit(share);
      say_taken("--max-connections-per-address", std::to_string(share_was), std::to_string(share));
    }
    changed = true;
  }
  // The share in force, as a number: by default it follows
  // --max-connections, which may have changed without it.
  running.max_connections_per_address = board.connections.per_address.most();
  if (wanted.post_limit != running.post_limit) {
    // A limit of 0 keeps no table of addresses, and one made later would
    // know none of them.
    if (wanted.post_limit == 0 || !board.post_limit.limits()) {
      say_restart("--post-limit", std::to_string(running.post_limit),
                  std::to_string(wanted.post_limit));
    } else {
      board.post_limit.set_per_minute(wanted.post_limit);
      say_taken("--post-limit", std::to_string(running.post_limit),
                std::to_string(wanted.post_limit));
      running.post_limit = wanted.post_limit;
    }
    changed = true;
  }
  if (wanted.min_free_space != running.min_free_space && board.disk != nullptr) {
    board.disk->set_floor(wanted.min_free_space);
    say_taken("--min-free-space", describe(running.min_free_space),
              describe(wanted.min_free_space));
    running.min_free_space = wanted.min_free_space;
    changed = true;
  }
  if (wanted.log_requests != running.log_requests) {
    show_request_lines(wanted.log_requests);
    say_taken("--log-requests", std::to_string(running.log_requests),
              std::to_string(wanted.log_requests));
    running.log_requests = wanted.log_requests;
    changed = true;
  }
  if (!changed) {
    log_line("quorvel-board: reload: no option changed");
  }
}

}  // namespace quorvel::board
