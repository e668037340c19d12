// The board's posts in PostgreSQL, through libpq. Each thread of the store
// has a link of its own (see pg_link.hpp): a writer that groups the posts
// queued while it committed into one transaction, a few readers for
// searches, a teller that NOTIFYs the other boards of its commits, and a
// watcher that LISTENs for the commits of every board on the database and
// keeps the index's summary. A link that fails is made again at its next
// use, to a primary of the URI's hosts, so the board serves again by itself
// once the database is back, or after a failover. The readers may search
// on standbys instead (--read-db). A batch whose COMMIT had no clear reply
// is looked up again, by a token that it wrote, before its posts are
// answered.
#include "pg_store.hpp"

#include <libpq-fe.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "log.hpp"
#include "pg_link.hpp"
#include "pg_schema.hpp"
#include "pg_search.hpp"
#include "pg_uri.hpp"
#include "pg_values.hpp"

namespace quorvel::board {

namespace {

using namespace pg;
using namespace std::chrono_literals;

// How often the watcher reads the summary even when no commit was told,
// and while the store cannot be reached, so that the index says it is
// back soon after it is.
constexpr auto summary_period = 1000ms;
constexpr auto unreachable_period = 100ms;
// The other boards are told of this board's commits at most this often,
// and a watcher that is told reads the board at most this often: together,
// with a read, well within the half second in which another board's index
// shows a post.
constexpr auto notice_pause = 50ms;
constexpr auto read_pause = 100ms;
// A batch whose COMMIT had no clear reply is looked up for this long after
// it, every settle_pause, which keeps its reply within a connection's 10 s.
constexpr auto settle_limit = 4000ms;
constexpr auto settle_pause = 100ms;
// A board that starts may wait for another one that sets up a new database.
constexpr auto start_limit = 30s;
// Once the board stops, nobody waits for an answer any more: searches and
// the watcher give up at once, and the writer has this long to commit what
// is queued, so that a database that does not answer cannot hold the
// board past its 2 s.
constexpr auto writer_stop_grace = 200ms;

// Drops the notifications that `link` has received; true when there were
// any from a board other than `board`, whose own commits set its summary.
bool take_notifications(const Link& link, const std::string& board) {
  bool told = false;
  if (PGconn* connection = link.current()) {
    while (PGnotify* notice = PQnotifies(connection)) {
      told = told || notice->extra != board;
      PQfreemem(notice);
    }
  }
  return told;
}

// The board's count and its newest names, newest first, from one snapshot:
// a row for each name, and one with no name on a board without posts; no
// row while quorvel_summary's is missing.
constexpr const char* summary_now =
    "SELECT counted.posts, newest.name FROM"
    " (SELECT posts + (SELECT coalesce(sum(posts), 0) FROM quorvel_counts)::bigint AS posts"
    "  FROM quorvel_summary) AS counted"
    " LEFT JOIN LATERAL (SELECT id, name FROM posts ORDER BY id DESC LIMIT $1) AS newest ON true"
    " ORDER BY newest.id DESC";

// The count and the newest names as the database has them now, for every
// board together.
Outcome<Summary> read_summary(Link& link, const Deadline& deadline) {
  const Result read = QUORVEL_TRY(
      link.run(summary_now, {std::to_string(newest_shown)}, deadline, Closed::run_again).outcome);
  PGresult* rows = read.get();
  if (PQntuples(rows) < 1) {
    return StoreOutcome{StoreOutcome::Kind::failed,
                        "the board's count is missing from quorvel_summary"};
  }
  Summary now;
  now.posts = std::stoll(text_at(rows, 0, 0));
  for (int row = 0; row < PQntuples(rows); ++row) {
    if (PQgetisnull(rows, row, 1) == 0) {
      now.newest_names.push_back(text_at(rows, row, 1));
    }
  }
  return now;
}

// A whole batch in one statement, one round trip however many posts it
// holds: its posts ($1 the names, $2 the articles, as arrays), in order;
// this board's row of the count ($3) grown by their number ($4); and a token, by which a batch
// whose COMMIT had no clear reply is looked up, with its transaction's number and the timeline of
// the server that had it, where that number means the same transaction. Tokens are kept for an
// hour, far past any lookup. The statement's snapshot does not see what it writes itself: the count
// it gives is the others' as it saw them, and this batch. The posts' ids are drawn in the batch's
// order.
constexpr const char* store_batch =
    "WITH pruned AS (DELETE FROM quorvel_batches WHERE made < now() - interval '1 hour'),"
    " marked AS (INSERT INTO quorvel_batches DEFAULT VALUES RETURNING token),"
    " stored AS (INSERT INTO posts(name, article) SELECT name, article"
    "  FROM unnest($1::text[], $2::text[]) WITH ORDINALITY AS batch(name, article, place)"
    "  ORDER BY place RETURNING id),"
    " counted AS (INSERT INTO quorvel_counts VALUES ($3, $4) ON CONFLICT (board)"
    "  DO UPDATE SET posts = quorvel_counts.posts + excluded.posts)"
    " SELECT (SELECT token FROM marked), pg_current_xact_id(),"
    " substr(pg_walfile_name(pg_current_wal_lsn()), 1, 8),"
    " (SELECT posts FROM quorvel_summary) + (SELECT coalesce(sum(posts), 0) FROM quorvel_counts)"
    " + $4, (SELECT array_agg(id ORDER BY id) FROM stored)";
constexpr const char* find_batch =
    "SELECT EXISTS (SELECT 1 FROM quorvel_batches WHERE token = $1),"
    " CASE WHEN substr(pg_walfile_name(pg_current_wal_lsn()), 1, 8) = $2"
    " THEN pg_xact_status($3::xid8) END,"
    " (SELECT posts FROM quorvel_summary) + (SELECT coalesce(sum(posts), 0) FROM quorvel_counts)";

// What a writer's new connection, maybe to a new primary, checks before it
// stores anything: whether this board's last acknowledged batch ($1) is
// there, and the posts' sequence taken past the highest number the board
// has acknowledged ($2), so that no number is given twice. A standby
// promoted without a synchronous commit's promise may lack the last batches,
// and its sequence be behind the numbers that they took. Each number is
// taken with nextval, which never moves the sequence back under another
// board that draws from it meanwhile, as setval could; it takes as many as
// the numbers that were lost, less the 32 that a sequence logs ahead of
// those it gives.
constexpr const char* check_primary =
    "SELECT EXISTS (SELECT 1 FROM quorvel_batches WHERE token = $1::uuid),"
    " (SELECT count(nextval('posts_id_seq')) FROM generate_series(1,"
    "  $2::bigint - (SELECT last_value FROM posts_id_seq)))";
// How many of the posts of the batches ($1 their tokens, $2 their posts, as
// arrays) are in batches that are missing.
constexpr const char* count_gone =
    "SELECT coalesce(sum(posts), 0) FROM unnest($1::uuid[], $2::bigint[]) AS acknowledged(token,"
    " posts) WHERE NOT EXISTS (SELECT 1 FROM quorvel_batches WHERE token = acknowledged.token)";
// The newest acknowledged batches that a new primary is checked for: no
// more than this many, and none older than this, well within the hour for
// which a batch's token is kept, so that one pruned is never taken for one
// lost.
constexpr std::size_t acknowledged_kept = 65536;
constexpr auto acknowledged_age = std::chrono::minutes(30);

// A batch whose COMMIT was sent: what finds it again.
struct Sent {
  std::string token;
  std::string transaction;
  std::string timeline;
};

// What one try at a batch came to, and whether it may be tried again on a
// new connection: the server closed the one it had before the COMMIT, so
// nothing of it was stored. The retry stays beside the outcome, as its
// link's trouble does: it means nothing to the store.
struct Attempt {
  Outcome<Committed> commit;
  bool retry = false;
};

// The writer's link, and the watcher, which LISTENs for every board's
// commits and keeps the summary; the core calls it from its threads.
class PgBackend final : public Backend {
 public:
  // Starts the watcher on the database that `primary` names, which is set
  // up; searches go to `standby`, when not null.
  PgBackend(std::unique_ptr<Servers> primary, std::unique_ptr<Servers> standby, std::string where,
            std::string board, KeptSummary& summary);
  PgBackend(const PgBackend&) = delete;
  PgBackend& operator=(const PgBackend&) = delete;
  ~PgBackend() override;

