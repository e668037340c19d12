// The board's posts in PostgreSQL, through libpq. Each thread of the store
// has a connection of its own: a writer that groups the posts queued while
// it committed into one transaction, a few readers for searches, and a
// watcher that LISTENs for the commits of every board on the database and
// keeps the index's summary. Every call is asynchronous and waits no
// longer than a deadline of the board's own, so a frozen database or a
// silent link holds no thread past it. A connection that fails or times
// out is made again at its next use, so the board serves again by itself
// once the database is back.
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
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "log.hpp"
#include "store_queues.hpp"

namespace quorvel::board {

namespace {

using steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Each step brings the schema from the version of its place in the list to
// the next. pg_trgm's GIN indexes make a search for any text of three
// characters or more a lookup; quorvel_summary keeps the count, so that no
// board ever counts the posts.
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
};
constexpr long long schema_version = std::size(schema_steps);
// Any number, the same on every board: the boards that start together on
// a new database take turns at creating its schema.
constexpr long long schema_lock = 0x51756f7276656cLL;
// How often the watcher reads the summary even when no commit was told.
constexpr auto summary_period = 1000ms;

// The board's own bounds on the database, well within a connection's
// 10 s: neither a Unix socket nor a frozen server ever trips TCP's waits,
// and statement_timeout is the server's to keep. Connecting, each
// statement of a commit, and each whole search must end within call_limit;
// past it the statement is cancelled and the connection made again. A
// database that does not even end the statement within cancel_grace of the
// cancel is taken for unreachable.
constexpr auto call_limit = 2000ms;
constexpr auto cancel_grace = 500ms;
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

// Board-wide settings come first, so that the URI's own win over them.
// The keepalives and the user time-out also bound PQcancel on TCP, whose
// waits have no other bound. Notices are the database's remarks on the
// board's own statements, such as "already exists, skipping"; a failure
// reaches the log through the call that failed. libpq looks a host name
// up before the first poll, outside the deadline: the system's resolver
// keeps its own bound.
Connection connect(const std::string& uri, const Deadline& deadline, std::string& why) {
  const std::array<const char*, 8> keys = {
      "keepalives_idle", "keepalives_interval", "keepalives_count", "tcp_user_timeout",
      "options",         "application_name",    "dbname",           nullptr};
  const std::array<const char*, 8> values = {
      "5", "1", "3", "5000", "-c statement_timeout=5000", "quorvel-board", uri.c_str(), nullptr};
  const auto began = steady::now();
  Connection connection(PQconnectStartParams(keys.data(), values.data(), 1));
  if (!connection) {
    why = "out of memory";
    return nullptr;
  }
  for (PostgresPollingStatusType step = PGRES_POLLING_WRITING; step != PGRES_POLLING_OK;
       step = PQconnectPoll(connection.get())) {
    if (step == PGRES_POLLING_FAILED || PQstatus(connection.get()) == CONNECTION_BAD) {
      why = message_of(connection.get());
      return nullptr;
    }
    if (!wait_for(PQsocket(connection.get()), step == PGRES_POLLING_READING ? POLLIN : POLLOUT,
                  deadline)) {
      why = "no answer to connecting after " + milliseconds_since(began);
      return nullptr;
    }
  }
  PQsetNoticeProcessor(
      connection.get(), [](void*, const char*) {}, nullptr);
  if (PQsetnonblocking(connection.get(), 1) != 0) {
    why = message_of(connection.get());
    return nullptr;
  }
  return connection;
}

std::string text_at(PGresult* result, int row, int column) {
  return {PQgetvalue(result, row, column),
          static_cast<std::size_t>(PQgetlength(result, row, column))};
}

// How the last call on a link ended.
enum class Outcome {
  done,
  refused,  // the database refused the statement
  stopped,  // past its deadline, and the database ended it when asked to
  lost,     // the connection failed, or the database did not even end the statement
};

// A connection that is made when first needed and again after it fails,
// on which every call waits no longer than its deadline.
class Link {
 public:
  // `setup`, when not null, runs on each new connection before anything else.
  explicit Link(const std::string& uri, const char* setup = nullptr) : uri_(uri), setup_(setup) {}

