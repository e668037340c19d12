// What every store does with the threads it answers from: posts queue up
// for one writer, which commits each batch that gathered while it was busy,
// searches queue up for a few readers, and the summary that they keep is
// read by the threads that serve connections.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store.hpp"

namespace quorvel::board {

class StoreQueues {
 public:
  struct Pending {
    Post post;
    std::function<void(long long)> done;
  };
  struct SearchJob {
    std::string text;
    int how_many = 0;
    SearchBound bound;
    std::function<void(SearchResult)> done;
  };

  StoreQueues() = default;
  StoreQueues(const StoreQueues&) = delete;
  StoreQueues& operator=(const StoreQueues&) = delete;
  ~StoreQueues() { stop(); }

  void add(Post post, std::function<void(long long)> done);
  void search(std::string text, int how_many, SearchBound bound,
              std::function<void(SearchResult)> done);

  // Starts the writer thread, which hands each batch to `commit`; `commit`
  // must call every `done`. Between batches, and once every tick_interval
  // however busy it is, the writer calls `tick`, when there is one.
  void start_writer(std::function<void(std::vector<Pending>&)> commit,
                    std::function<void()> tick = {});
  // Starts a reader thread, which answers searches with `search`. A search
  // whose bound has passed by the time a reader takes it up is answered
  // `stopped` without running.
  void start_reader(std::function<SearchResult(const SearchJob&)> search);

  // Whether a search within `bound` should be given up now: its deadline
  // has passed, its client has gone, or the store is stopping. Safe to call
  // from any thread, often: a running search asks it as it goes.
  bool gives_up(const SearchBound& bound) const;

  // Lets the writer finish the queue and the readers go, dropping the
  // searches not yet begun and telling running ones to give up, and waits
  // for both.
  void stop();

  static constexpr std::chrono::seconds tick_interval{1};

 private:
  void write_all(const std::function<void(std::vector<Pending>&)>& commit,
                 const std::function<void()>& tick);
  void read_all(const std::function<SearchResult(const SearchJob&)>& search);

  std::mutex posts_mutex_;                // guards the three below
  std::condition_variable posts_queued_;  // a post is queued, or the writer should stop
  std::vector<Pending> posts_;            // waiting for the next commit
  bool stopping_writer_ = false;

  std::mutex jobs_mutex_;                // guards the three below
  std::condition_variable jobs_queued_;  // a search is queued, or the readers should stop
  std::deque<SearchJob> jobs_;           // waiting for a free reader
  bool stopping_readers_ = false;
  std::atomic<bool> stopping_{false};  // stop() has begun: running searches give up

  std::thread writer_;
  std::vector<std::thread> readers_;
};

// The summary that a store keeps, and its version, which goes up whenever
// the summary changes.
class KeptSummary {
 public:
  Summary get() const;
  long long version() const { return version_.load(std::memory_order_acquire); }
  void set(Summary now);

 private:
  mutable std::mutex mutex_;           // guards summary_
  Summary summary_;                    // as the store saw the board last
  std::atomic<long long> version_{0};  // bumped after summary_ changes
};

// The summary after `batch` was committed on top of `before`, with `posts`
// posts on the board in all.
Summary after_commit(const Summary& before, const std::vector<StoreQueues::Pending>& batch,
                     long long posts);

}  // namespace quorvel::board
