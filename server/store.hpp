// Where the board keeps its posts. The connections see only this interface;
// a store answers from its own threads, so no query ever runs on a thread
// that serves connections.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "protocol.hpp"

namespace quorvel::board {

// How many of the newest posts' names the index shows.
inline constexpr std::size_t newest_shown = 5;

// What the index shows, as of the last commit.
struct Summary {
  long long posts = 0;
  std::vector<std::string> newest_names;  // newest first
};

struct SearchResult {
  std::vector<Found> found;  // exact names first, then mentions, newest first
  bool newest_only = false;  // mentions were looked for in the newest posts only
  std::string failure;       // the store's message when it could not read; empty when it could
};

class Store {
 public:
  Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  virtual ~Store() = default;

  // Kept up to date by the store itself, so it costs no query.
  virtual Summary summary() = 0;
  // Goes up with every commit, so a reader can tell that a cached text is
  // stale without asking for the summary.
  virtual long long version() const = 0;

  // Looks `text` up on one of the store's readers; `done` runs there.
  virtual void search(std::string text, int how_many, std::function<void(SearchResult)> done) = 0;

  // Queues a post. `done` runs on the store's writer once the post is
  // durable, with its id, or with -1 if it could not be stored.
  virtual void add(Post post, std::function<void(long long)> done) = 0;

  // Commits what is queued, drops searches not yet begun, and stops the
  // store's threads; no `done` runs after it returns.
  virtual void stop() = 0;
};

// Opens the store that `db` names, with `readers` reader threads. Throws
// std::runtime_error, with a message for the operator, when it cannot.
std::unique_ptr<Store> open_store(const std::string& db, int readers);

}  // namespace quorvel::board