  std::string description() const override { return where_; }
  Outcome<Committed> commit(const std::vector<Post>& batch) override;
  std::function<Outcome<Searched>(const SearchJob&)> reader() override;
  void stopping() override;

 private:
  Attempt commit_once(const std::vector<Post>& batch);
  void acknowledge(const Sent& sent, const Committed& stored);
  Reply check_primary_reached(Link& link, const Deadline& deadline);
  Outcome<Committed> settle(const Sent& sent, Committed stored, const StoreOutcome& unclear);
  void note_last_commit();
  void watch();
  enum class Woken { stop, told, timeout };
  Woken wait_for_watcher(int socket, steady::time_point until) const;
  void tell_others();

  std::unique_ptr<Servers> primary_;
  std::unique_ptr<Servers> standby_;            // null without --read-db
  std::string where_;                           // for the log: never the password
  std::string board_;                           // this board's row of the count
  KeptSummary& summary_;                        // the store's; the watcher sets it
  Cut readers_cut_{steady::time_point::max()};  // searches' and the watcher's, once the board stops
  Cut writer_cut_{steady::time_point::max()};   // the writer's, writer_stop_grace after that
  // The newest batches acknowledged, oldest first, which a new primary
  // must hold; and whether older ones were dropped from them. The writer
  // thread's.
  struct Acknowledged {
    std::string token;
    long long posts = 0;
    steady::time_point at;
  };
  std::deque<Acknowledged> acknowledged_;
  bool acknowledged_dropped_ = false;
  long long highest_acknowledged_ = 0;  // the highest post number this board acknowledged
  // The writer thread's. Its batch's statement is prepared: planned anew
  // each time, a batch of ten took the database 0.9 ms, against 0.5 to
  // 0.7 ms prepared. Each new connection is checked before it stores.
  Link writer_{*primary_, nullptr, {store_batch}, [this](Link& link, const Deadline& deadline) {
                 return check_primary_reached(link, deadline);
               }};
  // Where the primary's log was after this board's last commit, so that
  // a search on a standby sees what this board stored; unknown_position
  // after a commit whose position could not be read.
  std::atomic<std::uint64_t> last_commit_{0};
  std::array<int, 2> wake_watcher_{-1, -1};  // a pipe: a byte on it stops the watcher
  std::thread watcher_;
  std::mutex telling_;                   // guards the two below
  bool commits_untold_ = false;          // since the last notice was sent
  bool backend_ends_ = false;            // the teller sends what is untold, and ends
  std::condition_variable commit_made_;  // either of the two above was set
  std::thread teller_;
};

PgBackend::PgBackend(std::unique_ptr<Servers> primary, std::unique_ptr<Servers> standby,
                     std::string where, std::string board, KeptSummary& summary)
    : primary_(std::move(primary)),
      standby_(std::move(standby)),
      where_(std::move(where)),
      board_(std::move(board)),
      summary_(summary) {
  if (::pipe(wake_watcher_.data()) != 0) {
    throw std::runtime_error("cannot make a pipe for the store's watcher");
  }
  watcher_ = std::thread([this] { watch(); });
  teller_ = std::thread([this] { tell_others(); });
}

PgBackend::~PgBackend() {
  stopping();
  {
    const std::lock_guard lock(telling_);
    backend_ends_ = true;
  }
  commit_made_.notify_one();
  teller_.join();
  for (const int end : wake_watcher_) {
    ::close(end);
  }
}

std::function<Outcome<Searched>(const SearchJob&)> PgBackend::reader() {
  // Each thread has connections of its own.
  return reader_on(*primary_, standby_.get(), readers_cut_, last_commit_);
}

void PgBackend::stopping() {
  readers_cut_ = steady::now();
  writer_cut_ = steady::now() + writer_stop_grace;
  if (watcher_.joinable()) {
    const char wake = 0;
    (void)!::write(wake_watcher_[1], &wake, 1);
    watcher_.join();
  }
}

// Every board NOTIFYs after its commits; the watcher reads the summary when
// another board told one, and once a second besides, so that a notice lost
// while it was reconnecting costs a second at most, and a database that
// stops answering shows on the index within that second and call_limit.
// However many boards tell, it reads at most once every read_pause: the
// notices that come meanwhile wait in its connection and are all taken
// before the next read, so what the other boards cost a board does not grow
// with their number. This board's own notices are let pass, as its commits
// set the summary; a read that one of them overtook is made again after the
// pause, as one told by another board is: that commit's count was newer.
void PgBackend::watch() {
  // Prepared: the watcher reads the board up to ten times a second.
  Link link(*primary_, "LISTEN quorvel_posts", {summary_now});
  for (;;) {
    // What was told before this read, the read covers.
    take_notifications(link, board_);
    const long long read_at = summary_.version();
    const auto read_began = steady::now();
    Outcome<Summary> read = read_summary(link, after(call_limit, &readers_cut_));
    const bool reached = read.done();
    bool told = false;
    if (!reached) {
      if (steady::now() >= readers_cut_.load()) {
        return;
      }
      summary_.set_unreachable(where_, read.why());
    } else {
      told = !summary_.set_read(std::move(read).value(), read_at);
    }
    // What came during the read may be newer.
    told = take_notifications(link, board_) || told;
    const auto next_read = read_began + (reached ? summary_period : unreachable_period);
    while (!told && steady::now() < next_read) {
      PGconn* connection = link.current();
      const Woken woken =
          wait_for_watcher(connection != nullptr ? PQsocket(connection) : -1, next_read);
      if (woken == Woken::stop) {
        return;
      }
      if (woken == Woken::told) {
        // A connection that failed shows in the next read, at once.
        told = PQconsumeInput(connection) != 1 || take_notifications(link, board_);
      }
    }
    if (told && wait_for_watcher(-1, read_began + read_pause) == Woken::stop) {
      return;
    }
  }
}

// Waits until `until` for the board's stop, and for `socket` to be
// readable unless it is -1.
PgBackend::Woken PgBackend::wait_for_watcher(int socket, steady::time_point until) const {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - steady::now());
    if (left <= std::chrono::milliseconds::zero()) {
      return Woken::timeout;
    }
    std::array<pollfd, 2> waits{pollfd{wake_watcher_[0], POLLIN, 0}, pollfd{socket, POLLIN, 0}};
    if (::poll(waits.data(), waits.size(), static_cast<int>(left.count())) > 0) {
      if (waits[0].revents != 0) {
        return Woken::stop;
      }
      if (waits[1].revents != 0) {
        return Woken::told;
      }
    }
  }
}

