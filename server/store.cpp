#include "store.hpp"

#include <algorithm>
#include <iterator>

#include "backend.hpp"
#include "log.hpp"
#include "pg_store.hpp"
#include "sqlite_store.hpp"
#include "store_queues.hpp"

namespace quorvel::board {

bool SearchBound::passed() const {
  return (stopping != nullptr && stopping->load(std::memory_order_relaxed)) ||
         (abandoned && abandoned->load(std::memory_order_relaxed)) ||
         (give_way != nullptr && give_way->load(std::memory_order_relaxed)) ||
         std::chrono::steady_clock::now() >= deadline;
}

Summary KeptSummary::get() const {
  const std::lock_guard lock(mutex_);
  return summary_;
}

void KeptSummary::set(Summary now) {
  const std::lock_guard lock(mutex_);
  replace(std::move(now));
}

bool KeptSummary::set_read(Summary read, long long read_at) {
  const std::lock_guard lock(mutex_);
  if (version_.load(std::memory_order_relaxed) != read_at && !summary_.unreachable &&
      read.posts < summary_.posts) {
    return false;
  }
  replace(std::move(read));
  return true;
}

void KeptSummary::replace(Summary now) {
  if (now != summary_) {
    summary_ = std::move(now);
    version_.fetch_add(1, std::memory_order_release);
  }
}

void KeptSummary::set_unreachable(const std::string& where, const std::string& why) {
  {
    const std::lock_guard lock(mutex_);
    if (summary_.unreachable) {
      return;
    }
    summary_.unreachable = true;
    version_.fetch_add(1, std::memory_order_release);
  }
  log_line("quorvel-board: the %s cannot be reached: %s", where.c_str(), why.c_str());
}

Summary after_commit(const Summary& before, const std::vector<Post>& batch, long long posts) {
  Summary now;
  now.posts = posts;
  for (auto post = batch.rbegin(); post != batch.rend() && now.newest_names.size() < newest_shown;
       ++post) {
    now.newest_names.push_back(post->name);
  }
  for (const auto& name : before.newest_names) {
    if (now.newest_names.size() < newest_shown) {
      now.newest_names.push_back(name);
    }
  }
  return now;
}

namespace {

// Commits `batch` through `backend`, keeps the summary up to date, and
// gives every post its result.
void commit(Backend& backend, KeptSummary& summary, std::vector<StoreQueues::Pending>& batch) {
  std::vector<Post> posts;
  posts.reserve(batch.size());
  std::transform(batch.begin(), batch.end(), std::back_inserter(posts),
                 [](StoreQueues::Pending& pending) { return std::move(pending.post); });
  // Those past the room refused before anything is written: the floor
  // logs it, once, as posting stops.
  const std::size_t room = std::min(backend.posts_with_room(posts), posts.size());
  for (std::size_t i = room; i < batch.size(); ++i) {
    batch[i].done(StoreError{StoreError::Kind::refused, "no room for it on the disk"});
  }
  batch.erase(batch.begin() + static_cast<std::ptrdiff_t>(room), batch.end());
  posts.erase(posts.begin() + static_cast<std::ptrdiff_t>(room), posts.end());
  if (posts.empty()) {
    return;
  }
  const Outcome<Committed> commit = backend.commit(posts);
  if (commit.done()) {
    const Summary before = summary.get();
    const long long count =
        commit->posts.value_or(before.posts + static_cast<long long>(posts.size()));
    // Another thread of the backend may have read the board since the
    // commit, this batch and all: added again, its names would show twice.
    // The count orders the commits.
    if (before.posts < count) {
      summary.set(after_commit(before, posts, count));
    }
  } else if (commit.kind() == StoreError::Kind::unsettled) {
    log_line("quorvel-board: %zu posts may have been stored: %s", posts.size(),
             commit.why().c_str());
  } else {
    log_line("quorvel-board: could not store %zu posts: %s", posts.size(), commit.why().c_str());
    if (commit.kind() == StoreError::Kind::unreachable) {
      summary.set_unreachable(backend.description(), commit.why());
    }
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    batch[i].done(commit.done() ? Outcome<long long>(commit->ids[i])
                                : Outcome<long long>(commit.error()));
  }
  backend.after_replies();
}

}  // namespace

Store::Store(const Open& open, int readers)
    : backend_(open(summary_)), queues_(std::make_unique<StoreQueues>()) {
  Backend& backend = *backend_;
  // Each made before any thread starts, so that one that cannot be made
  // fails the start with nothing running.
  std::vector<std::function<Outcome<Searched>(const SearchJob&)>> searchers;
  searchers.reserve(static_cast<std::size_t>(readers));
  for (int i = 0; i < readers; ++i) {
    searchers.push_back(backend.reader());
  }
  queues_->start_writer(
      [&backend, &summary = summary_](std::vector<StoreQueues::Pending>& batch) {
        commit(backend, summary, batch);
      },
      [&backend] {
        try {
          backend.tick();
        } catch (const std::runtime_error& failed) {
          log_line("quorvel-board: %s", failed.what());
        }
      });
  for (auto& searcher : searchers) {
    queues_->start_reader(std::move(searcher));
  }
}

Store::~Store() { stop(); }

std::string Store::description() const { return backend_->description(); }

Summary Store::summary() const { return summary_.get(); }

long long Store::version() const { return summary_.version(); }

void Store::search(SearchJob job, std::function<void(Outcome<Searched>)> done) {
  // One post more than asked for tells whether more matched, at no cost
  // beyond that post: a count of every match could cost a search of its own.
  const auto asked = static_cast<std::size_t>(job.how_many);
  ++job.how_many;
  queues_->search(std::move(job), [asked, done = std::move(done)](Outcome<Searched> result) {
    if (result.done() && result->found.size() > asked) {
      result->found.resize(asked);
      result->more_beyond = true;
    }
    done(std::move(result));
  });
}

void Store::add(Post post, std::function<void(Outcome<long long>)> done) {
  queues_->add(std::move(post), std::move(done));
}

void Store::when_refused(const std::function<void(const std::string&)>& refused) {
  backend_->when_refused(refused);
}

void Store::stop() {
  backend_->stopping();
  queues_->stop();
}

bool names_postgres(const std::string& db) {
  return db.starts_with("postgresql://") || db.starts_with("postgres://");
}

std::unique_ptr<Store> open_store(const std::string& db, int readers, const std::string& read_db,
                                  DiskFloor* floor) {
  return std::make_unique<Store>(
      [&db, &read_db, floor](KeptSummary& summary) {
        return names_postgres(db) ? open_postgres(db, read_db, summary)
                                  : open_sqlite(db, summary, floor);
      },
      readers);
}

}  // namespace quorvel::board