  // Runs `sql`: one statement with `parameters` as text or, without
  // parameters, as many as it holds. The last result when every one
  // succeeded; else null with the reason in `why`, and outcome() says how.
  Result run(const char* sql, std::initializer_list<std::string> parameters,
             const Deadline& deadline, std::string& why) {
    if (connection_ && PQstatus(connection_.get()) != CONNECTION_OK) {
      connection_.reset();
    }
    if (!connection_) {
      connection_ = connect(uri_, deadline, why);
      if (!connection_ || (setup_ != nullptr && !execute(setup_, {}, deadline, why))) {
        connection_.reset();
        outcome_ = Outcome::lost;
        return nullptr;
      }
    }
    return execute(sql, parameters, deadline, why);
  }

  Outcome outcome() const { return outcome_; }

  // The connection while there is one, for waiting on its notifications.
  PGconn* current() const { return connection_.get(); }

 private:
  enum class Read { finished, timed_out, broken };

  Result execute(const char* sql, std::initializer_list<std::string> parameters,
                 const Deadline& deadline, std::string& why) {
    PGconn* connection = connection_.get();
    std::vector<const char*> values(parameters.size());
    std::transform(parameters.begin(), parameters.end(), values.begin(),
                   [](const std::string& parameter) { return parameter.c_str(); });
    const auto began = steady::now();
    const int sent = values.empty()
                         ? PQsendQuery(connection, sql)
                         : PQsendQueryParams(connection, sql, static_cast<int>(values.size()),
                                             nullptr, values.data(), nullptr, nullptr, 0);
    Result last;
    std::string refusal;
    const Read read = sent == 0 ? Read::broken : read_all(deadline, last, refusal);
    if (read == Read::finished && PQstatus(connection) == CONNECTION_OK) {
      outcome_ = refusal.empty() ? Outcome::done : Outcome::refused;
      why = refusal;
      return refusal.empty() ? std::move(last) : nullptr;
    }
    if (read == Read::timed_out) {
      cancel();
      const bool ended =
          !deadline.cut_short() && read_all(after(cancel_grace), last, refusal) == Read::finished;
      outcome_ = ended ? Outcome::stopped : Outcome::lost;
      why = (ended ? "stopped after " : "no answer after ") + milliseconds_since(began);
    } else {
      outcome_ = Outcome::lost;
      why = refusal.empty() ? message_of(connection) : refusal;
    }
    // A cancelled statement may still be told to end after its connection
    // has moved on, so a connection that timed out is not used again.
    connection_.reset();
    return nullptr;
  }