// The other boards are told of this board's commits apart from them. A
// NOTIFY holds the database's one lock on its notification queue from just
// before its transaction commits until the commit is durable, so in a
// post's own transaction it made every notifying commit on the database
// wait for the one before. Here the notice has a transaction of its own,
// which does not wait for the disk: a notice lost in a crash costs the
// other boards no more than their watcher's summary_period. Commits made
// while a notice goes, or within notice_pause of the last, are told by the
// next one: each notice goes to every board's watcher, which reads no more
// often than read_pause anyway, so notices faster than that would only cost
// the database and the boards their delivery, once for each board.
// Each notice names this board, whose own watcher lets it pass.
void PgBackend::tell_others() {
  Link link(*primary_, "SET synchronous_commit = off");
  std::unique_lock lock(telling_);
  for (;;) {
    commit_made_.wait(lock, [this] { return commits_untold_ || backend_ends_; });
    if (!commits_untold_) {
      return;
    }
    commits_untold_ = false;
    lock.unlock();
    const auto sent = steady::now();
    // A notice that fails is not sent again: the watchers' own period
    // covers it, and the database's trouble shows in the posts' replies.
    (void)link.run("SELECT pg_notify('quorvel_posts', $1)", {board_},
                   after(call_limit, &writer_cut_), Closed::run_again);
    lock.lock();
    commit_made_.wait_until(lock, sent + notice_pause, [this] { return backend_ends_; });
  }
}

