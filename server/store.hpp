// Where the board keeps its posts. The connections see only the Store; it
// answers from its own threads, so no query ever runs on a thread that
// serves connections. What the SQLite and the PostgreSQL stores do alike
// lives here, once: the queues, the threads and the kept summary. What each
// backend supplies is in backend.hpp, which the connections do not see.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client_address.hpp"
#include "outcome.hpp"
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

// How long a search may run, and how its connection says that nobody waits
// for it any more: a search past either, or in a store that stops, is
// given up, queued or running. So is a running search that the store's
// queue tells to give way to another address's (see StoreQueues).
struct SearchBound {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::shared_ptr<const std::atomic<bool>> abandoned;  // set once the client has gone
  const std::atomic<bool>* stopping = nullptr;         // the store's own, set as it queues it
  const std::atomic<bool>* give_way = nullptr;         // its reader's, set as the search begins

  // Safe to call from any thread, often: a running search asks it as it goes.
  bool passed() const;
};

struct SearchJob {
  std::string text;
  int how_many = 0;
  SearchBound bound;
  ClientAddress client = {};  // who asked, for each address's share of the readers
};

// The summary that a store keeps, and its version, which goes up whenever
// the summary changes. Read by the threads that serve connections, written
// by the store's.
class KeptSummary {
 public:
  Summary get() const;
  long long version() const { return version_.load(std::memory_order_acquire); }
  void set(Summary now);
  // Sets `read`, which a thread of the store's read while the version was
  // `read_at`, unless a commit has set one with more posts since: a read
  // that began before that commit was seen would take it back. A removal,
  // which lowers the count, is set when nothing was committed meanwhile.
  // False when dropped: the store is to be read again.
  bool set_read(Summary read, long long read_at);
  // Makes the index say that the store cannot be reached, until the
  // summary is set again; logs it, with `where` the store is, once.
  void set_unreachable(const std::string& where, const std::string& why);

 private:
  // With mutex_ held: sets `now`, and bumps the version when it differs.
  void replace(Summary now);

  mutable std::mutex mutex_;           // guards summary_
  Summary summary_;                    // as the store saw the board last
  std::atomic<long long> version_{0};  // bumped after summary_ changes
};

class Backend;    // backend.hpp
class DiskFloor;  // disk_floor.hpp
class StoreQueues;

class Store {
 public:
  // What opens a backend, handed the summary that the store keeps, which
  // the backend fills at start and its own threads may set.
  using Open = std::function<std::unique_ptr<Backend>(KeptSummary&)>;

  // Opens the backend and starts the store's threads on it: one writer
  // and `readers` readers.
  Store(const Open& open, int readers);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  std::string description() const;

  // Kept up to date by the store itself, so it costs no query.
  Summary summary() const;
  // Goes up with every commit, so a reader can tell that a cached text is
  // stale without asking for the summary.
  long long version() const;

  // Looks `job` up on one of the store's readers; `done` runs there, with
  // job.how_many posts at most and whether more matched. The readers are
  // shared fairly between the jobs' clients (see StoreQueues).
  void search(SearchJob job, std::function<void(Outcome<Searched>)> done);

  // Queues a post. `done` runs on the store's writer once the post is
  // durable, with its id, or could not be made so, with why not.
  void add(Post post, std::function<void(Outcome<long long>)> done);

  // `refused` runs once, with why for the operator, should the store turn
  // out unfit to serve once the board serves, such as an SQLite file whose
  // check of every page fails: it then stores nothing, and the board is to
  // stop. From a thread of the store's, and never once stop() has returned.
  void when_refused(const std::function<void(const std::string&)>& refused);

  // Commits what is queued, drops searches not yet begun, gives up the
  // running ones, and stops the store's threads; no `done` runs after it
  // returns.
  void stop();

 private:
  KeptSummary summary_;                  // first made: the backend's threads set it too
  std::unique_ptr<Backend> backend_;     // outlives the threads that call it
  std::unique_ptr<StoreQueues> queues_;  // the threads
};

// The summary after `batch` was committed on top of `before`, with `posts`
// posts on the board in all.
Summary after_commit(const Summary& before, const std::vector<Post>& batch, long long posts);

// Whether `db` names a PostgreSQL database: a libpq connection URI
// (postgresql:// or postgres://). Anything else is an SQLite file.
bool names_postgres(const std::string& db);

// Opens the store that `db` names, with `readers` reader threads: a
// PostgreSQL database for a libpq connection URI, else an SQLite file.
// A PostgreSQL store searches on the servers of `read_db` when it is not
// empty; an SQLite store's writer keeps each batch above `floor`, when it
// is not null, which outlives the store. Throws std::runtime_error, with a
// message for the operator, when it cannot.
std::unique_ptr<Store> open_store(const std::string& db, int readers,
                                  const std::string& read_db = "", DiskFloor* floor = nullptr);

}  // namespace quorvel::board
