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
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "log.hpp"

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

// What a statement, or connecting, came to: its last result when it
// succeeded, else how it failed, with libpq's or the board's message.
struct Reply {
  Result rows;
  StoreOutcome outcome;

  bool done() const { return outcome.done(); }
};

Reply lost(std::string why) { return {nullptr, {StoreOutcome::Kind::unreachable, std::move(why)}}; }

struct Connected {
  Connection connection;  // null when it could not connect
  Reply failure;          // why not, then
};

// Board-wide settings come first, so that the URI's own win over them.
// The keepalives and the user time-out also bound PQcancel on TCP, whose
// waits have no other bound. Notices are the database's remarks on the
// board's own statements, such as "already exists, skipping"; a failure
// reaches the log through the call that failed. libpq looks a host name
// up before the first poll, outside the deadline: the system's resolver
// keeps its own bound.
Connected connect(const std::string& uri, const Deadline& deadline) {
  const std::array<const char*, 8> keys = {
      "keepalives_idle", "keepalives_interval", "keepalives_count", "tcp_user_timeout",
      "options",         "application_name",    "dbname",           nullptr};
  const std::array<const char*, 8> values = {
      "5", "1", "3", "5000", "-c statement_timeout=5000", "quorvel-board", uri.c_str(), nullptr};
  const auto began = steady::now();
  Connection connection(PQconnectStartParams(keys.data(), values.data(), 1));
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
      return {nullptr, lost("no answer to connecting after " + milliseconds_since(began))};
    }
  }
  PQsetNoticeProcessor(
      connection.get(), [](void*, const char*) {}, nullptr);
  if (PQsetnonblocking(connection.get(), 1) != 0) {
    return {nullptr, lost(message_of(connection.get()))};
  }
  return {std::move(connection), {}};
}

std::string text_at(PGresult* result, int row, int column) {
  return {PQgetvalue(result, row, column),
          static_cast<std::size_t>(PQgetlength(result, row, column))};
}

// A connection that is made when first needed and again after it fails,
// on which every call waits no longer than its deadline.
class Link {
 public:
  // `setup`, when not null, runs on each new connection before anything else.
  explicit Link(const std::string& uri, const char* setup = nullptr) : uri_(uri), setup_(setup) {}

  // Runs `sql`: one statement with `parameters` as text or, without
  // parameters, as many as it holds; the reply holds the last result.
  // Refused by the database, it failed; past its deadline, and ended by
  // the database when asked to, it stopped; else the connection failed or
  // the database did not even end the statement, and it is unreachable.
  Reply run(const char* sql, std::initializer_list<std::string> parameters,
            const Deadline& deadline) {
    if (connection_ && PQstatus(connection_.get()) != CONNECTION_OK) {
      connection_.reset();
    }
    if (!connection_) {
      Connected made = connect(uri_, deadline);
      if (!made.connection) {
        return std::move(made.failure);
      }
      connection_ = std::move(made.connection);
      if (setup_ != nullptr) {
        Reply set_up = execute(setup_, {}, deadline);
        if (!set_up.done()) {
          connection_.reset();
          set_up.outcome.kind = StoreOutcome::Kind::unreachable;
          return set_up;
        }
      }
    }
    return execute(sql, parameters, deadline);
  }

  // The connection while there is one, for waiting on its notifications.
  PGconn* current() const { return connection_.get(); }

 private:
  enum class Read { finished, timed_out, broken };

  Reply execute(const char* sql, std::initializer_list<std::string> parameters,
                const Deadline& deadline) {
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
      if (!refusal.empty()) {
        return {nullptr, {StoreOutcome::Kind::failed, std::move(refusal)}};
      }
      return {std::move(last), {}};
    }
    Reply failed;
    if (read == Read::timed_out) {
      cancel();
      const bool ended =
          !deadline.cut_short() && read_all(after(cancel_grace), last, refusal) == Read::finished;
      failed =
          ended ? Reply{nullptr,
                        {StoreOutcome::Kind::stopped, "stopped after " + milliseconds_since(began)}}
                : lost("no answer after " + milliseconds_since(began));
    } else {
      failed = lost(refusal.empty() ? message_of(connection) : refusal);
    }
    // A cancelled statement may still be told to end after its connection
    // has moved on, so a connection that timed out is not used again.
    connection_.reset();
    return failed;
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
};

