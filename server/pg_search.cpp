#include "pg_search.hpp"

#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include "pg_values.hpp"
#include "protocol.hpp"

namespace quorvel::board::pg {

namespace {

using namespace std::chrono_literals;

// How long a search on a standby waits for it to replay this board's last
// commit before it goes to the primary, looking every catch_up_pause.
constexpr auto catch_up_wait = 200ms;
constexpr auto catch_up_pause = 5ms;

// A reader's links: to the primary, and to the --read-db servers when
// there are any, with the write-ahead log's position that the standby
// was last seen to have replayed.
class Reader {
 public:
  Reader(const Servers& primary, const Servers* standby, const Cut& cut,
         const std::atomic<std::uint64_t>& last_commit)
      : on_primary_(primary),
        on_standby_(standby != nullptr ? std::make_unique<Link>(*standby) : nullptr),
        cut_(cut),
        last_commit_(last_commit) {}

  Outcome<Searched> search(const SearchJob& job);

 private:
  bool standby_has_replayed(const Deadline& deadline);

  Link on_primary_;
  std::unique_ptr<Link> on_standby_;
  std::uint64_t replayed_ = 0;
  std::uint64_t replayed_on_ = 0;  // the standby link's connection that showed it
  const Cut& cut_;                 // searches', once the board stops
  const std::atomic<std::uint64_t>& last_commit_;
};

// Whether the standby has replayed this board's last commit, waiting
// catch_up_wait at most for it: a standby lags by milliseconds, and one
// that lags more leaves the search to the primary. A primary among the
// --read-db servers replays nothing, and has every commit.
bool Reader::standby_has_replayed(const Deadline& deadline) {
  const std::uint64_t wanted = last_commit_.load();
  // Another standby, reached on a new connection, may lag more.
  if (wanted <= replayed_ && on_standby_->connections_made() == replayed_on_) {
    return true;
  }
  if (wanted == unknown_position) {
    return false;
  }
  const Deadline wait{std::min(deadline.end(), steady::now() + catch_up_wait), deadline.abandoned,
                      deadline.cut, deadline.give_way};
  for (;;) {
    const Reply replayed =
        on_standby_->run("SELECT coalesce(pg_last_wal_replay_lsn() >= $1::pg_lsn, true)",
                         {position_text(wanted)}, wait, Closed::run_again);
    if (replayed.done() && text_at(replayed.outcome->get(), 0, 0) == "t") {
      replayed_ = wanted;
      replayed_on_ = on_standby_->connections_made();
      return true;
    }
    if (!replayed.done() || wait.given_up()) {
      return false;
    }
    std::this_thread::sleep_for(catch_up_pause);
  }
}

// Both statements share the search's deadline: the job's own, and never
// more than call_limit, whatever the text costs.
Outcome<Searched> Reader::search(const SearchJob& job) {
  const auto began = steady::now();
  const Deadline deadline{std::min(job.bound.deadline, began + call_limit),
                          job.bound.abandoned.get(), &cut_, job.bound.give_way};
  // Given up while it was queued: not worth a statement and its cancel.
  if (deadline.given_up()) {
    return StoreError{StoreError::Kind::stopped, ""};
  }
  Link& link = on_standby_ && standby_has_replayed(deadline) ? *on_standby_ : on_primary_;
  // A search left with less than call_limit by its time in the queue that
  // runs out of it took too long: that says nothing of the store.
  const auto failed = [&job, began](const Reply& reply) -> Outcome<Searched> {
    if (reply.trouble.timed_out && job.bound.deadline < began + call_limit) {
      return StoreError{StoreError::Kind::stopped, reply.outcome.why()};
    }
    return reply.outcome.error();
  };
  const Reply named =
      link.run("SELECT name, article FROM posts WHERE name = $1 ORDER BY id DESC LIMIT $2",
               {job.text, std::to_string(job.how_many)}, deadline, Closed::run_again);
  if (!named.done()) {
    return failed(named);
  }
  Searched result;
  PGresult* rows = named.outcome->get();
  for (int row = 0; row < PQntuples(rows); ++row) {
    result.found.push_back({text_at(rows, row, 0), text_at(rows, row, 1), true});
  }
  const int more = job.how_many - static_cast<int>(result.found.size());
  if (more <= 0) {
    return result;
  }
  result.newest_only = characters(job.text) < 3;
  const Reply mentions =
      result.newest_only ? link.run(
                               "SELECT name, article FROM posts"
                               " WHERE id > (SELECT max(id) FROM posts) - $4 AND name <> $2"
                               " AND (name ILIKE $1 OR article ILIKE $1) ORDER BY id DESC LIMIT $3",
                               {contains_pattern(job.text), job.text, std::to_string(more),
                                std::to_string(short_text_window)},
                               deadline, Closed::run_again)
                         : link.run(
                               "SELECT name, article FROM posts"
                               " WHERE (name ILIKE $1 OR article ILIKE $1) AND name <> $2"
                               " ORDER BY id DESC LIMIT $3",
                               {contains_pattern(job.text), job.text, std::to_string(more)},
                               deadline, Closed::run_again);
  if (!mentions.done()) {
    return failed(mentions);
  }
  rows = mentions.outcome->get();
  for (int row = 0; row < PQntuples(rows); ++row) {
    result.found.push_back({text_at(rows, row, 0), text_at(rows, row, 1), false});
  }
  return result;
}

}  // namespace

std::string contains_pattern(std::string_view text) {
  std::string pattern = "%";
  for (const char c : text) {
    if (c == '%' || c == '_' || c == '\\') {
      pattern += '\\';
    }
    pattern += c;
  }
  return pattern + "%";
}

std::function<Outcome<Searched>(const SearchJob&)> reader_on(
    const Servers& primary, const Servers* standby, const Cut& cut,
    const std::atomic<std::uint64_t>& last_commit) {
  return [reader = std::make_shared<Reader>(primary, standby, cut, last_commit)](
             const SearchJob& job) { return reader->search(job); };
}

}  // namespace quorvel::board::pg
