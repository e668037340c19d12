// The board's posts in PostgreSQL, through libpq. Each thread of the store
// has a connection of its own: a writer that groups the posts queued while
// it committed into one transaction, a few readers for searches, a teller
// that NOTIFYs the other boards of its commits, and a watcher that LISTENs
// for the commits of every board on the database and keeps the index's
// summary. Every call is asynchronous and waits no
// longer than a deadline of the board's own, so a frozen database or a
// silent link holds no thread past it. A connection that fails or times
// out, or that the server closed while it idled, is made again at its next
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
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "log.hpp"
#include "pg_uri.hpp"

namespace quorvel::board {

namespace {

using steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Each step brings the schema from the version of its place in the list to
// the next. pg_trgm's GIN indexes make a search for any text of three
// characters or more a lookup; quorvel_summary and quorvel_counts keep the
// count, so that no board ever counts the posts.
constexpr const char* schema_steps[] = {
    "CREATE EXTENSION IF NOT EXISTS pg_trgm;"
    "CREATE TABLE posts ("
    " id bigserial PRIMARY KEY,"
    " name text NOT NULL,"
    " article text NOT NULL,"
    " created timestamptz NOT NULL DEFAULT now());"
    "CREATE INDEX posts_by_name ON posts(name);"
    "CREATE INDEX posts_name_trigrams ON posts USING gin (name gin_trgm_ops);"
    "CREATE INDEX posts_article_trigrams ON posts USING gin (article gin_trgm_ops);"
    "CREATE TABLE quorvel_summary (posts bigint NOT NULL);"
    "INSERT INTO posts(name, article) VALUES ('welcome',"
    " 'Welcome to QUORVEL. Press Post to write your own article.');"
    "INSERT INTO quorvel_summary VALUES (1);",
    // Batch tokens, by which a COMMIT whose reply was lost is looked up.
    "CREATE TABLE quorvel_batches ("
    " token uuid PRIMARY KEY DEFAULT gen_random_uuid(),"
    " made timestamptz NOT NULL DEFAULT now());"
    "CREATE INDEX quorvel_batches_by_age ON quorvel_batches(made);",
    // A row of the count for each board, which its commits add to: on the
    // one row of quorvel_summary, every board's commit waited for the
    // others'. The count is quorvel_summary's row, which removals take
    // from, and the sum of these; a board that starts folds them into it.
    "CREATE TABLE quorvel_counts (board uuid PRIMARY KEY, posts bigint NOT NULL);",
};
constexpr long long schema_version = std::size(schema_steps);
// Any number, the same on every board: the boards that start together on
// a new database take turns at creating its schema.
constexpr long long schema_lock = 0x51756f7276656cLL;
// How often the watcher reads the summary even when no commit was told,
// and while the store cannot be reached, so that the index says it is
// back soon after it is.
constexpr auto summary_period = 1000ms;
constexpr auto unreachable_period = 100ms;
// The other boards are told of this board's commits at most this often.
constexpr auto notice_pause = 10ms;

// The board's own bounds on the database, well within a connection's
// 10 s: neither a Unix socket nor a frozen server ever trips TCP's waits,
// and statement_timeout is the server's to keep. Connecting, each
// statement of a commit, and each whole search must end within call_limit;
// past it the statement is cancelled and the connection made again. A
// database that does not even end the statement within cancel_grace of the
// cancel is taken for unreachable.
constexpr auto call_limit = 2000ms;
constexpr auto cancel_grace = 500ms;
// A batch whose COMMIT had no clear reply is looked up for this long after
// it, every settle_pause, which keeps its reply within a connection's 10 s.
constexpr auto settle_limit = 4000ms;
constexpr auto settle_pause = 100ms;
// How long a search on a standby waits for it to replay this board's last
// commit before it goes to the primary, looking every catch_up_pause.
constexpr auto catch_up_wait = 200ms;
constexpr auto catch_up_pause = 5ms;
// How often a board that starts looks for a primary while there is none.
constexpr auto primary_pause = 250ms;
// A board that starts may wait for another one that sets up a new database.
constexpr auto start_limit = 30s;
// Once the board stops, nobody waits for an answer any more: searches and
// the watcher give up at once, and the writer has this long to commit what
// is queued, so that a database that does not answer cannot hold the
// board past its 2 s.
constexpr auto writer_stop_grace = 200ms;
// How often a wait looks whether its client has gone or the board stops.
constexpr auto flag_check = 50ms;

struct Finish {
  void operator()(PGconn* connection) const { PQfinish(connection); }
};
struct Clear {
  void operator()(PGresult* result) const { PQclear(result); }
};
using Connection = std::unique_ptr<PGconn, Finish>;
using Result = std::unique_ptr<PGresult, Clear>;

std::string without_line_end(std::string why) {
  while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) {
    why.pop_back();
  }
  return why;
}

// libpq's message for the last failure on `connection`.
std::string message_of(PGconn* connection) { return without_line_end(PQerrorMessage(connection)); }

// Where the board's stop cuts the waits: no time at all until it stops.
using Cut = std::atomic<steady::time_point>;

// When a call is given up: at `at`, at `cut` once the board stops, or as
// soon as its client has gone.
struct Deadline {
  steady::time_point at;
  const std::atomic<bool>* abandoned = nullptr;  // the client has gone; null for none
  const Cut* cut = nullptr;                      // null for none

  steady::time_point end() const { return cut != nullptr ? std::min(at, cut->load()) : at; }
  bool cut_short() const { return cut != nullptr && steady::now() >= cut->load(); }
  bool given_up() const {
    return steady::now() >= end() || (abandoned != nullptr && abandoned->load());
  }
};

Deadline after(std::chrono::milliseconds limit, const Cut* cut = nullptr) {
  return {steady::now() + limit, nullptr, cut};
}

std::string milliseconds_since(steady::time_point start) {
  return std::to_string(
             std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - start).count()) +
         " ms";
}

