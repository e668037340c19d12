#include "store_queues.hpp"

namespace quorvel::board {

void StoreQueues::add(Post post, std::function<void(PostResult)> done) {
  {
    const std::lock_guard lock(posts_mutex_);
    posts_.push_back({std::move(post), std::move(done)});
  }
  posts_queued_.notify_one();
}

void StoreQueues::search(SearchJob job, std::function<void(SearchResult)> done) {
  job.bound.stopping = &stopping_;
  {
    const std::lock_guard lock(jobs_mutex_);
    jobs_.push_back({std::move(job), std::move(done)});
  }
  jobs_queued_.notify_one();
}

void StoreQueues::start_writer(std::function<void(std::vector<Pending>&)> commit,
                               std::function<void()> tick) {
  writer_ = std::thread(
      [this, commit = std::move(commit), tick = std::move(tick)] { write_all(commit, tick); });
}

void StoreQueues::start_reader(std::function<SearchResult(const SearchJob&)> search) {
  readers_.emplace_back([this, search = std::move(search)] { read_all(search); });
}

void StoreQueues::write_all(const std::function<void(std::vector<Pending>&)>& commit,
                            const std::function<void()>& tick) {
  std::vector<Pending> batch;
  auto next_tick = std::chrono::steady_clock::now() + tick_interval;
  for (;;) {
    {
      std::unique_lock lock(posts_mutex_);
      posts_queued_.wait_until(lock, next_tick,
                               [this] { return stopping_writer_ || !posts_.empty(); });
      if (posts_.empty() && stopping_writer_) {
        return;
      }
      batch.swap(posts_);
    }
    if (!batch.empty()) {
      commit(batch);
      batch.clear();
    }
    if (std::chrono::steady_clock::now() >= next_tick) {
      tick();
      next_tick = std::chrono::steady_clock::now() + tick_interval;
    }
  }
}

void StoreQueues::read_all(const std::function<SearchResult(const SearchJob&)>& search) {
  for (;;) {
    Queued queued;
    {
      std::unique_lock lock(jobs_mutex_);
      jobs_queued_.wait(lock, [this] { return stopping_readers_ || !jobs_.empty(); });
      if (stopping_readers_) {
        return;
      }
      queued = std::move(jobs_.front());
      jobs_.pop_front();
    }
    if (queued.job.bound.passed()) {
      SearchResult dropped;
      dropped.outcome.kind = StoreOutcome::Kind::stopped;
      queued.done(std::move(dropped));
    } else {
      queued.done(search(queued.job));
    }
  }
}

void StoreQueues::stop() {
  stopping_.store(true);
  {
    const std::lock_guard lock(posts_mutex_);
    stopping_writer_ = true;
  }
  posts_queued_.notify_one();
  {
    const std::lock_guard lock(jobs_mutex_);
    stopping_readers_ = true;
    jobs_.clear();
  }
  jobs_queued_.notify_all();
  if (writer_.joinable()) {
    writer_.join();
  }
  for (std::thread& reader : readers_) {
    if (reader.joinable()) {
      reader.join();
    }
  }
}

}  // namespace quorvel::board
