#include "store_queues.hpp"

namespace quorvel::board {

void StoreQueues::add(Post post, std::function<void(long long)> done) {
  {
    const std::lock_guard lock(posts_mutex_);
    posts_.push_back({std::move(post), std::move(done)});
  }
  posts_queued_.notify_one();
}

void StoreQueues::search(std::string text, int how_many, SearchBound bound,
                         std::function<void(SearchResult)> done) {
  {
    const std::lock_guard lock(jobs_mutex_);
    jobs_.push_back({std::move(text), how_many, std::move(bound), std::move(done)});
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

bool StoreQueues::gives_up(const SearchBound& bound) const {
  return stopping_.load(std::memory_order_relaxed) ||
         (bound.abandoned && bound.abandoned->load(std::memory_order_relaxed)) ||
         std::chrono::steady_clock::now() >= bound.deadline;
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
    if (tick && std::chrono::steady_clock::now() >= next_tick) {
      tick();
      next_tick = std::chrono::steady_clock::now() + tick_interval;
    }
  }
}

void StoreQueues::read_all(const std::function<SearchResult(const SearchJob&)>& search) {
  for (;;) {
    SearchJob job;
    {
      std::unique_lock lock(jobs_mutex_);
      jobs_queued_.wait(lock, [this] { return stopping_readers_ || !jobs_.empty(); });
      if (stopping_readers_) {
        return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    if (gives_up(job.bound)) {
      SearchResult dropped;
      dropped.stopped = true;
      job.done(std::move(dropped));
    } else {
      job.done(search(job));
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

Summary KeptSummary::get() const {
  const std::lock_guard lock(mutex_);
  return summary_;
}

void KeptSummary::set(Summary now) {
  const std::lock_guard lock(mutex_);
  if (now != summary_) {
    summary_ = std::move(now);
    version_.fetch_add(1, std::memory_order_release);
  }
}

Summary after_commit(const Summary& before, const std::vector<StoreQueues::Pending>& batch,
                     long long posts) {
  Summary now;
  now.posts = posts;
  for (auto pending = batch.rbegin();
       pending != batch.rend() && now.newest_names.size() < newest_shown; ++pending) {
    now.newest_names.push_back(pending->post.name);
  }
  for (const auto& name : before.newest_names) {
    if (now.newest_names.size() < newest_shown) {
      now.newest_names.push_back(name);
    }
  }
  return now;
}

}  // namespace quorvel::board