// A batch whose connection the server closed before its COMMIT was stored
// nowhere, and goes again, once, on a new connection: a restart or a
// failover between two batches costs no post.
Outcome<Committed> PgBackend::commit(const std::vector<Post>& batch) {
  Attempt attempt = commit_once(batch);
  if (attempt.retry) {
    attempt = commit_once(batch);
  }
  // Unsettled, it may have been stored.
  if (attempt.commit.done() || attempt.commit.kind() == StoreOutcome::Kind::unsettled) {
    {
      const std::lock_guard lock(telling_);
      commits_untold_ = true;
    }
    commit_made_.notify_one();
  }
  if (attempt.commit.done() && standby_) {
    note_last_commit();
  }
  return std::move(attempt.commit);
}

// One transaction for the whole batch: BEGIN with the batch's one
// statement, then COMMIT, each within call_limit. A post is acknowledged only once its
// batch is known to be committed.
Attempt PgBackend::commit_once(const std::vector<Post>& batch) {
  Transaction transaction =
      Transaction::begin_with_first(writer_, [this] { return after(call_limit, &writer_cut_); });
  const auto failed = [](const Reply& reply) {
    return Attempt{reply.outcome.end(), reply.trouble.retry};
  };
  const Reply written = transaction.run(
      store_batch, {text_array(batch, &Post::name), text_array(batch, &Post::article), board_,
                    std::to_string(batch.size())});
  if (!written.done()) {
    return failed(written);
  }
  PGresult* row = written.outcome->get();
  std::optional<std::vector<long long>> ids = parsed_ids(text_at(row, 0, 4));
  if (PQgetisnull(row, 0, 3) != 0 || !ids || ids->size() != batch.size()) {
    return {StoreOutcome{StoreOutcome::Kind::failed,
                         "the batch's ids or the board's count are missing from what it stored"}};
  }
  const Sent sent{text_at(row, 0, 0), text_at(row, 0, 1), text_at(row, 0, 2)};
  Committed stored{std::move(*ids), std::stoll(text_at(row, 0, 3))};
  const Reply committed = transaction.commit();
  if (committed.done()) {
    acknowledge(sent, stored);
    return {std::move(stored)};
  }
  // Refused with the connection kept, the COMMIT rolled back; else it may
  // have taken.
  if (committed.outcome.kind() == StoreOutcome::Kind::failed) {
    return failed(committed);
  }
  Outcome<Committed> settled = settle(sent, std::move(stored), committed.outcome.end());
  if (settled.done()) {
    acknowledge(sent, settled.value());
  }
  return {std::move(settled)};
}