// Waits until `socket` is ready for `events`, or has failed, which the
// libpq call that follows finds out; false when `deadline` comes first.
bool wait_for(int socket, short events, const Deadline& deadline) {
  const bool flags = deadline.abandoned != nullptr || deadline.cut != nullptr;
  for (;;) {
    if (deadline.given_up()) {
      return false;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline.end() - steady::now());
    pollfd ready{socket, events, 0};
    const int got =
        ::poll(&ready, 1, static_cast<int>((flags ? std::min(left, flag_check) : left).count()));
    if (got > 0 || (got < 0 && errno != EINTR)) {
      return true;
    }
  }
}

// What a statement, or connecting, came to: its last result when it
// succeeded, else how it failed, with libpq's or the board's message.
struct Reply {
  Result rows;
  StoreOutcome outcome;
  // The connection broke, or the server ended the session or refused to
  // write on it: a sign that it is not the primary any more.
  bool closed = false;
  // So on a connection that had served before: the server may have closed
  // it while it idled, and a new one may well work.
  bool retry = false;
  bool timed_out = false;   // no answer within the deadline
  bool no_primary = false;  // a server answered, but none that would do

  bool done() const { return outcome.done(); }
};

Reply lost(std::string why) { return {nullptr, {StoreOutcome::Kind::unreachable, std::move(why)}}; }

Reply no_answer(std::string why) {
  Reply reply = lost(std::move(why));
  reply.timed_out = true;
  return reply;
}

// A URI's servers and the rest of its settings. The board tries the
// servers itself, one at a time, each within its share of the deadline:
// libpq's own walk over a multi-host URI has no bound per host on an
// asynchronous connect, so a first host that never answers would take all
// of it. It starts from the one that served last, which the links on the
// same URI share.
class Servers {
 public:
  // `wanted` unless the URI asks for one kind itself and `uri_may_choose`.
  Servers(const std::string& uri, Wanted wanted, bool uri_may_choose) {
    UriParts parts = parts_of(uri);
    wanted_ = uri_may_choose ? wanted_by(parts.session_attributes, wanted) : wanted;
    settings_ = std::move(parts.settings);
    servers_ = std::move(parts.servers);
  }

  Wanted wanted() const { return wanted_; }
  std::size_t count() const { return servers_.size(); }
  const Server& at(std::size_t i) const { return servers_[i]; }
  const std::vector<std::pair<std::string, std::string>>& settings() const { return settings_; }
  std::size_t served_last() const { return served_last_.load(std::memory_order_relaxed); }
  void served(std::size_t i) const { served_last_.store(i, std::memory_order_relaxed); }

 private:
  Wanted wanted_ = Wanted::primary;
  std::vector<std::pair<std::string, std::string>> settings_;  // besides the servers
  std::vector<Server> servers_;
  mutable std::atomic<std::size_t> served_last_{0};
};

struct Connected {
  Connection connection;  // null when it could not connect
  Reply failure;          // why not, then
};

