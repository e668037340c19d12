// What every store does with the threads it answers from: posts queue up
// for one writer, which commits each batch that gathered while it was busy,
// and searches queue up for a few readers.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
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
    std::function<void(SearchResult)> done;
  };

  void add(Post post, std::function<void(long long)> done);
  void search(std::string text, int how_many, std::function<void(SearchResult)> done);

  // The writer thread's loop: hands each batch to `commit`, which must call
  // every `done`, and returns once stop() is called and the queue is empty.
  void write_all(const std::function<void(std::vector<Pending>&)>& commit);
  // A reader thread's loop: answers searches with `search` until stop().
  void read_all(const std::function<SearchResult(const SearchJob&)>& search);

  // Lets the writer finish the queue and the readers go, dropping the
  // searches not yet begun.
  void stop();

 private:
  std::mutex posts_mutex_;                // guards the three below
  std::condition_variable posts_queued_;  // a post is queued, or the writer should stop
  std::vector<Pending> posts_;            // waiting for the next commit
  bool stopping_writer_ = false;

  std::mutex jobs_mutex_;                // guards the three below
  std::condition_variable jobs_queued_;  // a search is queued, or the readers should stop
  std::deque<SearchJob> jobs_;           // waiting for a free reader
  bool stopping_readers_ = false;
};

// The summary after `batch` was committed on top of `before`, with `posts`
// posts on the board in all.
Summary after_commit(const Summary& before, const std::vector<StoreQueues::Pending>& batch,
                     long long posts);

}  // namespace quorvel::board
