// The board's posts in SQLite. Reads run on the caller's thread; writes are
// queued to one writer thread that commits whatever has queued up in one
// transaction, so many posts share one fsync under load.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quorvel::board {

class Store {
 public:
  // Opens or creates the database; a new one gets the welcome post. Throws
  // std::runtime_error with SQLite's message when it cannot.
  explicit Store(const std::string& path);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  long long count();
  std::vector<std::string> newest_names(int how_many);
  std::vector<Found> search(std::string_view text, int how_many);

  // Queues a post. `done` runs on the writer thread once the post is durable,
  // with its id, or with -1 if it could not be stored.
  void add(Post post, std::function<void(long long)> done);

  // Bumped by every commit, so a reader can tell a cached text is stale.
  long long version() const { return version_.load(std::memory_order_acquire); }

  // Commits what is queued and stops the writer.
  void stop();

 private:
  struct Pending {
    Post post;
    std::function<void(long long)> done;
  };
  void write_queued();
  void commit(std::vector<Pending>& batch);

  sqlite3* reader_ = nullptr;
  sqlite3* writer_ = nullptr;
  sqlite3_stmt* count_ = nullptr;
  sqlite3_stmt* newest_ = nullptr;
  sqlite3_stmt* search_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  std::mutex mutex_;
  std::condition_variable queued_;
  std::vector<Pending> queue_;
  bool stopping_ = false;
  std::atomic<long long> version_{0};
  std::thread writer_thread_;
};

}  // namespace quorvel::board
