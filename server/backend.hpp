// What a store's backend supplies, and what the store asks of it: its
// commit, its readers and its description, and what it does after replies,
// each second and on stopping. The store and the backends see it, and the
// tests of the store's core; the connections do not.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "store.hpp"

namespace quorvel::board {

// One batch of posts, once a backend has stored it.
struct Committed {
  std::vector<long long> ids;      // each post's, in order
  std::optional<long long> posts;  // the board's count after it, when the backend reads it
};

// What a backend supplies to the store. The store makes its readers and
// stops it from the thread that made or stops the store; commit and the
// two hooks come from the one writer thread, each search from the reader
// thread that it was made for.
class Backend {
 public:
  Backend() = default;
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;
  virtual ~Backend() = default;

  // Where the posts are, for the log: never a password.
  virtual std::string description() const = 0;
  // How many of `batch`, from its first, there is room to store; the rest
  // are refused before anything is written.
  virtual std::size_t posts_with_room(const std::vector<Post>& batch) { return batch.size(); }
  // Stores `batch` in one transaction: all of it or none.
  virtual Outcome<Committed> commit(const std::vector<Post>& batch) = 0;
  // A search with a connection of its own, for one reader thread. It gives
  // up once its job's bound has passed.
  virtual std::function<Outcome<Searched>(const SearchJob&)> reader() = 0;
  // After each batch's replies: work that no post should wait for.
  virtual void after_replies() {}
  // Between batches, once a second, however busy the writer is.
  virtual void tick() {}
  // The board stops: every wait of the backend's own threads ends now.
  virtual void stopping() {}
  // `refused` runs once, from a thread of the backend's, should the store
  // turn out unfit to serve once the board serves: a file whose check of
  // every page fails. Never once stopping() has returned.
  virtual void when_refused(const std::function<void(const std::string&)>& refused) {
    (void)refused;
  }
};

}  // namespace quorvel::board