// A transaction on a link that rolls back unless it is committed. A
// connection that failed or timed out is dropped, which rolls it back at
// the database; one that only had a statement refused is rolled back here.
class Transaction {
 public:
  // Each statement, the rollback too, runs within the deadline that
  // `deadline` gives when it begins.
  Transaction(Link& link, std::function<Deadline()> deadline)
      : link_(link), deadline_(std::move(deadline)), began_(link.run("BEGIN", {}, deadline_())) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() {
    if (began_.done() && !committed_ && link_.current() != nullptr) {
      link_.run("ROLLBACK", {}, deadline_());
    }
  }

  const Reply& began() const { return began_; }
  Reply run(const char* sql, std::initializer_list<std::string> parameters) {
    return link_.run(sql, parameters, deadline_());
  }
  Reply commit() {
    Reply committed = run("COMMIT", {});
    committed_ = committed.done();
    return committed;
  }

 private:
  Link& link_;
  std::function<Deadline()> deadline_;
  Reply began_;
  bool committed_ = false;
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

struct SummaryRead {
  Summary summary;
  StoreOutcome outcome;
};

// The count and the newest names as the database has them now, for every
// board together.
SummaryRead read_summary(Link& link, const Deadline& deadline) {
  Reply count = link.run("SELECT posts FROM quorvel_summary", {}, deadline);
  if (!count.done()) {
    return {{}, std::move(count.outcome)};
  }
  Reply newest = link.run("SELECT name FROM posts ORDER BY id DESC LIMIT $1",
                          {std::to_string(newest_shown)}, deadline);
  if (!newest.done()) {
    return {{}, std::move(newest.outcome)};
  }
  if (PQntuples(count.rows.get()) != 1) {
    return {{}, {StoreOutcome::Kind::failed, "the board's count is missing from quorvel_summary"}};
  }
  SummaryRead read;
  read.summary.posts = std::stoll(text_at(count.rows.get(), 0, 0));
  for (int row = 0; row < PQntuples(newest.rows.get()); ++row) {
    read.summary.newest_names.push_back(text_at(newest.rows.get(), row, 0));
  }
  return read;
}

// The writer's link, and the watcher, which LISTENs for every board's
// commits and keeps the summary; the core calls it from its threads.
class PgBackend final : public Backend {
 public:
  // Starts the watcher on the database that `uri` names, which is set up.
  PgBackend(const std::string& uri, std::string where, KeptSummary& summary);
  PgBackend(const PgBackend&) = delete;
  PgBackend& operator=(const PgBackend&) = delete;
  ~PgBackend() override;

  std::string description() const override { return where_; }
  Commit commit(const std::vector<Post>& batch) override;
  std::function<SearchResult(const SearchJob&)> reader() override;
  void stopping() override;

 private:
  SearchResult search_on(Link& link, const SearchJob& job);
  void watch();

