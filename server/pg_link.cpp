#include "pg_link.hpp"

#include <poll.h>

#include <array>
#include <cerrno>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace quorvel::board::pg {

namespace {

using namespace std::chrono_literals;

// A database that does not even end a statement within this long of its
// cancel is taken for unreachable.
constexpr auto cancel_grace = 500ms;
// How often a wait looks whether its client has gone or the board stops,
// and whether its search is to give way: another address waits for it.
constexpr auto flag_check = 50ms;
constexpr auto give_way_check = 2ms;

std::string without_line_end(std::string why) {
  while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) {
    why.pop_back();
  }
  return why;
}

// libpq's message for the last failure on `connection`.
std::string message_of(PGconn* connection) { return without_line_end(PQerrorMessage(connection)); }

std::string milliseconds_since(steady::time_point start) {
  return std::to_string(
             std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - start).count()) +
         " ms";
}

// Waits until `socket` is ready for `events`, or has failed, which the
// libpq call that follows finds out; false when `deadline` comes first.
bool wait_for(int socket, short events, const Deadline& deadline) {
  const bool flags =
      deadline.abandoned != nullptr || deadline.cut != nullptr || deadline.give_way != nullptr;
  const auto check = deadline.give_way != nullptr ? give_way_check : flag_check;
  for (;;) {
    if (deadline.given_up()) {
      return false;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline.end() - steady::now());
    pollfd ready{socket, events, 0};
    const int got =
        ::poll(&ready, 1, static_cast<int>((flags ? std::min(left, check) : left).count()));
    if (got > 0 || (got < 0 && errno != EINTR)) {
      return true;
    }
  }
}

StoreError lost(std::string why) { return {StoreError::Kind::unreachable, std::move(why)}; }

// What a failure past its deadline tells of the link, and one on a link
// that broke.
constexpr Trouble no_answer{.timed_out = true};
constexpr Trouble link_closed{.closed = true};

// libpq's words for a server that accepted the connection and closed it
// without a word, as HAProxy does in front of a cluster that has no
// primary up, and PostgreSQL never does: it says why it refuses. The board
// sets no locale, so libpq's messages are its own English ones.
constexpr std::string_view closed_unanswered = "server closed the connection unexpectedly";

