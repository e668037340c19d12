// The floor for the board's posts on PostgreSQL: CONNECTIONS connections
// (default 1), each sending batches of BATCH posts (default 64) as a board
// would store them if it did nothing else: BEGIN, one INSERT ... RETURNING
// id per post and COMMIT, all in one libpq pipeline, a round trip a batch.
// The posts go into the posts table of URI, whose schema a board has set up,
// so that they cost the same indexes. Prints posts/s after SECONDS.
//
// With --posters N the batches are only as full as N waiting posters make
// them, as the board's are, and it prints the posts a batch too: N threads
// each queue one post and wait until it is committed before queueing the
// next, spread over the CONNECTIONS committers as a board's clients are over
// the boards; each committer takes all that is queued for it (up to BATCH)
// into one pipeline as above, then wakes those posters. The queues are in
// process, so no socket between poster and committer costs anything.
//
//   floor_pg_posts URI SECONDS [CONNECTIONS] [BATCH] [--posters N]
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Finish {
  void operator()(PGconn* connection) const { PQfinish(connection); }
};
using Connection = std::unique_ptr<PGconn, Finish>;

// A connection in pipeline mode; null, having said why, if there is none.
Connection connect_pipelined(const char* uri) {
  Connection connection(PQconnectdb(uri));
  if (PQstatus(connection.get()) != CONNECTION_OK || PQenterPipelineMode(connection.get()) != 1) {
    std::fprintf(stderr, "floor_pg_posts: %s", PQerrorMessage(connection.get()));
    return nullptr;
  }
  return connection;
}

