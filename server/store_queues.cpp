#include "store_queues.hpp"

#include <algorithm>
#include <random>
#include <tuple>

namespace quorvel::board {

namespace {

Outcome<Searched> stopped() { return StoreOutcome{StoreOutcome::Kind::stopped, ""}; }

}  // namespace

// Seeded, so that no client can pick addresses that fall into one bucket.
StoreQueues::StoreQueues()
    : askers_(0, ClientAddressHash{std::random_device{}()}),
      costs_(0, askers_.hash_function()),
      keeper_([this] { keep_turns(); }) {}

void StoreQueues::add(Post post, std::function<void(Outcome<long long>)> done) {
  {
    const std::lock_guard lock(posts_mutex_);
    posts_.push_back({std::move(post), std::move(done)});
  }
  posts_queued_.notify_one();
}

void StoreQueues::search(SearchJob job, std::function<void(Outcome<Searched>)> done) {
  job.bound.stopping = &stopping_;
  bool every_reader_busy = false;
  {
    const std::lock_guard lock(jobs_mutex_);
    const std::size_t askers = askers_.size() + (askers_.contains(job.client) ? 0 : 1);
    const std::size_t share = std::max<std::size_t>(1, queued_per_reader * turns_.size() / askers);
    const auto [listed, added] = askers_.try_emplace(job.client);
    Asker& asker = listed->second;
    if (added) {
      if (const auto cost = costs_.find(job.client); cost != costs_.end()) {
        if (steady::now() - cost->second.second <= cost_kept) {
          asker.cost = cost->second.first;
        }
        costs_.erase(cost);
      }
    }
    if (asker.queued.size() < share) {
      asker.queued.push_back({std::move(job), std::move(done), in_line_++});
      ++queued_;
      done = nullptr;
      every_reader_busy = running_ >= static_cast<int>(turns_.size());
    }
  }
  if (done) {
    done(StoreOutcome{StoreOutcome::Kind::refused, "its address's share of the queue is full"});
    return;
  }
  jobs_queued_.notify_one();
  if (every_reader_busy) {
    turns_changed_.notify_one();
  }
}

void StoreQueues::start_writer(std::function<void(std::vector<Pending>&)> commit,
                               std::function<void()> tick) {
  writer_ = std::thread(
      [this, commit = std::move(commit), tick = std::move(tick)] { write_all(commit, tick); });
}

void StoreQueues::start_reader(std::function<Outcome<Searched>(const SearchJob&)> search) {
  Turn* turn = nullptr;
  {
    const std::lock_guard lock(jobs_mutex_);
    turn = turns_.emplace_back(std::make_unique<Turn>()).get();
  }
  readers_.emplace_back([this, search = std::move(search), turn] { read_all(search, *turn); });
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
  if (running_ >= static_cast<int>(turns_.size()) || queued_ == 0) {
    return askers_.end();
  }
  auto next = askers_.end();
  const auto before = [](const Asker& one, const Asker& other) {
    return std::tuple(one.running, one.cost, one.queued.front().in_line) <
           std::tuple(other.running, other.cost, other.queued.front().in_line);
  };
  for (auto asker = askers_.begin(); asker != askers_.end(); ++asker) {
    if (!asker->second.queued.empty() &&
        (next == askers_.end() || before(asker->second, next->second))) {
      next = asker;
    }
  }
  return next;
}

StoreQueues::steady::time_point StoreQueues::give_way_where_due(steady::time_point now) {
  auto next = steady::time_point::max();
  if (running_ < static_cast<int>(turns_.size())) {
    return next;  // a free reader takes up what waits
  }
  int heaviest = 0;
  for (const auto& turn : turns_) {
    if (turn->running) {
      heaviest = std::max(heaviest, askers_.at(turn->client).running);
    }
  }
  int lightest = heaviest;
  std::size_t wanting = 0;  // addresses that wait with fewer running than one that runs
  for (const auto& [client, asker] : askers_) {
    if (!asker.queued.empty() && asker.running < heaviest) {
      lightest = std::min(lightest, asker.running);
      ++wanting;
    }
  }
  // How many readers each address holds, less those already told to give
  // way: a told search may still be on its way out.
  const auto holding = [this](const Turn& turn) {
    const auto told = std::count_if(turns_.begin(), turns_.end(), [&](const auto& other) {
      return other->running && other->client == turn.client && other->give_way.load();
    });
    return askers_.at(turn.client).running - static_cast<int>(told);
  };
  auto told =
      static_cast<std::size_t>(std::count_if(turns_.begin(), turns_.end(), [](const auto& turn) {
        return turn->running && turn->give_way.load();
      }));
  while (told < wanting) {
    Turn* due = nullptr;
    int due_holds = 0;
    for (const auto& turn : turns_) {
      if (!turn->running || turn->give_way.load()) {
        continue;
      }
      const int holds = holding(*turn);
      if (holds <= lightest) {
        continue;
      }
      if (turn->slice_ends > now) {
        next = std::min(next, turn->slice_ends);
      } else if (due == nullptr || holds > due_holds ||
                 (holds == due_holds && turn->slice_ends < due->slice_ends)) {
        due = turn.get();
        due_holds = holds;
      }
    }
    if (due == nullptr) {
      break;
    }
    due->give_way.store(true);
    ++told;
  }
  return next;
}

void StoreQueues::keep_turns() {
  std::unique_lock lock(jobs_mutex_);
  while (!stopping_readers_) {
    const auto next = give_way_where_due(steady::now());
    if (next == steady::time_point::max()) {
      turns_changed_.wait(lock);
    } else {
      turns_changed_.wait_until(lock, next);
    }
  }
}

void StoreQueues::read_all(const std::function<Outcome<Searched>(const SearchJob&)>& search,
                           Turn& turn) {
  for (;;) {
    Queued queued;
    bool others_wait = false;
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
      turn.client = queued.job.client;
      turn.slice_ends = steady::now() + slice;
      turn.give_way.store(false);
      turn.running = true;
      others_wait = queued_ > 0;
    }
    if (others_wait) {
      turns_changed_.notify_one();
    }
    queued.job.bound.give_way = &turn.give_way;
    const auto began = steady::now();
    queued.done(queued.job.bound.passed() ? stopped() : search(queued.job));
    const auto ended = steady::now();
    {
      const std::lock_guard lock(jobs_mutex_);
      --running_;
      turn.running = false;
      const auto asker = askers_.find(queued.job.client);
      if (asker != askers_.end()) {
        // A quarter of the last search: a few costly ones tell an address
        // that loops them from one that asked one by chance.
        asker->second.cost += (ended - began - asker->second.cost) / 4;
        if (--asker->second.running == 0 && asker->second.queued.empty()) {
          costs_[asker->first] = {asker->second.cost, ended};
          askers_.erase(asker);
          // Kept for cost_kept: pruned once it has doubled since.
          if (costs_.size() >= 2 * costs_pruned_at_) {
            std::erase_if(
                costs_, [ended](const auto& one) { return ended - one.second.second > cost_kept; });
            costs_pruned_at_ = std::max<std::size_t>(64, costs_.size());
          }
        }
      }
    }
  }
}

void StoreQueues::stop() {
  {
    // The queue is dropped as the running searches are told to give up:
    // a reader whose search gives up at once must find nothing left to
    // take up.
    const std::lock_guard lock(jobs_mutex_);
    stopping_.store(true);
    stopping_readers_ = true;
    for (auto& [client, asker] : askers_) {
      queued_ -= asker.queued.size();
      asker.queued.clear();
    }
  }
  {
    const std::lock_guard lock(posts_mutex_);
    stopping_writer_ = true;
  }
  posts_queued_.notify_one();
  jobs_queued_.notify_all();
  turns_changed_.notify_all();
  if (keeper_.joinable()) {
    keeper_.join();
  }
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