// Keeps what a new primary is checked for of a batch whose posts are
// answered as stored.
void PgBackend::acknowledge(const Sent& sent, const Committed& stored) {
  const auto now = steady::now();
  while (!acknowledged_.empty() && (acknowledged_.size() >= acknowledged_kept ||
                                    now - acknowledged_.front().at > acknowledged_age)) {
    acknowledged_.pop_front();
    acknowledged_dropped_ = true;
  }
  acknowledged_.push_back({sent.token, static_cast<long long>(stored.ids.size()), now});
  for (const long long id : stored.ids) {
    highest_acknowledged_ = std::max(highest_acknowledged_, id);
  }
}

// On each new connection of the writer: a primary that lacks this board's
// last acknowledged batch lost posts that were answered as stored, which
// the log says, counting them; and whatever it holds, its sequence is taken
// past every number acknowledged before the next batch draws from it.
Reply PgBackend::check_primary_reached(Link& link, const Deadline& deadline) {
  if (highest_acknowledged_ == 0) {
    return {Result()};
  }
  // With no batch kept, none that gen_random_uuid() makes.
  Reply checked = link.run(
      check_primary,
      {acknowledged_.empty() ? "00000000-0000-0000-0000-000000000000" : acknowledged_.back().token,
       std::to_string(highest_acknowledged_)},
      deadline);
  if (!checked.done()) {
    return checked;
  }
  if (!acknowledged_.empty() && text_at(checked.outcome->get(), 0, 0) != "t") {
    std::string tokens = "{";
    std::vector<long long> posts;
    posts.reserve(acknowledged_.size());
    for (const Acknowledged& batch : acknowledged_) {
      tokens += (posts.empty() ? "" : ",") + batch.token;
      posts.push_back(batch.posts);
    }
    Reply counted = link.run(count_gone, {tokens + "}", id_array(posts)}, deadline);
    if (!counted.done()) {
      return counted;
    }
    const std::string gone = text_at(counted.outcome->get(), 0, 0);
    const bool all_gone = std::to_string(std::accumulate(posts.begin(), posts.end(), 0LL)) == gone;
    log_line(
        "quorvel-board: error: %s%s acknowledged posts are gone: the primary of the %s that the "
        "board reached now lacks the last batch that it stored, as after a failover to a standby "
        "that had not received it; posts are numbered past #%lld, the highest acknowledged",
        all_gone && acknowledged_dropped_ ? "at least " : "", gone.c_str(), where_.c_str(),
        highest_acknowledged_);
    // Told once: the next primary is checked for what is stored from now on.
    acknowledged_.clear();
    acknowledged_dropped_ = false;
  }
  return checked;
}