// Commits `articles` as posts of `name` in one pipeline; false, having said
// why, when the database refused them.
bool commit_batch(PGconn* connection, const std::string& name,
                  const std::vector<std::string>& articles) {
  PQsendQueryParams(connection, "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 0);
  for (const std::string& article : articles) {
    const char* values[] = {name.c_str(), article.c_str()};
    PQsendQueryParams(connection, "INSERT INTO posts(name, article) VALUES ($1, $2) RETURNING id",
                      2, nullptr, values, nullptr, nullptr, 0);
  }
  PQsendQueryParams(connection, "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 0);
  PQpipelineSync(connection);
  // Each statement's result ends with a null; the sync's result ends the batch.
  for (;;) {
    PGresult* result = PQgetResult(connection);
    if (result == nullptr) {
      continue;
    }
    const ExecStatusType status = PQresultStatus(result);
    PQclear(result);
    if (status == PGRES_PIPELINE_SYNC) {
      return true;
    }
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      std::fprintf(stderr, "floor_pg_posts: %s", PQerrorMessage(connection));
      return false;
    }
  }
}

// What the measurement reads while the posts go.
struct Tally {
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::atomic<long long> stored{0};
  std::atomic<long long> batches{0};
};

// Stores full batches until `tally.stop`; false when the database refused one.
bool post_batches(const char* uri, int connection_number, int batch, Tally& tally) {
  const Connection connection = connect_pipelined(uri);
  if (!connection) {
    return false;
  }
  const std::string name = "load" + std::to_string(connection_number);
  std::vector<std::string> articles;
  for (long long n = 0; !tally.stop.load(); ++n) {
    articles.clear();
    for (int i = 0; i < batch; ++i) {
      articles.push_back("article number " + std::to_string(n * batch + i));
    }
    if (!commit_batch(connection.get(), name, articles)) {
      return false;
    }
    tally.stored += batch;
    tally.batches += 1;
  }
  return true;
}

// One poster's post while it waits for its commit.
struct Waiting {
  std::string article;
  std::binary_semaphore committed{0};
};

// The posts queued for one committer.
struct Lane {
  std::mutex mutex;
  std::condition_variable queued;
  std::deque<Waiting*> posts;
};

// Queues one post at a time on `lane` and waits for its commit, until
// `tally.stop`. The stop is read under the lane's lock, so that a committer
// that saw it with nothing queued leaves no post of this poster behind.
void post_and_wait(Lane& lane, int poster_number, const Tally& tally) {
  Waiting waiting;
  for (long long n = 0;; ++n) {
    waiting.article =
        "article number " + std::to_string(n) + " of poster " + std::to_string(poster_number);
    {
      const std::lock_guard lock(lane.mutex);
      if (tally.stop.load()) {
        return;
      }
      lane.posts.push_back(&waiting);
    }
    lane.queued.notify_one();
    waiting.committed.acquire();
  }
}

// Commits what is queued on `lane`, up to `batch` posts a pipeline, until
// `tally.stop` with nothing queued. After a failure, or without a
// connection, it only wakes the posters, which then see the stop.
void commit_queued(const char* uri, int connection_number, int batch, Lane& lane, Tally& tally) {
  const Connection connection = connect_pipelined(uri);
  if (!connection) {
    tally.failed = true;
    tally.stop = true;
  }
  const std::string name = "load" + std::to_string(connection_number);
  std::vector<Waiting*> taken;
  std::vector<std::string> articles;
  for (;;) {
    taken.clear();
    {
      std::unique_lock lock(lane.mutex);
      lane.queued.wait(lock, [&] { return !lane.posts.empty() || tally.stop.load(); });
      if (lane.posts.empty()) {
        return;
      }
      while (!lane.posts.empty() && static_cast<int>(taken.size()) < batch) {
        taken.push_back(lane.posts.front());
        lane.posts.pop_front();
      }
    }
    if (!tally.failed.load()) {
      articles.clear();
      for (const Waiting* waiting : taken) {
        articles.push_back(waiting->article);
      }
      if (commit_batch(connection.get(), name, articles)) {
        tally.stored += static_cast<long long>(taken.size());
        tally.batches += 1;
      } else {
        tally.failed = true;
        tally.stop = true;
      }
    }
    for (Waiting* waiting : taken) {
      waiting->committed.release();
    }
  }
}

// What was stored in the measured time.
struct Rate {
  double posts_per_second = 0;
  double posts_per_batch = 0;
};

// Counts the posts stored in `seconds` from the first batch's end, so that
// connecting is not counted, then stops the posts and wakes the committers
// of `lanes`, under each lane's lock so that none misses the stop between
// reading it and waiting.
Rate measure(double seconds, Tally& tally, const std::vector<std::unique_ptr<Lane>>& lanes) {
  while (tally.stored.load() == 0 && !tally.failed.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const long long first = tally.stored.load();
  const long long first_batches = tally.batches.load();
  const auto began = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const long long posts = tally.stored.load() - first;
  const long long batches = tally.batches.load() - first_batches;
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  tally.stop = true;
  for (const auto& lane : lanes) {
    { const std::lock_guard lock(lane->mutex); }
    lane->queued.notify_all();
  }
  return {static_cast<double>(posts) / took,
          batches > 0 ? static_cast<double>(posts) / static_cast<double>(batches) : 0};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<const char*> given;
  int posters = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--posters") == 0 && i + 1 < argc) {
      posters = std::atoi(argv[++i]);
    } else {
      given.push_back(argv[i]);
    }
  }
  const int connections = given.size() > 2 ? std::atoi(given[2]) : 1;
  const int batch = given.size() > 3 ? std::atoi(given[3]) : 64;
  if (given.size() < 2 || given.size() > 4 || connections < 1 || batch < 1 ||
      (posters != 0 && posters < connections)) {
    std::fprintf(stderr,
                 "usage: floor_pg_posts URI SECONDS [CONNECTIONS] [BATCH] [--posters N]\n"
                 "  with N at least CONNECTIONS\n");
    return 2;
  }
  const char* uri = given[0];
  const double seconds = std::atof(given[1]);
  Tally tally;
  std::vector<std::unique_ptr<Lane>> lanes;
  std::vector<std::thread> threads;
  if (posters == 0) {
    for (int c = 0; c < connections; ++c) {
      threads.emplace_back([&, c] {
        if (!post_batches(uri, c, batch, tally)) {
          tally.failed = true;
        }
      });
    }
  } else {
    for (int c = 0; c < connections; ++c) {
      lanes.push_back(std::make_unique<Lane>());
    }
    for (int c = 0; c < connections; ++c) {
      threads.emplace_back(
          [&, c, lane = lanes[c].get()] { commit_queued(uri, c, batch, *lane, tally); });
    }
    for (int p = 0; p < posters; ++p) {
      threads.emplace_back(
          [&, p, lane = lanes[p % connections].get()] { post_and_wait(*lane, p, tally); });
    }
  }
  const Rate rate = measure(seconds, tally, lanes);
  for (auto& thread : threads) {
    thread.join();
  }
  if (tally.failed.load()) {
    return 1;
  }
  if (posters == 0) {
    std::printf("posts/s=%.0f connections=%d batch=%d\n", rate.posts_per_second, connections,
                batch);
  } else {
    std::printf("posts/s=%.0f connections=%d batch=%d posters=%d posts_a_batch=%.1f\n",
                rate.posts_per_second, connections, batch, posters, rate.posts_per_batch);
  }
  return 0;
}
