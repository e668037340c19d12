// Where the board keeps its posts. The connections see only this interface;
// a store answers from its own threads, so no query ever runs on a thread
// that serves connections.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "protocol.hpp"

namespace quorvel::board {

// How many of the newest posts' names the index shows.
inline constexpr std::size_t newest_shown = 5;

// Texts of fewer than three characters have no trigram to look up in a
// store's index: they are looked for in this many of the newest posts, so
// that a search costs the same on a board of any size.
inline constexpr long long short_text_window = 10000;

// What the index shows, as of the last commit.
struct Summary {
  long long posts = 0;
  std::vector<std::string> newest_names;  // newest first
  bool unreachable = false;               // the store cannot be reached now

  bool operator==(const Summary&) const = default;
};

struct SearchResult {
  std::vector<Found> found;  // exact names first, then mentions, newest first
  bool newest_only = false;  // mentions were looked for in the newest posts only
  std::string failure;       // the store's message when it could not read; empty when it could
  bool unreachable = false;  // the failure was that the store could not be reached
  bool stopped = false;      // the search passed its bound of time or work and was given up
};

// How long a search may run, and how its connection says that nobody waits
// for it any more: a search past either is given up, queued or running.
struct SearchBound {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::shared_ptr<const std::atomic<bool>> abandoned;  // set once the client has gone
};

// What `add` passes to its `done` in place of an id.
inline constexpr long long not_stored = -1;         // the store refused or failed the commit
inline constexpr long long store_unreachable = -2;  // the store could not be reached

class Store {
 public:
  Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  virtual ~Store() = default;

  // Where the posts are, for the log: never a password.
  virtual std::string description() const = 0;

  // Kept up to date by the store itself, so it costs no query.
  virtual Summary summary() = 0;
  // Goes up with every commit, so a reader can tell that a cached text is
  // stale without asking for the summary.
  virtual long long version() const = 0;

  // Looks `text` up on one of the store's readers within `bound`; `done`
  // runs there, with `stopped` set when the bound gave the search up.
  virtual void search(std::string text, int how_many, SearchBound bound,
                      std::function<void(SearchResult)> done) = 0;

  // Queues a post. `done` runs on the store's writer once the post is
  // durable, with its id, or with not_stored or store_unreachable.
  virtual void add(Post post, std::function<void(long long)> done) = 0;

  // Commits what is queued, drops searches not yet begun, gives up the
  // running ones, and stops the store's threads; no `done` runs after it
  // returns.
  virtual void stop() = 0;
};

// Whether `db` names a PostgreSQL database: a libpq connection URI
// (postgresql:// or postgres://). Anything else is an SQLite file.
bool names_postgres(const std::string& db);

// Opens the store that `db` names, with `readers` reader threads: a
// PostgreSQL database for a libpq connection URI (postgresql:// or
// postgres://), else an SQLite file. Throws std::runtime_error, with a
// message for the operator, when it cannot.
std::unique_ptr<Store> open_store(const std::string& db, int readers);

}  // namespace quorvel::board