// Looks the batch up on a new connection to the primary, for settle_limit
// at most: its token is there when it was committed; its transaction's
// status on the server that had it tells one that committed there but is
// not seen yet, as while it waits for a synchronous standby, from one that
// never will be.
Outcome<Committed> PgBackend::settle(const Sent& sent, Committed stored,
                                     const StoreOutcome& unclear) {
  const Deadline deadline = after(settle_limit, &writer_cut_);
  std::string why;
  while (!deadline.given_up()) {
    const Reply found = writer_.run(find_batch, {sent.token, sent.timeline, sent.transaction},
                                    deadline, Closed::run_again);
    if (found.done()) {
      PGresult* rows = found.outcome->get();
      if (text_at(rows, 0, 0) == "t") {
        log_line("quorvel-board: %zu posts whose COMMIT had no reply (%s) were found stored",
                 stored.ids.size(), unclear.why.c_str());
        stored.posts = std::stoll(text_at(rows, 0, 2));
        return stored;
      }
      const std::string status = text_at(rows, 0, 1);
      if (status != "committed" && status != "in progress") {
        return unclear;
      }
      why = "its transaction is " + status + " but not yet seen";
    } else if (found.outcome.kind() == StoreOutcome::Kind::failed) {
      why = found.outcome.why();
      break;
    } else {
      why = found.outcome.why();
    }
    std::this_thread::sleep_for(std::min<steady::duration>(
        settle_pause, std::max<steady::duration>(deadline.end() - steady::now(), 0ms)));
  }
  return StoreOutcome{StoreOutcome::Kind::unsettled,
                      unclear.why + " on COMMIT, and whether it took could not be told in time: " +
                          (why.empty() ? "no time left" : why)};
}

// After the COMMIT's reply, so past the commit's own record.
void PgBackend::note_last_commit() {
  const Reply at = writer_.run("SELECT pg_current_wal_insert_lsn()", {},
                               after(call_limit, &writer_cut_), Closed::run_again);
  const auto position = at.done() ? parsed_position(text_at(at.outcome->get(), 0, 0))
                                  : std::optional<std::uint64_t>();
  last_commit_ = position.value_or(unknown_position);
}

}  // namespace

std::unique_ptr<Backend> open_postgres(const std::string& uri, const std::string& read_uri,
                                       KeptSummary& summary) {
  std::string where = describe(uri);
  auto primary = std::make_unique<Servers>(uri, Wanted::primary, false);
  const Deadline start = after(start_limit);
  std::unique_ptr<Servers> standby;
  std::string board;
  {
    Link first(*primary);
    reach_primary(first, where, start);
    if (primary->count() > 1) {
      say_if_no_synchronous_standby(first, where, start);
    }
    migrate(first, where, start);
    board = start_count(first, start);
    Outcome<Summary> read = read_summary(first, start);
    if (!read.done()) {
      throw std::runtime_error("cannot read the board in the " + where + ": " + read.why());
    }
    summary.set(std::move(read).value());
  }
  if (!read_uri.empty()) {
    const std::string read_where = describe(read_uri);
    standby = std::make_unique<Servers>(read_uri, Wanted::prefer_standby, true);
    Link reading(*standby);
    check_standby_schema(reading, read_where, start);
    log_line("quorvel-board: searches go to the %s", read_where.c_str());
  }
  return std::make_unique<PgBackend>(std::move(primary), std::move(standby), std::move(where),
                                     std::move(board), summary);
}

std::vector<Removed> remove_from_postgres(const Removal& removal) {
  const Servers servers(removal.db, Wanted::primary, false);
  Link link(servers);
  // Long enough for another removal's commit, or a starting board's fold of
  // the count, which hold quorvel_summary's row briefly.
  Outcome<Transaction> began = Transaction::begin(link, [] { return after(10s); });
  if (!began.done()) {
    throw std::runtime_error("cannot reach the database: " + began.why());
  }
  Transaction& removing = began.value();
  must(removing.run("SELECT version FROM quorvel_schema", {}));
  const Result taken =
      removal.by_name
          ? must(removing.run("DELETE FROM posts WHERE name = $1 RETURNING id, name",
                              {removal.name}))
          : must(removing.run("DELETE FROM posts WHERE id = ANY($1::bigint[]) RETURNING id, name",
                              {id_array(removal.ids)}));
  std::vector<Removed> removed;
  removed.reserve(static_cast<std::size_t>(PQntuples(taken.get())));
  for (int row = 0; row < PQntuples(taken.get()); ++row) {
    removed.push_back({std::stoll(text_at(taken.get(), row, 0)), text_at(taken.get(), row, 1)});
  }
  must(removing.run("UPDATE quorvel_summary SET posts = posts - $1",
                    {std::to_string(removed.size())}));
  must(removing.run("NOTIFY quorvel_posts", {}));
  must(removing.commit());
  return removed;
}

}  // namespace quorvel::board