// Board-wide settings come first, so that the URI's own win over them.
// The keepalives and the user time-out also bound PQcancel on TCP, whose
// waits have no other bound. libpq looks a host name up before the first
// poll, outside the deadline: the system's resolver keeps its own bound.
Connected connect_to(const Servers& servers, const Server& server, const Deadline& deadline) {
  const std::array<std::pair<const char*, const char*>, 6> board_wide = {{
      {"keepalives_idle", "5"},
      {"keepalives_interval", "1"},
      {"keepalives_count", "3"},
      {"tcp_user_timeout", "5000"},
      {"options", "-c statement_timeout=5000"},
      {"application_name", "quorvel-board"},
  }};
  std::vector<const char*> keys;
  std::vector<const char*> values;
  for (const auto& [key, value] : board_wide) {
    keys.push_back(key);
    values.push_back(value);
  }
  for (const auto& [key, value] : servers.settings()) {
    keys.push_back(key.c_str());
    values.push_back(value.c_str());
  }
  for (const auto& [key, value] :
       {std::pair{"host", &server.host}, std::pair{"hostaddr", &server.hostaddr},
        std::pair{"port", &server.port}}) {
    if (!value->empty()) {
      keys.push_back(key);
      values.push_back(value->c_str());
    }
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  const auto began = steady::now();
  Connection connection(PQconnectStartParams(keys.data(), values.data(), 0));
  if (!connection) {
    return {nullptr, lost("out of memory")};
  }
  for (PostgresPollingStatusType step = PGRES_POLLING_WRITING; step != PGRES_POLLING_OK;
       step = PQconnectPoll(connection.get())) {
    if (step == PGRES_POLLING_FAILED || PQstatus(connection.get()) == CONNECTION_BAD) {
      return {nullptr, lost(message_of(connection.get()))};
    }
    if (!wait_for(PQsocket(connection.get()), step == PGRES_POLLING_READING ? POLLIN : POLLOUT,
                  deadline)) {
      return {nullptr, no_answer("no answer to connecting after " + milliseconds_since(began))};
    }
  }
  if (PQsetnonblocking(connection.get(), 1) != 0) {
    return {nullptr, lost(message_of(connection.get()))};
  }
  return {std::move(connection), {}};
}

// A standby, or a primary that takes no writes, as the server reports at
// connecting; a server too old to report it is taken for one that writes,
// which its first refused write then shows otherwise.
bool takes_no_writes(PGconn* connection) {
  for (const char* setting : {"in_hot_standby", "default_transaction_read_only"}) {
    const char* value = PQparameterStatus(connection, setting);
    if (value != nullptr && std::string_view(value) == "on") {
      return true;
    }
  }
  return false;
}

// Tries each of `servers`, from the one that served last, until one of the
// kind wanted answers; each has an equal share of what is left of the
// deadline, and never more than call_limit, so that one that never answers
// leaves time for the others, even in the start window.
Connected connect(const Servers& servers, const Deadline& deadline) {
  const std::size_t count = servers.count();
  const std::size_t first = servers.served_last();
  Connected fallback;
  std::size_t fallback_at = 0;
  std::string failures;
  bool one_answered = false;
  bool timed_out = true;
  for (std::size_t tried = 0; tried < count && !deadline.given_up(); ++tried) {
    const std::size_t at = (first + tried) % count;
    const auto left = deadline.end() - steady::now();
    const auto own = count == 1 ? left
                                : std::min<steady::duration>(
                                      left / static_cast<long>(count - tried), call_limit);
    const Deadline share{steady::now() + own, deadline.abandoned, deadline.cut};
    Connected made = connect_to(servers, servers.at(at), share);
    std::string failure;
    if (!made.connection) {
      timed_out = timed_out && made.failure.timed_out;
      failure = std::move(made.failure.outcome.why);
    } else {
      const bool no_writes = takes_no_writes(made.connection.get());
      const Wanted wanted = servers.wanted();
      if (wanted == Wanted::any || (wanted == Wanted::primary && !no_writes) ||
          ((wanted == Wanted::standby || wanted == Wanted::prefer_standby) && no_writes)) {
        servers.served(at);
        return made;
      }
      if (wanted == Wanted::prefer_standby) {
        if (!fallback.connection) {
          fallback = std::move(made);
          fallback_at = at;
        }
        continue;
      }
      one_answered = true;
      timed_out = false;
      failure = no_writes ? "session is read-only" : "server takes writes";
    }
    failures += (failures.empty() ? "" : "; ") +
                (count > 1 ? servers.at(at).name() + ": " + failure : failure);
  }
  if (fallback.connection) {
    servers.served(fallback_at);
    return fallback;
  }
  Reply failed = lost(failures.empty() ? "no time left to connect" : failures);
  failed.timed_out = timed_out;
  failed.no_primary = one_answered;
  return {nullptr, std::move(failed)};
}

std::string text_at(PGresult* result, int row, int column) {
  return {PQgetvalue(result, row, column),
          static_cast<std::size_t>(PQgetlength(result, row, column))};
}

// Refusals that say the server is no place for the board's statements any
// more: it became read-only (a primary turned standby), it ends the session
// (a restart, a shutdown, a crash), or the link to it failed.
bool means_gone(std::string_view state) {
  return state == "25006" || state == "57P01" || state == "57P02" || state == "57P03" ||
         state.starts_with("08");
}

// Whether a statement that finds that the server closed its connection
// runs once more on a new one: only one that changes nothing alone may.
enum class Closed { fail, run_again };
// What a statement past its deadline does: a COMMIT is not cancelled, as a
// cancel while it waits for a synchronous standby leaves it committed
// locally, whatever the reply says; its connection is closed instead.
enum class Late { cancel, close };

// A connection that is made when first needed and again after it fails,
// on which every call waits no longer than its deadline.
class Link {
 public:
  // `setup`, when not null, runs on each new connection before anything else.
  explicit Link(const Servers& servers, const char* setup = nullptr)
      : servers_(servers), setup_(setup) {}
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Runs `sql`: one statement with `parameters` as text or, without
  // parameters, as many as it holds; the reply holds the last result.
  // Refused by the database, it failed; past its deadline, and ended by
  // the database when asked to, it stopped; else the connection failed or
  // the database did not even end the statement, and it is unreachable.
  Reply run(const char* sql, std::initializer_list<std::string> parameters,
            const Deadline& deadline, Closed closed = Closed::fail, Late late = Late::cancel) {
    Reply reply = run_once(sql, parameters, deadline, late);
    if (reply.retry && closed == Closed::run_again) {
      reply = run_once(sql, parameters, deadline, late);
    }
    return reply;
  }
  // Runs BEGIN and then `sql` with `parameters`, in one libpq pipeline: one
  // round trip for both. The reply is the statement's.
  Reply run_after_begin(const char* sql, std::initializer_list<std::string> parameters,
                        const Deadline& deadline) {
    return run_once(sql, parameters, deadline, Late::cancel, true);
  }

  // The connection while there is one, for waiting on its notifications.
  PGconn* current() const { return connection_.get(); }
  // How many connections the link has made: what one server showed of
  // itself may not hold for the next.
  std::uint64_t connections_made() const { return connections_made_; }

 private:
  enum class Read { finished, timed_out, broken };

  Reply run_once(const char* sql, std::initializer_list<std::string> parameters,
                 const Deadline& deadline, Late late, bool begin = false) {
    if (connection_ && !still_open()) {
      connection_.reset();
      // A new connection would run the rest of a transaction outside it.
      if (in_transaction_) {
        in_transaction_ = false;
        Reply gone = lost("the server closed the connection during the transaction");
        gone.closed = true;
        gone.retry = true;
        return gone;
      }
    }
    const bool reused = connection_ != nullptr;
    if (!connection_) {
      Connected made = connect(servers_, deadline);
      if (!made.connection) {
        return std::move(made.failure);
      }
      connection_ = std::move(made.connection);
      ++connections_made_;
      ended_ = false;
      PQsetNoticeReceiver(connection_.get(), &Link::noticed, this);
      if (setup_ != nullptr) {
        Reply set_up = execute(setup_, {}, deadline, Late::cancel);
        if (!set_up.done()) {
          connection_.reset();
          set_up.outcome.kind = StoreOutcome::Kind::unreachable;
          return set_up;
        }
      }
    }
    Reply reply = begin ? execute_after_begin(sql, parameters, deadline)
                        : execute(sql, parameters, deadline, late);
    reply.retry = reply.closed && reused;
    in_transaction_ = connection_ && PQtransactionStatus(connection_.get()) != PQTRANS_IDLE;
    return reply;
  }

  // Notices are the database's remarks on the board's own statements, such
  // as "already exists, skipping", and what it says as it ends a session
  // that idles: a FATAL one, after which the connection is not used again.
  static void noticed(void* link, const PGresult* notice) {
    const char* severity = PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
    if (severity != nullptr &&
        (std::string_view(severity) == "FATAL" || std::string_view(severity) == "PANIC")) {
      static_cast<Link*>(link)->ended_ = true;
    }
  }

  // Whether the connection is still there, as far as what the server sent
  // while it idled tells: a server that restarts or shuts down says so and
  // closes every session, and a request must not be the one to find out.
  // A primary made read-only reports it, and a link that wants a primary
  // leaves it: reads there would miss what the new primary stores.
  // Notifications are read here too, for take_notifications().
  bool still_open() {
    PGconn* connection = connection_.get();
    pollfd ready{PQsocket(connection), POLLIN, 0};
    // A few reads take what has come: the bound only keeps a server that
    // sends without end from holding the caller.
    for (int read = 0; read < 8 && ::poll(&ready, 1, 0) > 0; ++read) {
      if (PQconsumeInput(connection) == 0) {
        return false;
      }
    }
    return !ended_ && PQstatus(connection) == CONNECTION_OK &&
           !(servers_.wanted() == Wanted::primary && takes_no_writes(connection));
  }

  Reply execute(const char* sql, std::initializer_list<std::string> parameters,
                const Deadline& deadline, Late late) {
    PGconn* connection = connection_.get();
    std::vector<const char*> values(parameters.size());
    std::transform(parameters.begin(), parameters.end(), values.begin(),
                   [](const std::string& parameter) { return parameter.c_str(); });
    const auto began = steady::now();
    const int sent = values.empty()
                         ? PQsendQuery(connection, sql)
                         : PQsendQueryParams(connection, sql, static_cast<int>(values.size()),
                                             nullptr, values.data(), nullptr, nullptr, 0);
    return replied(sent != 0, deadline, late, began);
  }

  // A cancel in a pipeline would end both statements alike, and the
  // connection is dropped after it in any case.
  Reply execute_after_begin(const char* sql, std::initializer_list<std::string> parameters,
                            const Deadline& deadline) {
    PGconn* connection = connection_.get();
    std::vector<const char*> values(parameters.size());
    std::transform(parameters.begin(), parameters.end(), values.begin(),
                   [](const std::string& parameter) { return parameter.c_str(); });
    const auto began = steady::now();
    const bool sent =
        PQenterPipelineMode(connection) == 1 &&
        PQsendQueryParams(connection, "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 0) == 1 &&
        PQsendQueryParams(connection, sql, static_cast<int>(values.size()), nullptr, values.data(),
                          nullptr, nullptr, 0) == 1 &&
        PQpipelineSync(connection) == 1;
    Reply reply = replied(sent, deadline, Late::cancel, began);
    // Kept only when every result was read, when leaving the pipeline
    // cannot fail; were it to stay in one, the next PQsendQuery would
    // fail, and the connection be made again.
    if (connection_) {
      (void)PQexitPipelineMode(connection_.get());
    }
    return reply;
  }

  // What the statements sent, when they could be, came to.
  Reply replied(bool sent, const Deadline& deadline, Late late, steady::time_point began) {
    PGconn* connection = connection_.get();
    Result last;
    Refusal refusal;
    const Read read = !sent ? Read::broken : read_all(deadline, last, refusal);
    if (read == Read::finished && PQstatus(connection) == CONNECTION_OK && !ended_ &&
        !means_gone(refusal.state)) {
      if (!refusal.message.empty()) {
        return {nullptr, {StoreOutcome::Kind::failed, std::move(refusal.message)}};
      }
      return {std::move(last), {}};
    }
    Reply failed;
    if (read == Read::timed_out && late == Late::cancel) {
      cancel();
      const bool ended =
          !deadline.cut_short() && read_all(after(cancel_grace), last, refusal) == Read::finished;
      failed =
          ended ? Reply{nullptr,
                        {StoreOutcome::Kind::stopped, "stopped after " + milliseconds_since(began)}}
                : no_answer("no answer after " + milliseconds_since(began));
    } else if (read == Read::timed_out) {
      failed = no_answer("no answer after " + milliseconds_since(began));
    } else {
      failed = lost(refusal.message.empty() ? message_of(connection) : refusal.message);
      failed.closed = true;
    }
    // A cancelled statement may still be told to end after its connection
    // has moved on, so a connection that timed out is not used again.
    connection_.reset();
    return failed;
  }

  struct Refusal {
    std::string message;
    std::string state;  // its SQLSTATE
  };

  // Sends what is left of the statement and reads every result, keeping the
  // last one in `last` and the first refusal in `refusal`.
  Read read_all(const Deadline& deadline, Result& last, Refusal& refusal) {
    PGconn* connection = connection_.get();
    for (int flushed = PQflush(connection); flushed != 0; flushed = PQflush(connection)) {
      if (flushed < 0) {
        return Read::broken;
      }
      if (!wait_for(PQsocket(connection), POLLIN | POLLOUT, deadline)) {
        return Read::timed_out;
      }
      if (PQconsumeInput(connection) == 0) {
        return Read::broken;
      }
    }
    bool ended_statement = false;
    for (;;) {
      while (PQisBusy(connection) == 0) {
        const bool pipeline = PQpipelineStatus(connection) != PQ_PIPELINE_OFF;
        Result next(PQgetResult(connection));
        // In a pipeline, each statement's results end with a null, and
        // the sync's own result ends them all; two nulls in a row tell of
        // a pipeline that libpq gave up.
        if (!next) {
          if (pipeline && !ended_statement) {
            ended_statement = true;
            continue;
          }
          return pipeline ? Read::broken : Read::finished;
        }
        ended_statement = false;
        const ExecStatusType status = PQresultStatus(next.get());
        if (status == PGRES_PIPELINE_SYNC) {
          return Read::finished;
        }
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK &&
            status != PGRES_PIPELINE_ABORTED && refusal.message.empty()) {
          refusal.message = without_line_end(PQresultErrorMessage(next.get()));
          const char* state = PQresultErrorField(next.get(), PG_DIAG_SQLSTATE);
          refusal.state = state != nullptr ? state : "";
        }
        last = std::move(next);
      }
      if (!wait_for(PQsocket(connection), POLLIN, deadline)) {
        return Read::timed_out;
      }
      if (PQconsumeInput(connection) == 0) {
        return Read::broken;
      }
    }
  }

  // Asks the database to end the statement that runs on this link.
  // PQcancel waits for the database's answer with no bound, and a frozen
  // database gives none, so it runs on a thread of its own, which ends with
  // that answer or with the process.
  void cancel() {
    PGcancel* request = PQgetCancel(connection_.get());
    if (request == nullptr) {
      return;
    }
    std::thread([request] {
      std::array<char, 256> ignored{};
      PQcancel(request, ignored.data(), static_cast<int>(ignored.size()));
      PQfreeCancel(request);
    }).detach();
  }

  const Servers& servers_;
  const char* setup_;
  Connection connection_;
  bool ended_ = false;  // the server said, while the connection idled, that it ends the session
  bool in_transaction_ = false;  // as of the last statement's end
  std::uint64_t connections_made_ = 0;
};

// A transaction on a link that rolls back unless it is committed. A
// connection that failed or timed out is dropped, which rolls it back at
// the database; one that only had a statement refused is rolled back here.
class Transaction {
 public:
  // Each statement, the rollback too, runs within the deadline that
  // `deadline` gives when it begins. One that begins with its first
  // statement sends BEGIN with it.
  enum class Begin { now, with_first };
  Transaction(Link& link, std::function<Deadline()> deadline, Begin begin = Begin::now)
      : link_(link),
        deadline_(std::move(deadline)),
        began_(begin == Begin::now ? link.run("BEGIN", {}, deadline_(), Closed::run_again)
                                   : Reply{}),
        begin_with_first_(begin == Begin::with_first) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() {
    if (began_.done() && !ended_ && link_.current() != nullptr) {
      link_.run("ROLLBACK", {}, deadline_());
    }
  }

  const Reply& began() const { return began_; }
  Reply run(const char* sql, std::initializer_list<std::string> parameters) {
    if (begin_with_first_) {
      begin_with_first_ = false;
      return link_.run_after_begin(sql, parameters, deadline_());
    }
    return link_.run(sql, parameters, deadline_());
  }
  // Once sent, a COMMIT may have taken whatever its reply: nothing is
  // rolled back after it.
  Reply commit() {
    ended_ = true;
    return link_.run("COMMIT", {}, deadline_(), Closed::fail, Late::close);
  }

 private:
  Link& link_;
  std::function<Deadline()> deadline_;
  Reply began_;
  bool begin_with_first_;
  bool ended_ = false;  // by COMMIT
};

// The rows of a statement of the board's own, which must not fail: at
// start, or in a removal.
Result must(Reply reply) {
  if (!reply.done()) {
    throw std::runtime_error(reply.outcome.why);
  }
  return std::move(reply.rows);
}

// Creates or brings the schema up to date, once for all the boards that
// start on the database together, by `deadline`.
void migrate(Link& link, const std::string& where, const Deadline& deadline) {
  try {
    Transaction migration(link, [deadline] { return deadline; });
    if (!migration.began().done()) {
      throw std::runtime_error(migration.began().outcome.why);
    }
    must(migration.run("SELECT pg_advisory_xact_lock($1)", {std::to_string(schema_lock)}));
    must(migration.run("CREATE TABLE IF NOT EXISTS quorvel_schema (version integer NOT NULL)", {}));
    const Result found = must(migration.run("SELECT version FROM quorvel_schema", {}));
    const long long version =
        PQntuples(found.get()) == 0 ? 0 : std::stoll(text_at(found.get(), 0, 0));
    if (version > schema_version) {
      throw std::runtime_error(where + " was written by a newer quorvel-board (schema " +
                               std::to_string(version) + ")");
    }
    for (long long step = version; step < schema_version; ++step) {
      must(migration.run(schema_steps[step], {}));
    }
    if (version < schema_version) {
      must(migration.run("DELETE FROM quorvel_schema", {}));
      must(migration.run("INSERT INTO quorvel_schema VALUES ($1)",
                         {std::to_string(schema_version)}));
    }
    must(migration.commit());
  } catch (const std::runtime_error& failed) {
    throw std::runtime_error("cannot set up the board in " + where + ": " + failed.what());
  }
}

// A search text as an ILIKE pattern that matches it anywhere, literally.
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

struct SummaryRead {
  Summary summary;
  StoreOutcome outcome;
};

// The count and the newest names as the database has them now, for every
// board together.
SummaryRead read_summary(Link& link, const Deadline& deadline) {
  Reply read_now =
      link.run(summary_now, {std::to_string(newest_shown)}, deadline, Closed::run_again);
  if (!read_now.done()) {
    return {{}, std::move(read_now.outcome)};
  }
  PGresult* rows = read_now.rows.get();
  if (PQntuples(rows) < 1) {
    return {{}, {StoreOutcome::Kind::failed, "the board's count is missing from quorvel_summary"}};
  }
  SummaryRead read;
  read.summary.posts = std::stoll(text_at(rows, 0, 0));
  for (int row = 0; row < PQntuples(rows); ++row) {
    if (PQgetisnull(rows, row, 1) == 0) {
      read.summary.newest_names.push_back(text_at(rows, row, 1));
    }
  }
  return read;
}

// A position in the write-ahead log, as pg_lsn writes it: two hexadecimal
// halves, "16/B374D848".
std::optional<std::uint64_t> parsed_position(std::string_view text) {
  const auto slash = text.find('/');
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  if (slash == std::string_view::npos ||
      std::from_chars(text.data(), text.data() + slash, high, 16).ptr != text.data() + slash ||
      std::from_chars(text.data() + slash + 1, text.data() + text.size(), low, 16).ptr !=
          text.data() + text.size()) {
    return std::nullopt;
  }
  return (high << 32U) | low;
}

std::string position_text(std::uint64_t position) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%llX/%llX",
                static_cast<unsigned long long>(position >> 32U),
                static_cast<unsigned long long>(position & 0xffffffffU));
  return text.data();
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

