// The threads that a store answers from: posts queue up for one writer,
// which commits each batch that gathered while it was busy, and searches
// queue up for a few readers, shared fairly between the client addresses
// that ask: one address that loops costly searches keeps the others' from
// neither a reader nor the head of the queue. While every reader is busy
// and an address with fewer searches running waits, a search that has run
// its slice gives its reader up, stopped as one that took too long, so
// that costly searches, from one address or from many, hold no reader
// that another address waits for for longer than that.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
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
  // How long a running search keeps its reader once another address, with
  // fewer running, waits for one: an ordinary search ends well within it.
  static constexpr std::chrono::milliseconds slice{50};
  // How long what an address's searches take is remembered once it has none
  // queued or running, so that an address that keeps one costly search
  // going at a time comes back with it.
  static constexpr std::chrono::seconds cost_kept{2};

 private:
  struct Queued {
    SearchJob job;
    std::function<void(Outcome<Searched>)> done;
    unsigned long long in_line = 0;  // the order it came in, over every address
  };

  using steady = std::chrono::steady_clock;

  // A reader's present search: whose it is, when its slice ends, and
  // whether it is to give way, which the search itself reads as it runs.
  struct Turn {
    ClientAddress client = {};
    steady::time_point slice_ends;
    bool running = false;
    std::atomic<bool> give_way{false};
  };

  void write_all(const std::function<void(std::vector<Pending>&)>& commit,
                 const std::function<void()>& tick);
  void read_all(const std::function<Outcome<Searched>(const SearchJob&)>& search, Turn& turn);
  // Tells running searches to give way while it is due; see give_way_where_due.
  void keep_turns();

  // The searches of one address: waiting, and running, and how long they
  // take, a mean that follows the last few.
  struct Asker {
    std::deque<Queued> queued;
    int running = 0;
    steady::duration cost{0};
  };
  using Askers = std::unordered_map<ClientAddress, Asker, ClientAddressHash>;
  // The address whose search a free reader takes up next, or the end when
  // no reader is free: of those with searches queued, the one with the
  // fewest running, of those the one whose searches take the least time,
  // and then the one that has waited longest. An address alone may have
  // every reader; as soon as another asks, each reader that comes free goes
  // to whichever holds fewer, and among many that hold none, to those whose
  // searches end soon before those that loop costly ones, however often
  // either asks.
  Askers::iterator next_asker();
  // With jobs_mutex_ held, while every reader is busy: tells a search to
  // give way for each address that waits with fewer running than one that
  // runs, choosing among those past their slice the searches of the
  // address that holds most readers, the oldest first. Returns when the
  // next slice ends that may then be due to give way, or the end of time.
  steady::time_point give_way_where_due(steady::time_point now);

  std::mutex posts_mutex_;                // guards the three below
  std::condition_variable posts_queued_;  // a post is queued, or the writer should stop
  std::vector<Pending> posts_;            // waiting for the next commit
  bool stopping_writer_ = false;

  std::mutex jobs_mutex_;                // guards the eight below, and each turn but its flag
  std::condition_variable jobs_queued_;  // a search is queued or ended, or the readers should stop
  std::condition_variable turns_changed_;  // a search waits for a busy reader, or one began
  Askers askers_;                          // each address that has searches queued or running
  // How long the searches of the addresses that have none queued or running
  // took, and when the last ended.
  std::unordered_map<ClientAddress, std::pair<steady::duration, steady::time_point>,
                     ClientAddressHash>
      costs_;
  std::size_t costs_pruned_at_ = 64;  // how many were kept when costs_ was last pruned
  // One for each reader, made under the lock, so that its count is the
  // readers' for the threads already reading as the next is started.
  std::vector<std::unique_ptr<Turn>> turns_;
  std::size_t queued_ = 0;          // searches queued, of every address
  int running_ = 0;                 // searches running, of every address
  unsigned long long in_line_ = 0;  // the in_line of the next search queued
  bool stopping_readers_ = false;
  std::atomic<bool> stopping_{false};  // stop() has begun: every search's bound has passed

  std::thread writer_;
  std::vector<std::thread> readers_;
  std::thread keeper_;  // of the turns
};

}  // namespace quorvel::board
