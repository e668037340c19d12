// The threads that a store answers from: posts queue up for one writer,
// which commits each batch that gathered while it was busy, and searches
// queue up for a few readers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "store.hpp"

namespace quorvel::board {

class StoreQueues {
 public:
  struct Pending {
    Post post;
    std::function<void(PostResult)> done;
  };

  StoreQueues() = default;
  StoreQueues(const StoreQueues&) = delete;
  StoreQueues& operator=(const StoreQueues&) = delete;
  ~StoreQueues() { stop(); }

  void add(Post post, std::function<void(PostResult)> done);
  // The job's bound passes as well once the store stops.
  void search(SearchJob job, std::function<void(SearchResult)> done);

  // Starts the writer thread, which hands each batch to `commit`; `commit`
  // must call every `done`. Between batches, and once every tick_interval
  // however busy it is, the writer calls `tick`.
  void start_writer(std::function<void(std::vector<Pending>&)> commit, std::function<void()> tick);
  // Starts a reader thread, which answers searches with `search`. A search
  // whose bound has passed by the time a reader takes it up is answered
  // `stopped` without running.
  void start_reader(std::function<SearchResult(const SearchJob&)> search);

  // Lets the writer finish the queue and the readers go, dropping the
  // searches not yet begun and telling running ones to give up, and waits
  // for both.
  void stop();

  static constexpr std::chrono::seconds tick_interval{1};

 private:
  struct Queued {
    SearchJob job;
    std::function<void(SearchResult)> done;
  };

  void write_all(const std::function<void(std::vector<Pending>&)>& commit,
                 const std::function<void()>& tick);
  void read_all(const std::function<SearchResult(const SearchJob&)>& search);

  std::mutex posts_mutex_;                // guards the three below
  std::condition_variable posts_queued_;  // a post is queued, or the writer should stop
  std::vector<Pending> posts_;            // waiting for the next commit
  bool stopping_writer_ = false;

  std::mutex jobs_mutex_;                // guards the three below
  std::condition_variable jobs_queued_;  // a search is queued, or the readers should stop
  std::deque<Queued> jobs_;              // waiting for a free reader
  bool stopping_readers_ = false;
  std::atomic<bool> stopping_{false};  // stop() has begun: every search's bound has passed

  std::thread writer_;
  std::vector<std::thread> readers_;
};

}  // namespace quorvel::board