// Each post's `text`, as a text[] literal: each one quoted, its quotes and backslashes
// escaped, so that no text reads as a NULL, a separator or a brace.
std::string text_array(const std::vector<Post>& batch, std::string Post::*text) {
  std::string array = "{";
  for (const Post& post : batch) {
    if (array.size() > 1) {
      array += ',';
    }
    array += '"';
    for (const char c : post.*text) {
      if (c == '"' || c == '\\') {
        array += '\\';
      }
      array += c;
    }
    array += '"';
  }
  return array + "}";
}

// The ids of a bigint[] as PostgreSQL writes it: "{7,8,9}".
std::optional<std::vector<long long>> parsed_ids(std::string_view array) {
  if (array.size() < 2 || array.front() != '{' || array.back() != '}') {
    return std::nullopt;
  }
  std::vector<long long> ids;
  const char* at = array.data() + 1;
  const char* const end = array.data() + array.size() - 1;
  while (at < end) {
    long long id = 0;
    const auto [next, error] = std::from_chars(at, end, id);
    if (error != std::errc() || (next != end && *next != ',')) {
      return std::nullopt;
    }
    ids.push_back(id);
    at = next == end ? end : next + 1;
  }
  return ids;
}

// A batch whose COMMIT was sent: what finds it again.
struct Sent {
  std::string token;
  std::string transaction;
  std::string timeline;
};

