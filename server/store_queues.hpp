// The threads that a store answers from: posts queue up for one writer,
// which commits each batch that gathered while it was busy, and searches
// queue up for a few readers, shared fairly between the client addresses
// that ask: one address that loops costly searches keeps the others' from
// neither a reader nor the head of the queue.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "store.hpp"

namespace quorvel::board {

class StoreQueues {
 public:
  struct Pending {
    Post post;
    std::function<void(Outcome<long long>)> done;
  };

  StoreQueues();
  StoreQueues(const StoreQueues&) = delete;
  StoreQueues& operator=(const StoreQueues&) = delete;
  ~StoreQueues() { stop(); }

  void add(Post post, std::function<void(Outcome<long long>)> done);
  // The job's bound passes as well once the store stops. A job past its
  // address's share of the queue is answered `refused` at once.
  void search(SearchJob job, std::function<void(Outcome<Searched>)> done);

  // Starts the writer thread, which hands each batch to `commit`; `commit`
  // must call every `done`. Between batches, and once every tick_interval
  // however busy it is, the writer calls `tick`.
  void start_writer(std::function<void(std::vector<Pending>&)> commit, std::function<void()> tick);
  // Starts a reader thread, which answers searches with `search`. A search
  // whose bound has passed by the time a reader takes it up is answered
  // `stopped` without running. Call them all before the first search.
  void start_reader(std::function<Outcome<Searched>(const SearchJob&)> search);

  // Lets the writer finish the queue and the readers go, dropping the
  // searches not yet begun and telling running ones to give up, and waits
  // for both.
  void stop();

  static constexpr std::chrono::seconds tick_interval{1};
  // How many searches may wait for a reader in all, for each reader; each
  // address that searches may hold its share of them.
  static constexpr std::size_t queued_per_reader = 64;

 private:
  struct Queued {
    SearchJob job;
    std::function<void(Outcome<Searched>)> done;
    unsigned long long in_line = 0;  // the order it came in, over every address
  };

  void write_all(const std::function<void(std::vector<Pending>&)>& commit,
                 const std::function<void()>& tick);
  void read_all(const std::function<Outcome<Searched>(const SearchJob&)>& search);

  // The searches of one address: waiting, and running.
  struct Asker {
    std::deque<Queued> queued;
    int running = 0;
  };
  using Askers = std::unordered_map<ClientAddress, Asker, ClientAddressHash>;
  // The address whose search a free reader takes up next, or the end when
  // no reader is free: of those with searches queued, the one with the
  // fewest running, and of those the one that has waited longest. An
  // address alone may have every reader; as soon as another asks, each
  // reader that comes free goes to whichever holds fewer, so that none
  // holds more than its share for longer than its searches run.
  Askers::iterator next_asker();

  std::mutex posts_mutex_;                // guards the three below
  std::condition_variable posts_queued_;  // a post is queued, or the writer should stop
  std::vector<Pending> posts_;            // waiting for the next commit
  bool stopping_writer_ = false;

  std::mutex jobs_mutex_;                // guards the five below
  std::condition_variable jobs_queued_;  // a search is queued or ended, or the readers should stop
  Askers askers_;                        // each address that has searches queued or running
  std::size_t queued_ = 0;               // searches queued, of every address
  int running_ = 0;                      // searches running, of every address
  unsigned long long in_line_ = 0;       // the in_line of the next search queued
  bool stopping_readers_ = false;
  std::atomic<bool> stopping_{false};  // stop() has begun: every search's bound has passed

  std::thread writer_;
  std::vector<std::thread> readers_;
};

}  // namespace quorvel::board