  std::string uri_;
  std::string where_;                           // for the log: never the password
  KeptSummary& summary_;                        // the store's; the watcher sets it
  Cut readers_cut_{steady::time_point::max()};  // searches' and the watcher's, once the board stops
  Cut writer_cut_{steady::time_point::max()};   // the writer's, writer_stop_grace after that
  Link writer_{uri_};                           // the writer thread's
  std::array<int, 2> wake_watcher_{-1, -1};     // a pipe: a byte on it stops the watcher
  std::thread watcher_;
};

PgBackend::PgBackend(const std::string& uri, std::string where, KeptSummary& summary)
    : uri_(uri), where_(std::move(where)), summary_(summary) {
  if (::pipe(wake_watcher_.data()) != 0) {
    throw std::runtime_error("cannot make a pipe for the store's watcher");
  }
  watcher_ = std::thread([this] { watch(); });
}

PgBackend::~PgBackend() {
  stopping();
  for (const int end : wake_watcher_) {
    ::close(end);
  }
}

std::function<SearchResult(const SearchJob&)> PgBackend::reader() {
  // Each thread has a connection of its own.
  return [this, link = std::make_shared<Link>(uri_)](const SearchJob& job) {
    return search_on(*link, job);
  };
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
  Link link(uri_, "LISTEN quorvel_posts");
  for (;;) {
    // What was told before this read, the read covers; what comes during
    // it may be newer, so it is read again at once.
    take_notifications(link);
    SummaryRead read = read_summary(link, after(call_limit, &readers_cut_));
    if (!read.outcome.done()) {
      if (steady::now() >= readers_cut_.load()) {
        return;
      }
      summary_.set_unreachable(where_, read.outcome.why);
    } else {
      summary_.set(std::move(read.summary));
      if (take_notifications(link)) {
        continue;
      }
    }
    PGconn* connection = link.current();
    std::array<pollfd, 2> waits{
        pollfd{wake_watcher_[0], POLLIN, 0},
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
Commit PgBackend::commit(const std::vector<Post>& batch) {
  Transaction transaction(writer_, [this] { return after(call_limit, &writer_cut_); });
  const auto failed = [](const Reply& reply) { return Commit{reply.outcome, {}, {}}; };
  if (!transaction.began().done()) {
    return failed(transaction.began());
  }
  Commit stored;
  stored.ids.reserve(batch.size());
  for (const Post& post : batch) {
    const Reply id = transaction.run(
        "INSERT INTO posts(name, article) VALUES ($1, $2) RETURNING id", {post.name, post.article});
    if (!id.done()) {
      return failed(id);
    }
    stored.ids.push_back(std::stoll(text_at(id.rows.get(), 0, 0)));
  }
  const Reply count =
      transaction.run("UPDATE quorvel_summary SET posts = posts + $1 RETURNING posts",
                      {std::to_string(batch.size())});
  if (!count.done()) {
    return failed(count);
  }
  if (PQntuples(count.rows.get()) != 1) {
    return {
        {StoreOutcome::Kind::failed, "the board's count is missing from quorvel_summary"}, {}, {}};
  }
  stored.posts = std::stoll(text_at(count.rows.get(), 0, 0));
  if (const Reply told = transaction.run("NOTIFY quorvel_posts", {}); !told.done()) {
    return failed(told);
  }
  if (const Reply committed = transaction.commit(); !committed.done()) {
    return failed(committed);
  }
  return stored;
}

// Both statements share the search's deadline: the job's own, and never
// more than call_limit, whatever the text costs.
SearchResult PgBackend::search_on(Link& link, const SearchJob& job) {
  const Deadline deadline{std::min(job.bound.deadline, steady::now() + call_limit),
                          job.bound.abandoned.get(), &readers_cut_};
  SearchResult result;
  // Given up while it was queued: not worth a statement and its cancel.
  if (deadline.given_up()) {
    result.outcome.kind = StoreOutcome::Kind::stopped;
    return result;
  }
  const auto failed = [&result](Reply& reply) {
    result.outcome = std::move(reply.outcome);
    return std::move(result);
  };
  Reply named =
      link.run("SELECT name, article FROM posts WHERE name = $1 ORDER BY id DESC LIMIT $2",
               {job.text, std::to_string(job.how_many)}, deadline);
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
  Reply mentions =
      result.newest_only
          ? link.run(
                "SELECT name, article FROM posts"
                " WHERE id > (SELECT max(id) FROM posts) - $4 AND name <> $2"
                " AND (name ILIKE $1 OR article ILIKE $1) ORDER BY id DESC LIMIT $3",
                {contains_pattern(job.text), job.text, std::to_string(more),
                 std::to_string(short_text_window)},
                deadline)
          : link.run(
                "SELECT name, article FROM posts"
                " WHERE (name ILIKE $1 OR article ILIKE $1) AND name <> $2"
                " ORDER BY id DESC LIMIT $3",
                {contains_pattern(job.text), job.text, std::to_string(more)}, deadline);
  if (!mentions.done()) {
    return failed(mentions);
  }
  for (int row = 0; row < PQntuples(mentions.rows.get()); ++row) {
    result.found.push_back(
        {text_at(mentions.rows.get(), row, 0), text_at(mentions.rows.get(), row, 1), false});
  }
  return result;
}

}  // namespace

std::unique_ptr<Backend> open_postgres(const std::string& uri, KeptSummary& summary) {
  std::string where = describe(uri);
  Link first(uri);
  const Deadline start = after(start_limit);
  if (const Reply reached = first.run("SELECT 1", {}, start); !reached.done()) {
    throw std::runtime_error("cannot reach the " + where + ": " + reached.outcome.why);
  }
  migrate(first, where, start);
  SummaryRead read = read_summary(first, start);
  if (!read.outcome.done()) {
    throw std::runtime_error("cannot read the board in the " + where + ": " + read.outcome.why);
  }
  summary.set(std::move(read.summary));
  return std::make_unique<PgBackend>(uri, std::move(where), summary);
}

std::vector<Removed> remove_from_postgres(const Removal& removal) {
  Link link(removal.db);
  // Long enough for the boards' commits, which hold the count briefly.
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
