// The board's posts in PostgreSQL, through libpq. Each thread of the store
// has a connection of its own: a writer that groups the posts queued while
// it committed into one transaction, a few readers for searches, and a
// watcher that LISTENs for the commits of every board on the database and
// keeps the index's summary. A connection that fails is made again at its
// next use, so the board serves again by itself once the database is back.
#include "pg_store.hpp"

#include <libpq-fe.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "log.hpp"
#include "store_queues.hpp"

namespace quorvel::board {

namespace {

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
constexpr int summary_period_ms = 1000;

struct Finish {
  void operator()(PGconn* connection) const { PQfinish(connection); }
};
struct Clear {
  void operator()(PGresult* result) const { PQclear(result); }
};
using Connection = std::unique_ptr<PGconn, Finish>;
using Result = std::unique_ptr<PGresult, Clear>;

// libpq's message for the last failure on `connection`, without its line end.
std::string message_of(PGconn* connection) {
  std::string why = PQerrorMessage(connection);
  while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) {
    why.pop_back();
  }
  return why;
}

// Connects with every wait bounded, so that a database that has gone away
// is reported well within a connection's 10 s: 3 s to connect, 5 s for a
// statement, and TCP's own waits cut short by keepalives and a user
// time-out. The URI's own settings win over these. Empty, with libpq's
// message in `why`, when it cannot.
Connection connect(const std::string& uri, std::string& why) {
  const std::array<const char*, 9> keys = {
      "connect_timeout",  "keepalives_idle",  "keepalives_interval",
      "keepalives_count", "tcp_user_timeout", "options",
      "application_name", "dbname",           nullptr};
  const std::array<const char*, 9> values = {
      "3",         "5",    "1", "3", "5000", "-c statement_timeout=5000", "quorvel-board",
      uri.c_str(), nullptr};
  Connection connection(PQconnectdbParams(keys.data(), values.data(), 1));
  if (PQstatus(connection.get()) != CONNECTION_OK) {
    why = connection ? message_of(connection.get()) : "out of memory";
    return nullptr;
  }
  return connection;
}

// Runs `sql` with `parameters` as text; the result when it succeeds, else
// null with PostgreSQL's message in `why`.
Result run(PGconn* connection, const char* sql, std::initializer_list<std::string> parameters,
           std::string& why) {
  std::vector<const char*> values(parameters.size());
  std::transform(parameters.begin(), parameters.end(), values.begin(),
                 [](const std::string& parameter) { return parameter.c_str(); });
  Result result(PQexecParams(connection, sql, static_cast<int>(values.size()), nullptr,
                             values.data(), nullptr, nullptr, 0));
  const ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    why = message_of(connection);
    return nullptr;
  }
  return result;
}

// As run(), for the board's own statements, which must not fail.
Result must_run(PGconn* connection, const char* sql,
                std::initializer_list<std::string> parameters) {
  std::string why;
  Result result = run(connection, sql, parameters, why);
  if (!result) {
    throw std::runtime_error(why);
  }
  return result;
}

// Runs statements without parameters, as many as `sql` holds.
void must_run_all(PGconn* connection, const char* sql) {
  const Result result(PQexec(connection, sql));
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
    throw std::runtime_error(message_of(connection));
  }
}

bool broken(PGconn* connection) { return PQstatus(connection) != CONNECTION_OK; }

std::string text_at(PGresult* result, int row, int column) {
  return {PQgetvalue(result, row, column),
          static_cast<std::size_t>(PQgetlength(result, row, column))};
}

