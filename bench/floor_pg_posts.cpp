// The floor for the board's posts on PostgreSQL: CONNECTIONS connections
// (default 1), each sending batches of BATCH posts (default 64) as a board
// would store them if it did nothing else: BEGIN, one INSERT ... RETURNING
// id per post and COMMIT, all in one libpq pipeline, a round trip a batch.
// The posts go into the posts table of URI, whose schema a board has set up,
// so that they cost the same indexes. Prints posts/s after SECONDS.
//
//   floor_pg_posts URI SECONDS [CONNECTIONS] [BATCH]
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Finish {
  void operator()(PGconn* connection) const { PQfinish(connection); }
};
using Connection = std::unique_ptr<PGconn, Finish>;

// Stores batches until `stop`, adding each stored batch's posts to `stored`;
// false, having said why, when the database refused one.
bool post_batches(const char* uri, int connection_number, int batch, const std::atomic<bool>& stop,
                  std::atomic<long long>& stored) {
  const Connection connection(PQconnectdb(uri));
  if (PQstatus(connection.get()) != CONNECTION_OK || PQenterPipelineMode(connection.get()) != 1) {
    std::fprintf(stderr, "floor_pg_posts: %s", PQerrorMessage(connection.get()));
    return false;
  }
  const std::string name = "load" + std::to_string(connection_number);
  for (long long n = 0; !stop.load(); ++n) {
    PQsendQueryParams(connection.get(), "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 0);
    std::vector<std::string> articles;
    articles.reserve(static_cast<std::size_t>(batch));
    for (int i = 0; i < batch; ++i) {
      articles.push_back("article number " + std::to_string(n * batch + i));
      const char* values[] = {name.c_str(), articles.back().c_str()};
      PQsendQueryParams(connection.get(),
                        "INSERT INTO posts(name, article) VALUES ($1, $2) RETURNING id", 2, nullptr,
                        values, nullptr, nullptr, 0);
    }
    PQsendQueryParams(connection.get(), "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 0);
    PQpipelineSync(connection.get());
    // Each statement's result ends with a null; the sync's result ends the batch.
    for (;;) {
      PGresult* result = PQgetResult(connection.get());
      if (result == nullptr) {
        continue;
      }
      const ExecStatusType status = PQresultStatus(result);
      PQclear(result);
      if (status == PGRES_PIPELINE_SYNC) {
        break;
      }
      if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        std::fprintf(stderr, "floor_pg_posts: %s", PQerrorMessage(connection.get()));
        return false;
      }
    }
    stored += batch;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: floor_pg_posts URI SECONDS [CONNECTIONS] [BATCH]\n");
    return 2;
  }
  const char* uri = argv[1];
  const double seconds = std::atof(argv[2]);
  const int connections = argc > 3 ? std::atoi(argv[3]) : 1;
  const int batch = argc > 4 ? std::atoi(argv[4]) : 64;
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::atomic<long long> stored{0};
  std::vector<std::thread> posters;
  posters.reserve(static_cast<std::size_t>(connections));
  for (int c = 0; c < connections; ++c) {
    posters.emplace_back([&, c] {
      if (!post_batches(uri, c, batch, stop, stored)) {
        failed = true;
      }
    });
  }
  // Counted from the first batch's end, so that connecting is not.
  while (stored.load() == 0 && !failed.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const long long first = stored.load();
  const auto began = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const long long last = stored.load();
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  stop = true;
  for (auto& poster : posters) {
    poster.join();
  }
  if (failed.load()) {
    return 1;
  }
  std::printf("posts/s=%.0f connections=%d batch=%d\n", static_cast<double>(last - first) / took,
              connections, batch);
  return 0;
}