// What connecting came to: the new connection, or why there is none.
using Connected = LinkOutcome<Connection>;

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
    return {lost("out of memory")};
  }
  for (PostgresPollingStatusType step = PGRES_POLLING_WRITING; step != PGRES_POLLING_OK;
       step = PQconnectPoll(connection.get())) {
    if (step == PGRES_POLLING_FAILED || PQstatus(connection.get()) == CONNECTION_BAD) {
      std::string why = message_of(connection.get());
      const bool closed = why.find(closed_unanswered) != std::string::npos;
      return {lost(std::move(why)), {.no_primary = closed}};
    }
    if (!wait_for(PQsocket(connection.get()), step == PGRES_POLLING_READING ? POLLIN : POLLOUT,
                  deadline)) {
      return {lost("no answer to connecting after " + milliseconds_since(began)), no_answer};
    }
  }
  if (PQsetnonblocking(connection.get(), 1) != 0) {
    return {lost(message_of(connection.get()))};
  }
  return {std::move(connection)};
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
  Connection fallback;  // a server of any kind, where a standby is preferred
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
    if (!made.done()) {
      timed_out = timed_out && made.trouble.timed_out;
      one_answered = one_answered || made.trouble.no_primary;
      failure = made.outcome.why();
    } else {
      const bool no_writes = takes_no_writes(made.outcome->get());
      const Wanted wanted = servers.wanted();
      if (wanted == Wanted::any || (wanted == Wanted::primary && !no_writes) ||
          ((wanted == Wanted::standby || wanted == Wanted::prefer_standby) && no_writes)) {
        servers.served(at);
        return made;
      }
      if (wanted == Wanted::prefer_standby) {
        if (!fallback) {
          fallback = std::move(made.outcome).value();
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
  if (fallback) {
    servers.served(fallback_at);
    return {std::move(fallback)};
  }
  return {lost(failures.empty() ? "no time left to connect" : failures),
          {.timed_out = timed_out, .no_primary = one_answered}};
}

// Refusals that say the server is no place for the board's statements any
// more: it became read-only (a primary turned standby), it ends the session
// (a restart, a shutdown, a crash), or the link to it failed.
bool means_gone(std::string_view state) {
  return state == "25006" || state == "57P01" || state == "57P02" || state == "57P03" ||
         state.starts_with("08");
}

}  // namespace

Servers::Servers(const std::string& uri, Wanted wanted, bool uri_may_choose) {
  UriParts parts = parts_of(uri);
  wanted_ = uri_may_choose ? wanted_by(parts.session_attributes, wanted) : wanted;
  settings_ = std::move(parts.settings);
  servers_ = std::move(parts.servers);
}

std::string text_at(PGresult* result, int row, int column) {
  return {PQgetvalue(result, row, column),
          static_cast<std::size_t>(PQgetlength(result, row, column))};
}

Reply Link::run(const char* sql, std::initializer_list<std::string> parameters,
                const Deadline& deadline, Closed closed, Late late) {
  Reply reply = run_once(sql, parameters, deadline, late);
  if (reply.trouble.retry && closed == Closed::run_again) {
    reply = run_once(sql, parameters, deadline, late);
  }
  return reply;
}

Reply Link::run_after_begin(const char* sql, std::initializer_list<std::string> parameters,
                            const Deadline& deadline) {
  return run_once(sql, parameters, deadline, Late::cancel, true);
}

Reply Link::run_once(const char* sql, std::initializer_list<std::string> parameters,
                     const Deadline& deadline, Late late, bool begin) {
  if (connection_ && !still_open()) {
    connection_.reset();
    // A new connection would run the rest of a transaction outside it.
    if (in_transaction_) {
      in_transaction_ = false;
      return {lost("the server closed the connection during the transaction"),
              {.closed = true, .retry = true}};
    }
  }
  const bool reused = connection_ != nullptr;
  if (!connection_) {
    Connected made = connect(servers_, deadline);
    if (!made.done()) {
      return {made.outcome.error(), made.trouble};
    }
    connection_ = std::move(made.outcome).value();
    ++connections_made_;
    ended_ = false;
    PQsetNoticeReceiver(connection_.get(), &Link::noticed, this);
    const Reply made_ready = set_up(deadline);
    if (!made_ready.done()) {
      connection_.reset();
      return {lost(made_ready.outcome.why()), made_ready.trouble};
    }
  }
  Reply reply = begin ? execute_after_begin(sql, parameters, deadline)
                      : execute(sql, parameters, deadline, late);
  reply.trouble.retry = reply.trouble.closed && reused;
  in_transaction_ = connection_ && PQtransactionStatus(connection_.get()) != PQTRANS_IDLE;
  return reply;
}

// Runs the setup and prepares the statements, on a new connection.
Reply Link::set_up(const Deadline& deadline) {
  if (setup_ != nullptr) {
    Reply done = execute(setup_, {}, deadline, Late::cancel);
    if (!done.done()) {
      return done;
    }
  }
  for (const char* sql : prepared_) {
    const auto began = steady::now();
    const bool sent =
        PQsendPrepare(connection_.get(), prepared_name(sql).c_str(), sql, 0, nullptr) == 1;
    Reply done = replied(sent, deadline, Late::cancel, began);
    if (!done.done()) {
      return done;
    }
  }
  return greeting_ ? greeting_(*this, deadline) : Reply{Result()};
}

std::string Link::prepared_name(const char* sql) const {
  const auto found = std::find(prepared_.begin(), prepared_.end(), sql);
  return found == prepared_.end()
             ? std::string()
             : "quorvel_" + std::to_string(std::distance(prepared_.begin(), found));
}

// Sends `sql` with `parameters` as text, as its prepared statement when
// it is one; what libpq's call gave. In a pipeline, even a statement
// without parameters goes as one with them: libpq takes no simple query
// there.
int Link::send(const char* sql, std::initializer_list<std::string> parameters) {
  PGconn* connection = connection_.get();
  std::vector<const char*> values(parameters.size());
  std::transform(parameters.begin(), parameters.end(), values.begin(),
                 [](const std::string& parameter) { return parameter.c_str(); });
  const std::string prepared = prepared_name(sql);
  if (!prepared.empty()) {
    return PQsendQueryPrepared(connection, prepared.c_str(), static_cast<int>(values.size()),
                               values.data(), nullptr, nullptr, 0);
  }
  return values.empty() && PQpipelineStatus(connection) == PQ_PIPELINE_OFF
             ? PQsendQuery(connection, sql)
             : PQsendQueryParams(connection, sql, static_cast<int>(values.size()), nullptr,
                                 values.data(), nullptr, nullptr, 0);
}

// Notices are the database's remarks on the board's own statements, such
// as "already exists, skipping", and what it says as it ends a session
// that idles: a FATAL one, after which the connection is not used again.
void Link::noticed(void* link, const PGresult* notice) {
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
bool Link::still_open() {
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

Reply Link::execute(const char* sql, std::initializer_list<std::string> parameters,
                    const Deadline& deadline, Late late) {
  const auto began = steady::now();
  return replied(send(sql, parameters) != 0, deadline, late, began);
}

// A cancel in a pipeline would end both statements alike, and the
// connection is dropped after it in any case.
Reply Link::execute_after_begin(const char* sql, std::initializer_list<std::string> parameters,
                                const Deadline& deadline) {
  PGconn* connection = connection_.get();
  const auto began = steady::now();
  const bool sent =
      PQenterPipelineMode(connection) == 1 &&
      PQsendQueryParams(connection, "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 0) == 1 &&
      send(sql, parameters) == 1 && PQpipelineSync(connection) == 1;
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
Reply Link::replied(bool sent, const Deadline& deadline, Late late, steady::time_point began) {
  Outcome<Read> read = sent ? read_all(deadline) : Outcome<Read>(broken({}));
  if (read.done() && PQstatus(connection_.get()) == CONNECTION_OK && !ended_ &&
      !means_gone(read->first_error.state)) {
    if (!read->first_error.message.empty()) {
      return {StoreError{StoreError::Kind::failed, std::move(read->first_error.message)}};
    }
    return {std::move(read->last)};
  }
  Reply failed = read.ended_in(StoreError::Kind::stopped)
                     ? past_deadline(deadline, late, began)
                     : Reply{read.done() ? broken(read->first_error) : read.error(), link_closed};
  // A cancelled statement may still be told to end after its connection
  // has moved on, so a connection that timed out is not used again.
  connection_.reset();
  return failed;
}

// A statement that its deadline has passed: the database is asked to end
// it, unless `late` says otherwise, and it stopped when the database did
// so within cancel_grace.
Reply Link::past_deadline(const Deadline& deadline, Late late, steady::time_point began) {
  if (late == Late::cancel) {
    cancel();
    if (!deadline.cut_short() && read_all(after(cancel_grace)).done()) {
      return {StoreError{StoreError::Kind::stopped, "stopped after " + milliseconds_since(began)}};
    }
  }
  return {lost("no answer after " + milliseconds_since(began)), no_answer};
}

// The connection broke, or the server ended the session: the error that
// it sent first says why, when it sent one, else libpq.
StoreError Link::broken(const StatementError& error) const {
  return lost(error.message.empty() ? message_of(connection_.get()) : error.message);
}

// Sends what is left of the statement and reads every result. Past the
// deadline, it stopped; on a connection that broke, it is unreachable.
Outcome<Link::Read> Link::read_all(const Deadline& deadline) {
  const StoreError timed_out{StoreError::Kind::stopped, ""};
  PGconn* connection = connection_.get();
  Read read;
  for (int flushed = PQflush(connection); flushed != 0; flushed = PQflush(connection)) {
    if (flushed < 0) {
      return broken(read.first_error);
    }
    if (!wait_for(PQsocket(connection), POLLIN | POLLOUT, deadline)) {
      return timed_out;
    }
    if (PQconsumeInput(connection) == 0) {
      return broken(read.first_error);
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
        if (pipeline) {
          return broken(read.first_error);
        }
        return read;
      }
      ended_statement = false;
      const ExecStatusType status = PQresultStatus(next.get());
      if (status == PGRES_PIPELINE_SYNC) {
        return read;
      }
      if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK &&
          status != PGRES_PIPELINE_ABORTED && read.first_error.message.empty()) {
        read.first_error.message = without_line_end(PQresultErrorMessage(next.get()));
        const char* state = PQresultErrorField(next.get(), PG_DIAG_SQLSTATE);
        read.first_error.state = state != nullptr ? state : "";
      }
      read.last = std::move(next);
    }
    if (!wait_for(PQsocket(connection), POLLIN, deadline)) {
      return timed_out;
    }
    if (PQconsumeInput(connection) == 0) {
      return broken(read.first_error);
    }
  }
}

// Asks the database to end the statement that runs on this link.
// PQcancel waits for the database's answer with no bound, and a frozen
// database gives none, so it runs on a thread of its own, which ends with
// that answer or with the process.
void Link::cancel() {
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

Outcome<Transaction> Transaction::begin(Link& link, std::function<Deadline()> deadline) {
  Transaction transaction(link, std::move(deadline), false);
  const Reply began = link.run("BEGIN", {}, transaction.deadline_(), Closed::run_again);
  if (!began.done()) {
    // Nothing to roll back.
    transaction.link_ = nullptr;
    return began.outcome.error();
  }
  return transaction;
}

Transaction Transaction::begin_with_first(Link& link, std::function<Deadline()> deadline) {
  return {link, std::move(deadline), true};
}

Transaction::Transaction(Transaction&& moved) noexcept
    : link_(std::exchange(moved.link_, nullptr)),
      deadline_(std::move(moved.deadline_)),
      begin_with_first_(moved.begin_with_first_),
      ended_(moved.ended_) {}

Transaction::~Transaction() {
  if (link_ != nullptr && !ended_ && link_->current() != nullptr) {
    link_->run("ROLLBACK", {}, deadline_());
  }
}

Reply Transaction::run(const char* sql, std::initializer_list<std::string> parameters) {
  if (begin_with_first_) {
    begin_with_first_ = false;
    return link_->run_after_begin(sql, parameters, deadline_());
  }
  return link_->run(sql, parameters, deadline_());
}

Reply Transaction::commit() {
  ended_ = true;
  return link_->run("COMMIT", {}, deadline_(), Closed::fail, Late::close);
}

Result must(Reply reply) {
  if (!reply.done()) {
    throw std::runtime_error(reply.outcome.why());
  }
  return std::move(reply.outcome).value();
}

}  // namespace quorvel::board::pg
