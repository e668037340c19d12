#include "reload.hpp"

#include <algorithm>
#include <functional>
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

// A change of `option` from `was` to `now`: put in force by `take` when
// the option is live on reload and `take` can (it returns whether it did),
// else left for a restart; either is said in the log.
void change(const char* option, const std::string& was, const std::string& now,
            const std::function<bool()>& take = nullptr) {
  const bool live = option_named(std::string_view(option).substr(2)).on_reload ==
                    OptionDescriptor::OnReload::live;
  if (live && take && take()) {
    log_line("quorvel-board: reload: %s %s, was %s: in force now", option, now.c_str(),
             was.c_str());
  } else {
    log_line("quorvel-board: reload: %s %s, was %s: needs a restart, until which %s stays", option,
             now.c_str(), was.c_str(), was.c_str());
  }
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
    change("--listen", listen_text(running), listen_text(wanted));
    changed = true;
  }
  if (wanted.db != running.db) {
    change("--db", database_text(running.db), database_text(wanted.db));
    changed = true;
  }
  if (wanted.threads != running.threads) {
    change("--threads", threads_text(running.threads), threads_text(wanted.threads));
    changed = true;
  }
  if (wanted.read_db != running.read_db) {
    change("--read-db", database_text(running.read_db), database_text(wanted.read_db));
    changed = true;
  }
  if (wanted.proxy_protocol != running.proxy_protocol) {
    change("--proxy-protocol", running.proxy_protocol ? "on" : "off",
           wanted.proxy_protocol ? "on" : "off");
    changed = true;
  }
  // Read by each connection as its header comes: a new list is in force
  // from the next one on. Without headers read, it waits for their restart.
  const std::vector<Network> proxies_were = running.proxy_from.value_or(loopback_networks());
  const std::vector<Network> proxies = wanted.proxy_from.value_or(loopback_networks());
  if (proxies != proxies_were) {
    change("--proxy-from", describe(proxies_were), describe(proxies), [&] {
      if (!running.proxy_protocol) {
        return false;
      }
      board.connections.proxies = std::make_shared<const std::vector<Network>>(proxies);
      running.proxy_from = wanted.proxy_from;
      return true;
    });
    changed = true;
  }
  if (wanted.metrics != running.metrics) {
    change("--metrics", or_none(running.metrics), or_none(wanted.metrics));
    changed = true;
  }

  const int share_was = connections_per_address(running);
  const int share = connections_per_address(wanted);
  if (wanted.max_connections != running.max_connections) {
    change("--max-connections", std::to_string(running.max_connections),
           std::to_string(wanted.max_connections), [&] {
             board.connections.most = wanted.max_connections;
             running.max_connections = wanted.max_connections;
             return true;
           });
    changed = true;
  }
  if (share != share_was) {
    change("--max-connections-per-address", std::to_string(share_was), std::to_string(share), [&] {
      // Whether the share counts at all is set at start: the
      // connections held now were counted, or not, by it.
      if ((share == 0) != (share_was == 0)) {
        return false;
      }
      board.connections.per_address.limit(share);
      return true;
    });
    changed = true;
  }
  // The share in force, as a number: by default it follows
  // --max-connections, which may have changed without it.
  running.max_connections_per_address = board.connections.per_address.most();
  if (wanted.posts_per_minute != running.posts_per_minute) {
    change("--post-limit", std::to_string(running.posts_per_minute),
           std::to_string(wanted.posts_per_minute), [&] {
             // A limit of 0 keeps no table of addresses, and one made later
             // would know none of them.
             if (wanted.posts_per_minute == 0 || !board.post_rate.limits()) {
               return false;
             }
             board.post_rate.set_per_minute(wanted.posts_per_minute);
             running.posts_per_minute = wanted.posts_per_minute;
             return true;
           });
    changed = true;
  }
  // PostgreSQL's disk the board cannot see, so it keeps no floor to change.
  if (wanted.min_free_space != running.min_free_space && board.disk != nullptr) {
    change("--min-free-space", describe(running.min_free_space), describe(wanted.min_free_space),
           [&] {
             board.disk->set_floor(wanted.min_free_space);
             running.min_free_space = wanted.min_free_space;
             return true;
           });
    changed = true;
  }
  if (wanted.log_requests != running.log_requests) {
    change("--log-requests", std::to_string(running.log_requests),
           std::to_string(wanted.log_requests), [&] {
             show_request_lines(wanted.log_requests);
             running.log_requests = wanted.log_requests;
             return true;
           });
    changed = true;
  }
  if (!changed) {
    log_line("quorvel-board: reload: no option changed");
  }
}

}  // namespace quorvel::board