  // Sends what is left of the statement and reads every result, keeping the
  // last one in `last` and the first refusal's message in `refusal`.
  Read read_all(const Deadline& deadline, Result& last, std::string& refusal) {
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
    for (;;) {
      while (PQisBusy(connection) == 0) {
        Result next(PQgetResult(connection));
        if (!next) {
          return Read::finished;
        }
        const ExecStatusType status = PQresultStatus(next.get());
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && refusal.empty()) {
          refusal = without_line_end(PQresultErrorMessage(next.get()));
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

  const std::string& uri_;
  const char* setup_;
  Connection connection_;
  Outcome outcome_ = Outcome::done;
};

// As Link::run, for the board's own statements, which must not fail.
Result must_run(Link& link, const char* sql, std::initializer_list<std::string> parameters,
                const Deadline& deadline) {
  std::string why;
  Result result = link.run(sql, parameters, deadline, why);
  if (!result) {
    throw std::runtime_error(why);
  }
  return result;
}

// The connection closes with the board's start when this throws, and the
// database rolls the transaction back.
void migrate(Link& link, const std::string& where, const Deadline& deadline) {
  try {
    must_run(link, "BEGIN", {}, deadline);
    must_run(link, "SELECT pg_advisory_xact_lock($1)", {std::to_string(schema_lock)}, deadline);
    must_run(link, "CREATE TABLE IF NOT EXISTS quorvel_schema (version integer NOT NULL)", {},
             deadline);
    const Result found = must_run(link, "SELECT version FROM quorvel_schema", {}, deadline);
    const long long version =
        PQntuples(found.get()) == 0 ? 0 : std::stoll(text_at(found.get(), 0, 0));
    if (version > schema_version) {
      throw std::runtime_error(where + " was written by a newer quorvel-board (schema " +
                               std::to_string(version) + ")");
    }
    for (long long step = version; step < schema_version; ++step) {
      must_run(link, schema_steps[step], {}, deadline);
    }
    if (version < schema_version) {
      must_run(link, "DELETE FROM quorvel_schema", {}, deadline);
      must_run(link, "INSERT INTO quorvel_schema VALUES ($1)", {std::to_string(schema_version)},
               deadline);
    }
    must_run(link, "COMMIT", {}, deadline);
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

std::string percent_decoded(std::string_view text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char byte = 0;
    if (text[i] == '%' && i + 2 < text.size() &&
        std::from_chars(&text[i + 1], &text[i + 3], byte, 16).ptr == &text[i + 3]) {
      decoded += static_cast<char>(byte);
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

// `uri` with its password masked, both in its user part and as a
// parameter: what a message about a URI that libpq cannot read may show.
// Where the URI is too broken to tell, more is masked rather than less.
std::string masked(std::string uri) {
  const auto authority = uri.find("://");
  const auto user_end = uri.rfind('@');
  if (authority != std::string::npos && user_end != std::string::npos && user_end > authority) {
    const auto colon = uri.find(':', authority + 3);
    if (colon < user_end) {
      uri.replace(colon + 1, user_end - colon - 1, "***");
    }
  }
  for (auto from = uri.find('?'); from != std::string::npos; from = uri.find('&', from)) {
    ++from;
    const auto equals = uri.find('=', from);
    const auto end = std::min(uri.find('&', from), uri.size());
    if (equals < end &&
        percent_decoded(std::string_view(uri).substr(from, equals - from)) == "password") {
      uri.replace(equals + 1, end - equals - 1, "***");
    }
  }
  return uri;
}

// The database that `uri` names, for the log: never its password. Throws
// when libpq cannot parse it, without libpq's message, which quotes the
// part it could not read, password or not.
std::string describe(const std::string& uri) {
  PQconninfoOption* options = PQconninfoParse(uri.c_str(), nullptr);
  if (options == nullptr) {
    throw std::runtime_error("the PostgreSQL URI " + masked(uri) +
                             " is malformed: check its %-escapes and the names of its parameters");
  }
  std::string database;
  std::string host;
  std::string port;
  for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    if (option->val == nullptr) {
      continue;
    }
    const std::string_view keyword = option->keyword;
    if (keyword == "dbname") {
      database = option->val;
    } else if (keyword == "host") {
      host = option->val;
    } else if (keyword == "port") {
      port = option->val;
    }
  }
  PQconninfoFree(options);
  return "PostgreSQL database " + (database.empty() ? std::string("(default)") : database) +
         " on " + (host.empty() ? std::string("the local socket") : host) +
         (port.empty() ? "" : " port " + port);
}

// Drops the notifications that `link` has received; true when there were any.
bool take_notifications(const Link& link) {
  bool told = false;
  if (PGconn* connection = link.current()) {
    while (PGnotify* notice = PQnotifies(connection)) {
      told = true;
      PQfreemem(notice);
    }
  }
  return told;
}

}  // namespace

struct PgStore::State {
  using Pending = StoreQueues::Pending;

  std::string uri;
  std::string where;  // for the log: database, host and port, never the password

  KeptSummary summary;                         // the board as the watcher or the writer saw it last
  Cut readers_cut{steady::time_point::max()};  // searches' and the watcher's, once the board stops
  Cut writer_cut{steady::time_point::max()};   // the writer's, writer_stop_grace after that
  StoreQueues queues;                          // after what its threads use, so it stops them first

  std::array<int, 2> wake_watcher{-1, -1};  // a pipe: a byte on it stops the watcher
  std::thread watcher_thread;

  void commit(Link& link, std::vector<Pending>& batch);
  SearchResult search_on(Link& link, const StoreQueues::SearchJob& job);
  void watch();
  bool read_summary(Link& link, const Deadline& deadline, std::string& why);
  void unreachable(const std::string& why);
};

PgStore::PgStore(const std::string& uri, int readers) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.uri = uri;
  s.where = describe(uri);
  std::string why;
  Link first(s.uri);
  const Deadline start = after(start_limit);
  if (!first.run("SELECT 1", {}, start, why)) {
    throw std::runtime_error("cannot reach the " + s.where + ": " + why);
  }
  migrate(first, s.where, start);
  if (!s.read_summary(first, start, why)) {
    throw std::runtime_error("cannot read the board in the " + s.where + ": " + why);
  }
  if (::pipe(s.wake_watcher.data()) != 0) {
    throw std::runtime_error("cannot make a pipe for the store's watcher");
  }
  // Each thread has a connection of its own.
  s.queues.start_writer([&s, link = std::make_shared<Link>(s.uri)](
                            std::vector<State::Pending>& batch) { s.commit(*link, batch); });
  for (int i = 0; i < readers; ++i) {
    s.queues.start_reader(
        [&s, link = std::make_shared<Link>(s.uri)](const StoreQueues::SearchJob& job) {
          return s.search_on(*link, job);
        });
  }
  s.watcher_thread = std::thread([&s] { s.watch(); });
}

PgStore::~PgStore() {
  stop();
  for (const int end : state_->wake_watcher) {
    if (end >= 0) {
      ::close(end);
    }
  }
}

std::string PgStore::description() const { return state_->where; }

Summary PgStore::summary() { return state_->summary.get(); }

long long PgStore::version() const { return state_->summary.version(); }

void PgStore::search(std::string text, int how_many, SearchBound bound,
                     std::function<void(SearchResult)> done) {
  state_->queues.search(std::move(text), how_many, std::move(bound), std::move(done));
}

void PgStore::add(Post post, std::function<void(long long)> done) {
  state_->queues.add(std::move(post), std::move(done));
}

void PgStore::stop() {
  State& s = *state_;
  s.readers_cut = steady::now();
  s.writer_cut = steady::now() + writer_stop_grace;
  s.queues.stop();
  if (s.watcher_thread.joinable()) {
    const char wake = 0;
    (void)!::write(s.wake_watcher[1], &wake, 1);
    s.watcher_thread.join();
  }
}

// The count and the newest names as the database has them now, for every
// board together; false, with the reason in `why`, when they cannot be read.
bool PgStore::State::read_summary(Link& link, const Deadline& deadline, std::string& why) {
  const Result count = link.run("SELECT posts FROM quorvel_summary", {}, deadline, why);
  const Result newest = count ? link.run("SELECT name FROM posts ORDER BY id DESC LIMIT $1",
                                         {std::to_string(newest_shown)}, deadline, why)
                              : nullptr;
  if (!newest || PQntuples(count.get()) != 1) {
    return false;
  }
  Summary now;
  now.posts = std::stoll(text_at(count.get(), 0, 0));
  for (int row = 0; row < PQntuples(newest.get()); ++row) {
    now.newest_names.push_back(text_at(newest.get(), row, 0));
  }
  summary.set(std::move(now));
  return true;
}

// Makes the index say that the store cannot be reached, until the watcher
// reads the summary again; logs it once.
void PgStore::State::unreachable(const std::string& why) {
  Summary gone = summary.get();
  if (!gone.unreachable) {
    log_line("quorvel-board: the %s cannot be reached: %s", where.c_str(), why.c_str());
    gone.unreachable = true;
    summary.set(std::move(gone));
  }
}

// Every board NOTIFYs after its commits; the watcher reads the summary when
// told, and once a second besides, so that a notice lost while it was
// reconnecting costs a second at most, and a database that stops answering
// shows on the index within that second and call_limit.
void PgStore::State::watch() {
  Link link(uri, "LISTEN quorvel_posts");
  for (;;) {
    // What was told before this read, the read covers; what comes during
    // it may be newer, so it is read again at once.
    take_notifications(link);
    std::string why;
    if (!read_summary(link, after(call_limit, &readers_cut), why)) {
      if (steady::now() >= readers_cut.load()) {
        return;
      }
      unreachable(why);
    } else if (take_notifications(link)) {
      continue;
    }
    PGconn* connection = link.current();
    std::array<pollfd, 2> waits{
        pollfd{wake_watcher[0], POLLIN, 0},
        pollfd{connection != nullptr ? PQsocket(connection) : -1, POLLIN, 0}};
    if (::poll(waits.data(), waits.size(), static_cast<int>(summary_period.count())) > 0 &&
        waits[0].revents != 0) {
      return;
    }
    if (waits[1].revents != 0) {
      // A failure here shows in the next read.
      PQconsumeInput(connection);
    }
  }
}

// One transaction for the whole batch: the posts, the count, and the notice
// to the other boards, each statement within call_limit. A post is
// acknowledged only once COMMIT has returned; when the connection breaks
// before, none of the batch is, even if the database did commit it.
void PgStore::State::commit(Link& link, std::vector<Pending>& batch) {
  std::string why;
  std::vector<long long> ids;
  long long posts = 0;
  bool stored = link.run("BEGIN", {}, after(call_limit, &writer_cut), why) != nullptr;
  for (const auto& pending : batch) {
    if (!stored) {
      break;
    }
    const Result id =
        link.run("INSERT INTO posts(name, article) VALUES ($1, $2) RETURNING id",
                 {pending.post.name, pending.post.article}, after(call_limit, &writer_cut), why);
    stored = id != nullptr;
    if (stored) {
      ids.push_back(std::stoll(text_at(id.get(), 0, 0)));
    }
  }
  if (stored) {
    const Result count =
        link.run("UPDATE quorvel_summary SET posts = posts + $1 RETURNING posts",
                 {std::to_string(batch.size())}, after(call_limit, &writer_cut), why);
    stored = count != nullptr && PQntuples(count.get()) == 1;
    if (stored) {
      posts = std::stoll(text_at(count.get(), 0, 0));
    }
  }
  stored = stored &&
           link.run("NOTIFY quorvel_posts", {}, after(call_limit, &writer_cut), why) != nullptr &&
           link.run("COMMIT", {}, after(call_limit, &writer_cut), why) != nullptr;
  const bool lost = link.outcome() == Outcome::lost;
  if (!stored) {
    log_line("quorvel-board: could not store %zu posts: %s", batch.size(), why.c_str());
    if (link.outcome() == Outcome::refused) {
      std::string ignored;
      link.run("ROLLBACK", {}, after(call_limit, &writer_cut), ignored);
    }
    if (lost) {
      unreachable(why);
    }
  } else if (const Summary before = summary.get(); before.posts < posts) {
    // The watcher may have read the board since COMMIT, this batch and all:
    // added again, its names would show twice. The count orders the commits.
    summary.set(after_commit(before, batch, posts));
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    batch[i].done(stored ? ids[i] : lost ? store_unreachable : not_stored);
  }
}

// Both statements share the search's deadline: the job's own, and never
// more than call_limit, whatever the text costs.
SearchResult PgStore::State::search_on(Link& link, const StoreQueues::SearchJob& job) {
  const Deadline deadline{std::min(job.bound.deadline, steady::now() + call_limit),
                          job.bound.abandoned.get(), &readers_cut};
  SearchResult result;
  // Given up while it was queued: not worth a statement and its cancel.
  if (deadline.given_up()) {
    result.stopped = true;
    return result;
  }
  std::string why;
  const auto failed = [&result, &link, &why] {
    result.stopped = link.outcome() == Outcome::stopped;
    result.unreachable = link.outcome() == Outcome::lost;
    result.failure = std::move(why);
    return result;
  };
  const Result named =
      link.run("SELECT name, article FROM posts WHERE name = $1 ORDER BY id DESC LIMIT $2",
               {job.text, std::to_string(job.how_many)}, deadline, why);
  if (!named) {
    return failed();
  }
  for (int row = 0; row < PQntuples(named.get()); ++row) {
    result.found.push_back({text_at(named.get(), row, 0), text_at(named.get(), row, 1), true});
  }
  const int more = job.how_many - static_cast<int>(result.found.size());
  if (more <= 0) {
    return result;
  }
  result.newest_only = characters(job.text) < 3;
  const Result mentions =
      result.newest_only
          ? link.run(
                "SELECT name, article FROM posts"
                " WHERE id > (SELECT max(id) FROM posts) - $4 AND name <> $2"
                " AND (name ILIKE $1 OR article ILIKE $1) ORDER BY id DESC LIMIT $3",
                {contains_pattern(job.text), job.text, std::to_string(more),
                 std::to_string(short_text_window)},
                deadline, why)
          : link.run(
                "SELECT name, article FROM posts"
                " WHERE (name ILIKE $1 OR article ILIKE $1) AND name <> $2"
                " ORDER BY id DESC LIMIT $3",
                {contains_pattern(job.text), job.text, std::to_string(more)}, deadline, why);
  if (!mentions) {
    return failed();
  }
  for (int row = 0; row < PQntuples(mentions.get()); ++row) {
    result.found.push_back(
        {text_at(mentions.get(), row, 0), text_at(mentions.get(), row, 1), false});
  }
  return result;
}

}  // namespace quorvel::board