// What one try at a batch came to, and whether it may be tried again on a
// new connection: the server closed the one it had before the COMMIT, so
// nothing of it was stored.
struct Attempt {
  Commit commit;
  bool retry = false;
};

// A reader's links: to the primary, and to the --read-db servers when
// there are any, with the write-ahead log's position that the standby
// was last seen to have replayed.
struct ReaderLinks {
  explicit ReaderLinks(const Servers& primary, const Servers* standby)
      : on_primary(primary),
        on_standby(standby != nullptr ? std::make_unique<Link>(*standby) : nullptr) {}

  Link on_primary;
  std::unique_ptr<Link> on_standby;
  std::uint64_t replayed = 0;
  std::uint64_t replayed_on = 0;  // the standby link's connection that showed it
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
  Commit commit(const std::vector<Post>& batch) override;
  std::function<SearchResult(const SearchJob&)> reader() override;
  void stopping() override;

 private:
  Attempt commit_once(const std::vector<Post>& batch);
  Commit settle(const Sent& sent, Commit stored, StoreOutcome unclear);
  void note_last_commit();
  SearchResult search_on(ReaderLinks& links, const SearchJob& job);
  bool standby_has_replayed(ReaderLinks& links, const Deadline& deadline);
  void watch();
  void tell_others();

