#include "store_queues.hpp"

#include <algorithm>
#include <random>

namespace quorvel::board {

namespace {

Outcome<Searched> stopped() { return StoreOutcome{StoreOutcome::Kind::stopped, ""}; }

}  // namespace

// Seeded, so that no client can pick addresses that fall into one bucket.
StoreQueues::StoreQueues() : askers_(0, ClientAddressHash{std::random_device{}()}) {}

void StoreQueues::add(Post post, std::function<void(Outcome<long long>)> done) {
  {
    const std::lock_guard lock(posts_mutex_);
    posts_.push_back({std::move(post), std::move(done)});
  }
  posts_queued_.notify_one();
}

void StoreQueues::search(SearchJob job, std::function<void(Outcome<Searched>)> done) {
  job.bound.stopping = &stopping_;
  {
    const std::lock_guard lock(jobs_mutex_);
    const std::size_t askers = askers_.size() + (askers_.contains(job.client) ? 0 : 1);
    const std::size_t share =
        std::max<std::size_t>(1, queued_per_reader * readers_.size() / askers);
    Asker& asker = askers_[job.client];
    if (asker.queued.size() < share) {
      asker.queued.push_back({std::move(job), std::move(done), in_line_++});
      ++queued_;
      done = nullptr;
    }
  }
  if (done) {
    done(StoreOutcome{StoreOutcome::Kind::refused, "its address's share of the queue is full"});
    return;
  }
  jobs_queued_.notify_one();
}

void StoreQueues::start_writer(std::function<void(std::vector<Pending>&)> commit,
                               std::function<void()> tick) {
  writer_ = std::thread(
      [this, commit = std::move(commit), tick = std::move(tick)] { write_all(commit, tick); });
}

void StoreQueues::start_reader(std::function<Outcome<Searched>(const SearchJob&)> search) {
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

StoreQueues::Askers::iterator StoreQueues::next_asker() {
  if (running_ >= static_cast<int>(readers_.size()) || queued_ == 0) {
    return askers_.end();
  }
  auto next = askers_.end();
  for (auto asker = askers_.begin(); asker != askers_.end(); ++asker) {
    const Asker& one = asker->second;
    if (!one.queued.empty() &&
        (next == askers_.end() || one.running < next->second.running ||
         (one.running == next->second.running &&
          one.queued.front().in_line < next->second.queued.front().in_line))) {
      next = asker;
    }
  }
  return next;
}

void StoreQueues::read_all(const std::function<Outcome<Searched>(const SearchJob&)>& search) {
  for (;;) {
    Queued queued;
    {
      std::unique_lock lock(jobs_mutex_);
      auto next = askers_.end();
      jobs_queued_.wait(lock, [this, &next] {
        return stopping_readers_ || (next = next_asker()) != askers_.end();
      });
      if (stopping_readers_) {
        return;
      }
      queued = std::move(next->second.queued.front());
      next->second.queued.pop_front();
      ++next->second.running;
      --queued_;
      ++running_;
    }
    queued.done(queued.job.bound.passed() ? stopped() : search(queued.job));
    {
      const std::lock_guard lock(jobs_mutex_);
      --running_;
      const auto asker = askers_.find(queued.job.client);
      if (asker != askers_.end() && --asker->second.running == 0 && asker->second.queued.empty()) {
        askers_.erase(asker);
      }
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
    for (auto& [client, asker] : askers_) {
      queued_ -= asker.queued.size();
      asker.queued.clear();
    }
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