void migrate(PGconn* connection, const std::string& where) {
  must_run(connection, "BEGIN", {});
  try {
    must_run(connection, "SELECT pg_advisory_xact_lock($1)", {std::to_string(schema_lock)});
    must_run(connection, "CREATE TABLE IF NOT EXISTS quorvel_schema (version integer NOT NULL)",
             {});
    const Result found = must_run(connection, "SELECT version FROM quorvel_schema", {});
    const long long version =
        PQntuples(found.get()) == 0 ? 0 : std::stoll(text_at(found.get(), 0, 0));
    if (version > schema_version) {
      throw std::runtime_error(where + " was written by a newer quorvel-board (schema " +
                               std::to_string(version) + ")");
    }
    for (long long step = version; step < schema_version; ++step) {
      must_run_all(connection, schema_steps[step]);
    }
    if (version < schema_version) {
      must_run(connection, "DELETE FROM quorvel_schema", {});
      must_run(connection, "INSERT INTO quorvel_schema VALUES ($1)",
               {std::to_string(schema_version)});
    }
    must_run(connection, "COMMIT", {});
  } catch (const std::runtime_error& failed) {
    PQclear(PQexec(connection, "ROLLBACK"));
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

// A connection that is made when first needed and again after it breaks.
class Link {
 public:
  explicit Link(const std::string& uri) : uri_(uri) {}

  // The connection, or null with the reason in `why`.
  PGconn* get(std::string& why) {
    if (connection_ && broken(connection_.get())) {
      connection_.reset();
    }
    if (!connection_) {
      connection_ = connect(uri_, why);
    }
    return connection_.get();
  }

  // Whether a failure just now was the connection's, not the statement's.
  bool lost() const { return !connection_ || broken(connection_.get()); }

 private:
  const std::string& uri_;
  Connection connection_;
};

}  // namespace

struct PgStore::State {
  using Pending = StoreQueues::Pending;

  std::string uri;
  std::string where;  // for the log: database, host and port, never the password

  KeptSummary summary;  // the board as the watcher or the writer saw it last
  StoreQueues queues;   // after what its threads use, so it stops them first

  std::array<int, 2> wake_watcher{-1, -1};  // a pipe: a byte on it stops the watcher
  std::thread watcher_thread;

  void commit(Link& link, std::vector<Pending>& batch);
  SearchResult search_on(Link& link, const StoreQueues::SearchJob& job);
  void watch();
  bool read_summary(PGconn* connection);
};

PgStore::PgStore(const std::string& uri, int readers) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.uri = uri;
  {
    std::string database;
    std::string host;
    std::string port;
    PQconninfoOption* options = PQconninfoParse(uri.c_str(), nullptr);
    for (PQconninfoOption* option = options; option != nullptr && option->keyword != nullptr;
         ++option) {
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
    s.where = "PostgreSQL database " + (database.empty() ? std::string("(default)") : database) +
              " on " + (host.empty() ? std::string("the local socket") : host) +
              (port.empty() ? "" : " port " + port);
  }
  std::string why;
  const Connection first = connect(uri, why);
  if (!first) {
    throw std::runtime_error("cannot reach the " + s.where + ": " + why);
  }
  migrate(first.get(), s.where);
  if (!s.read_summary(first.get())) {
    throw std::runtime_error("cannot read the board in the " + s.where + ": " +
                             message_of(first.get()));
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
  s.queues.stop();
  if (s.watcher_thread.joinable()) {
    const char wake = 0;
    (void)!::write(s.wake_watcher[1], &wake, 1);
    s.watcher_thread.join();
  }
}

// The count and the newest names as the database has them now, for every
// board together; false when they cannot be read.
bool PgStore::State::read_summary(PGconn* connection) {
  std::string why;
  const Result count = run(connection, "SELECT posts FROM quorvel_summary", {}, why);
  const Result newest = count ? run(connection, "SELECT name FROM posts ORDER BY id DESC LIMIT $1",
                                    {std::to_string(newest_shown)}, why)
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

// Every board NOTIFYs after its commits; the watcher reads the summary when
// told, and once a second besides, so that a notice lost while it was
// reconnecting costs a second at most.
void PgStore::State::watch() {
  Link link(uri);
  bool listening = false;
  for (;;) {
    std::string why;
    PGconn* connection = link.get(why);
    if (connection != nullptr && !listening) {
      listening = run(connection, "LISTEN quorvel_posts", {}, why) != nullptr;
    }
    if (connection == nullptr || !listening || !read_summary(connection)) {
      listening = false;
      Summary gone = summary.get();
      if (!gone.unreachable) {
        log_line("quorvel-board: the %s cannot be reached: %s", where.c_str(),
                 connection == nullptr ? why.c_str() : message_of(connection).c_str());
        gone.unreachable = true;
        summary.set(std::move(gone));
      }
    }
    std::array<pollfd, 2> waits{pollfd{wake_watcher[0], POLLIN, 0},
                                pollfd{listening ? PQsocket(connection) : -1, POLLIN, 0}};
    if (::poll(waits.data(), waits.size(), summary_period_ms) > 0 && waits[0].revents != 0) {
      return;
    }
    if (listening && waits[1].revents != 0) {
      PQconsumeInput(connection);
      while (PGnotify* notice = PQnotifies(connection)) {
        PQfreemem(notice);
      }
    }
  }
}

// One transaction for the whole batch: the posts, the count, and the notice
// to the other boards. A post is acknowledged only once COMMIT has
// returned; when the connection breaks before, none of the batch is, even
// if the database did commit it.
void PgStore::State::commit(Link& link, std::vector<Pending>& batch) {
  std::string why;
  PGconn* connection = link.get(why);
  std::vector<long long> ids;
  long long posts = 0;
  bool stored = connection != nullptr && run(connection, "BEGIN", {}, why) != nullptr;
  for (const auto& pending : batch) {
    if (!stored) {
      break;
    }
    const Result id =
        run(connection, "INSERT INTO posts(name, article) VALUES ($1, $2) RETURNING id",
            {pending.post.name, pending.post.article}, why);
    stored = id != nullptr;
    if (stored) {
      ids.push_back(std::stoll(text_at(id.get(), 0, 0)));
    }
  }
  if (stored) {
    const Result count =
        run(connection, "UPDATE quorvel_summary SET posts = posts + $1 RETURNING posts",
            {std::to_string(batch.size())}, why);
    stored = count != nullptr && PQntuples(count.get()) == 1;
    if (stored) {
      posts = std::stoll(text_at(count.get(), 0, 0));
    }
  }
  stored = stored && run(connection, "NOTIFY quorvel_posts", {}, why) != nullptr &&
           run(connection, "COMMIT", {}, why) != nullptr;
  const bool lost = link.lost();
  if (!stored) {
    log_line("quorvel-board: could not store %zu posts: %s", batch.size(), why.c_str());
    if (!lost) {
      PQclear(PQexec(connection, "ROLLBACK"));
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

SearchResult PgStore::State::search_on(Link& link, const StoreQueues::SearchJob& job) {
  SearchResult result;
  const auto failed = [&result, &link](std::string why) {
    result.failure = std::move(why);
    result.unreachable = link.lost();
    return result;
  };
  std::string why;
  PGconn* connection = link.get(why);
  if (connection == nullptr) {
    return failed(why);
  }
  const Result named = run(connection,
                           "SELECT name, article FROM posts WHERE name = $1"
                           " ORDER BY id DESC LIMIT $2",
                           {job.text, std::to_string(job.how_many)}, why);
  if (!named) {
    return failed(why);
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
      result.newest_only ? run(connection,
                               "SELECT name, article FROM posts"
                               " WHERE id > (SELECT max(id) FROM posts) - $4 AND name <> $2"
                               " AND (name ILIKE $1 OR article ILIKE $1) ORDER BY id DESC LIMIT $3",
                               {contains_pattern(job.text), job.text, std::to_string(more),
                                std::to_string(short_text_window)},
                               why)
                         : run(connection,
                               "SELECT name, article FROM posts"
                               " WHERE (name ILIKE $1 OR article ILIKE $1) AND name <> $2"
                               " ORDER BY id DESC LIMIT $3",
                               {contains_pattern(job.text), job.text, std::to_string(more)}, why);
  if (!mentions) {
    return failed(why);
  }
  for (int row = 0; row < PQntuples(mentions.get()); ++row) {
    result.found.push_back(
        {text_at(mentions.get(), row, 0), text_at(mentions.get(), row, 1), false});
  }
  return result;
}

}  // namespace quorvel::board