  std::unique_ptr<Servers> primary_;
  std::unique_ptr<Servers> standby_;            // null without --read-db
  std::string where_;                           // for the log: never the password
  std::string board_;                           // this board's row of the count
  KeptSummary& summary_;                        // the store's; the watcher sets it
  Cut readers_cut_{steady::time_point::max()};  // searches' and the watcher's, once the board stops
  Cut writer_cut_{steady::time_point::max()};   // the writer's, writer_stop_grace after that
  Link writer_{*primary_};                      // the writer thread's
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

constexpr std::uint64_t unknown_position = std::numeric_limits<std::uint64_t>::max();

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

std::function<SearchResult(const SearchJob&)> PgBackend::reader() {
  // Each thread has connections of its own.
  return [this, links = std::make_shared<ReaderLinks>(*primary_, standby_.get())](
             const SearchJob& job) { return search_on(*links, job); };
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
// told, and once a second besides, so that a notice lost while it was
// reconnecting costs a second at most, and a database that stops answering
// shows on the index within that second and call_limit.
void PgBackend::watch() {
  Link link(*primary_, "LISTEN quorvel_posts");
  for (;;) {
    // What was told before this read, the read covers; what comes during
    // it may be newer, so it is read again at once.
    take_notifications(link, board_);
    SummaryRead read = read_summary(link, after(call_limit, &readers_cut_));
    const bool reached = read.outcome.done();
    if (!reached) {
      if (steady::now() >= readers_cut_.load()) {
        return;
      }
      summary_.set_unreachable(where_, read.outcome.why);
    } else {
      summary_.set(std::move(read.summary));
      if (take_notifications(link, board_)) {
        continue;
      }
    }
    PGconn* connection = link.current();
    std::array<pollfd, 2> waits{
        pollfd{wake_watcher_[0], POLLIN, 0},
        pollfd{connection != nullptr ? PQsocket(connection) : -1, POLLIN, 0}};
    const auto period = reached ? summary_period : unreachable_period;
    if (::poll(waits.data(), waits.size(), static_cast<int>(period.count())) > 0 &&
        waits[0].revents != 0) {
      return;
    }
    if (waits[1].revents != 0) {
      // A failure here shows in the next read.
      PQconsumeInput(connection);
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
// next one: every watcher reads the summary at each notice, so notices as
// fast as posts would load the database with reads that show nobody more.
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
Commit PgBackend::commit(const std::vector<Post>& batch) {
  Attempt attempt = commit_once(batch);
  if (attempt.retry) {
    attempt = commit_once(batch);
  }
  // Unsettled, it may have been stored.
  if (attempt.commit.outcome.kind == StoreOutcome::Kind::done ||
      attempt.commit.outcome.kind == StoreOutcome::Kind::unsettled) {
    {
      const std::lock_guard lock(telling_);
      commits_untold_ = true;
    }
    commit_made_.notify_one();
  }
  if (attempt.commit.outcome.done() && standby_) {
    note_last_commit();
  }
  return std::move(attempt.commit);
}

// One transaction for the whole batch: BEGIN with the batch's one
// statement, then COMMIT, each within call_limit. A post is acknowledged only once its
// batch is known to be committed.
Attempt PgBackend::commit_once(const std::vector<Post>& batch) {
  Transaction transaction(
      writer_, [this] { return after(call_limit, &writer_cut_); }, Transaction::Begin::with_first);
  const auto failed = [](const Reply& reply) {
    return Attempt{{reply.outcome, {}, {}}, reply.retry};
  };
  if (!transaction.began().done()) {
    return failed(transaction.began());
  }
  const Reply written = transaction.run(
      store_batch, {text_array(batch, &Post::name), text_array(batch, &Post::article), board_,
                    std::to_string(batch.size())});
  if (!written.done()) {
    return failed(written);
  }
  PGresult* row = written.rows.get();
  std::optional<std::vector<long long>> ids = parsed_ids(text_at(row, 0, 4));
  if (PQgetisnull(row, 0, 3) != 0 || !ids || ids->size() != batch.size()) {
    return {{{StoreOutcome::Kind::failed,
              "the batch's ids or the board's count are missing from what it stored"},
             {},
             {}}};
  }
  const Sent sent{text_at(row, 0, 0), text_at(row, 0, 1), text_at(row, 0, 2)};
  Commit stored;
  stored.ids = std::move(*ids);
  stored.posts = std::stoll(text_at(row, 0, 3));
  const Reply committed = transaction.commit();
  if (committed.done()) {
    return {std::move(stored)};
  }
  // Refused with the connection kept, the COMMIT rolled back; else it may
  // have taken.
  if (committed.outcome.kind == StoreOutcome::Kind::failed) {
    return failed(committed);
  }
  return {settle(sent, std::move(stored), committed.outcome)};
}

// Looks the batch up on a new connection to the primary, for settle_limit
// at most: its token is there when it was committed; its transaction's
// status on the server that had it tells one that committed there but is
// not seen yet, as while it waits for a synchronous standby, from one that
// never will be.
Commit PgBackend::settle(const Sent& sent, Commit stored, StoreOutcome unclear) {
  const Deadline deadline = after(settle_limit, &writer_cut_);
  std::string why;
  while (!deadline.given_up()) {
    const Reply found = writer_.run(find_batch, {sent.token, sent.timeline, sent.transaction},
                                    deadline, Closed::run_again);
    if (found.done()) {
      if (text_at(found.rows.get(), 0, 0) == "t") {
        log_line("quorvel-board: %zu posts whose COMMIT had no reply (%s) were found stored",
                 stored.ids.size(), unclear.why.c_str());
        stored.posts = std::stoll(text_at(found.rows.get(), 0, 2));
        return stored;
      }
      const std::string status = text_at(found.rows.get(), 0, 1);
      if (status != "committed" && status != "in progress") {
        return {std::move(unclear), {}, {}};
      }
      why = "its transaction is " + status + " but not yet seen";
    } else if (found.outcome.kind == StoreOutcome::Kind::failed) {
      why = found.outcome.why;
      break;
    } else {
      why = found.outcome.why;
    }
    std::this_thread::sleep_for(std::min<steady::duration>(
        settle_pause, std::max<steady::duration>(deadline.end() - steady::now(), 0ms)));
  }
  return {{StoreOutcome::Kind::unsettled,
           unclear.why + " on COMMIT, and whether it took could not be told in time: " +
               (why.empty() ? "no time left" : why)},
          {},
          {}};
}

// After the COMMIT's reply, so past the commit's own record.
void PgBackend::note_last_commit() {
  const Reply at = writer_.run("SELECT pg_current_wal_insert_lsn()", {},
                               after(call_limit, &writer_cut_), Closed::run_again);
  const auto position =
      at.done() ? parsed_position(text_at(at.rows.get(), 0, 0)) : std::optional<std::uint64_t>();
  last_commit_ = position.value_or(unknown_position);
}

// Whether the standby has replayed this board's last commit, waiting
// catch_up_wait at most for it: a standby lags by milliseconds, and one
// that lags more leaves the search to the primary. A primary among the
// --read-db servers replays nothing, and has every commit.
bool PgBackend::standby_has_replayed(ReaderLinks& links, const Deadline& deadline) {
  const std::uint64_t wanted = last_commit_.load();
  // Another standby, reached on a new connection, may lag more.
  if (wanted <= links.replayed && links.on_standby->connections_made() == links.replayed_on) {
    return true;
  }
  if (wanted == unknown_position) {
    return false;
  }
  const Deadline wait{std::min(deadline.end(), steady::now() + catch_up_wait), deadline.abandoned,
                      deadline.cut};
  for (;;) {
    const Reply replayed =
        links.on_standby->run("SELECT coalesce(pg_last_wal_replay_lsn() >= $1::pg_lsn, true)",
                              {position_text(wanted)}, wait, Closed::run_again);
    if (replayed.done() && text_at(replayed.rows.get(), 0, 0) == "t") {
      links.replayed = wanted;
      links.replayed_on = links.on_standby->connections_made();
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
SearchResult PgBackend::search_on(ReaderLinks& links, const SearchJob& job) {
  const auto began = steady::now();
  const Deadline deadline{std::min(job.bound.deadline, began + call_limit),
                          job.bound.abandoned.get(), &readers_cut_};
  SearchResult result;
  // Given up while it was queued: not worth a statement and its cancel.
  if (deadline.given_up()) {
    result.outcome.kind = StoreOutcome::Kind::stopped;
    return result;
  }
  Link& link = links.on_standby && standby_has_replayed(links, deadline) ? *links.on_standby
                                                                         : links.on_primary;
  // A search left with less than call_limit by its time in the queue that
  // runs out of it took too long: that says nothing of the store.
  const auto failed = [&result, &job, began](Reply& reply) {
    result.outcome = std::move(reply.outcome);
    if (reply.timed_out && job.bound.deadline < began + call_limit) {
      result.outcome.kind = StoreOutcome::Kind::stopped;
    }
    return std::move(result);
  };
  Reply named =
      link.run("SELECT name, article FROM posts WHERE name = $1 ORDER BY id DESC LIMIT $2",
               {job.text, std::to_string(job.how_many)}, deadline, Closed::run_again);
  if (!named.done()) {
    return failed(named);
  }
  for (int row = 0; row < PQntuples(named.rows.get()); ++row) {
    result.found.push_back(
        {text_at(named.rows.get(), row, 0), text_at(named.rows.get(), row, 1), true});
  }
  const int more = job.how_many - static_cast<int>(result.found.size());
  if (more <= 0) {
    return result;
  }
  result.newest_only = characters(job.text) < 3;
  Reply mentions = result.newest_only
                       ? link.run(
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
                             {contains_pattern(job.text), job.text, std::to_string(more)}, deadline,
                             Closed::run_again);
  if (!mentions.done()) {
    return failed(mentions);
  }
  for (int row = 0; row < PQntuples(mentions.rows.get()); ++row) {
    result.found.push_back(
        {text_at(mentions.rows.get(), row, 0), text_at(mentions.rows.get(), row, 1), false});
  }
  return result;
}

// Reaches the primary by `deadline`. A cluster whose servers answer but
// none as a primary, as in a failover, is waited for; one that nobody
// answers for is not.
void reach_primary(Link& link, const std::string& where, const Deadline& deadline) {
  bool said = false;
  for (;;) {
    const Reply reached = link.run("SELECT 1", {}, deadline);
    if (reached.done()) {
      if (said) {
        log_line("quorvel-board: a primary of the %s answers", where.c_str());
      }
      return;
    }
    if (!reached.no_primary || deadline.given_up()) {
      throw std::runtime_error("cannot reach the " + where + ": " + reached.outcome.why);
    }
    if (!said) {
      log_line("quorvel-board: no primary of the %s answers yet (%s); waiting for one",
               where.c_str(), reached.outcome.why.c_str());
      said = true;
    }
    std::this_thread::sleep_for(primary_pause);
  }
}

// The --read-db servers hold what the primary has, schema and all, once
// they have replayed its migration: waited for within the start window,
// while they answer.
void check_standby_schema(Link& link, const std::string& where, const Deadline& deadline) {
  std::string why;
  while (!deadline.given_up()) {
    const Reply found = link.run("SELECT version FROM quorvel_schema", {}, deadline);
    if (found.done() && PQntuples(found.rows.get()) == 1) {
      const long long version = std::stoll(text_at(found.rows.get(), 0, 0));
      if (version == schema_version) {
        return;
      }
      if (version > schema_version) {
        throw std::runtime_error("the " + where + " was written by a newer quorvel-board (schema " +
                                 std::to_string(version) + ")");
      }
      why = "it has schema " + std::to_string(version) + " of " + std::to_string(schema_version);
    } else if (found.outcome.kind == StoreOutcome::Kind::unreachable) {
      throw std::runtime_error("cannot reach the " + where + ": " + found.outcome.why);
    } else {
      why = found.done() ? "it has no schema version" : found.outcome.why;
    }
    std::this_thread::sleep_for(primary_pause);
  }
  throw std::runtime_error("cannot search on the " + where + ": " + why);
}

// Folds every board's row of the count into quorvel_summary's, in one
// statement, so that the rows stay as many as the boards that run: one
// that runs makes its row again at its next commit, which waits for the
// fold, or the fold for it. Gives this board's new row's key.
std::string start_count(Link& link, const Deadline& deadline) {
  must(link.run(
      "WITH folded AS (DELETE FROM quorvel_counts RETURNING posts)"
      " UPDATE quorvel_summary SET posts = posts + (SELECT coalesce(sum(posts), 0) FROM folded)",
      {}, deadline));
  const Result key = must(link.run("SELECT gen_random_uuid()", {}, deadline));
  return text_at(key.get(), 0, 0);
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
    migrate(first, where, start);
    board = start_count(first, start);
    SummaryRead read = read_summary(first, start);
    if (!read.outcome.done()) {
      throw std::runtime_error("cannot read the board in the " + where + ": " + read.outcome.why);
    }
    summary.set(std::move(read.summary));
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
  Transaction removing(link, [] { return after(10s); });
  if (!removing.began().done()) {
    throw std::runtime_error("cannot reach the database: " + removing.began().outcome.why);
  }
  must(removing.run("SELECT version FROM quorvel_schema", {}));
  std::string ids = "{";
  for (const long long id : removal.ids) {
    if (ids.size() > 1) {
      ids += ',';
    }
    ids += std::to_string(id);
  }
  ids += "}";
  const Result taken =
      removal.by_name
          ? must(removing.run("DELETE FROM posts WHERE name = $1 RETURNING id, name",
                              {removal.name}))
          : must(removing.run("DELETE FROM posts WHERE id = ANY($1::bigint[]) RETURNING id, name",
                              {ids}));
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
