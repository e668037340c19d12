#include "pg_schema.hpp"

#include <chrono>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "log.hpp"

namespace quorvel::board::pg {

namespace {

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
// How often a board that starts looks for a primary while there is none.
constexpr auto primary_pause = 250ms;

}  // namespace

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
    // A connection closed under the first statement is a failover's too,
    // as when a proxy cuts the sessions of a server that is primary no more.
    if (!(reached.trouble.no_primary || reached.trouble.closed) || deadline.given_up()) {
      throw std::runtime_error("cannot reach the " + where + ": " + reached.outcome.why());
    }
    if (!said) {
      log_line("quorvel-board: no primary of the %s answers yet (%s); waiting for one",
               where.c_str(), reached.outcome.why().c_str());
      said = true;
    }
    std::this_thread::sleep_for(primary_pause);
  }
}

void say_if_no_synchronous_standby(Link& link, const std::string& where, const Deadline& deadline) {
  // Both settings are readable by any user, unlike pg_stat_replication's
  // sync_state, which only a privileged one sees. Unread, they are no
  // reason not to start: what fails here fails the migration next.
  const Reply settings = link.run(
      "SELECT current_setting('synchronous_standby_names'), current_setting('synchronous_commit')",
      {}, deadline);
  if (!settings.done()) {
    return;
  }
  const std::string names = text_at(settings.outcome->get(), 0, 0);
  const std::string commit = text_at(settings.outcome->get(), 0, 1);
  const std::string why = names.empty() ? "synchronous_standby_names is empty"
                          : commit == "local" || commit == "off" ? "synchronous_commit is " + commit
                                                                 : "";
  if (!why.empty()) {
    log_line(
        "quorvel-board: the primary of the %s has no synchronous standby (%s): a failover may "
        "lose the posts acknowledged last before it",
        where.c_str(), why.c_str());
  }
}

void migrate(Link& link, const std::string& where, const Deadline& deadline) {
  try {
    Outcome<Transaction> began = Transaction::begin(link, [deadline] { return deadline; });
    if (!began.done()) {
      throw std::runtime_error(began.why());
    }
    Transaction& migration = began.value();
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

void check_standby_schema(Link& link, const std::string& where, const Deadline& deadline) {
  std::string why;
  while (!deadline.given_up()) {
    const Reply found = link.run("SELECT version FROM quorvel_schema", {}, deadline);
    if (found.done() && PQntuples(found.outcome->get()) == 1) {
      const long long version = std::stoll(text_at(found.outcome->get(), 0, 0));
      if (version == schema_version) {
        return;
      }
      if (version > schema_version) {
        throw std::runtime_error("the " + where + " was written by a newer quorvel-board (schema " +
                                 std::to_string(version) + ")");
      }
      why = "it has schema " + std::to_string(version) + " of " + std::to_string(schema_version);
    } else if (found.outcome.ended_in(StoreError::Kind::unreachable)) {
      throw std::runtime_error("cannot reach the " + where + ": " + found.outcome.why());
    } else {
      why = found.done() ? "it has no schema version" : found.outcome.why();
    }
    std::this_thread::sleep_for(primary_pause);
  }
  throw std::runtime_error("cannot search on the " + where + ": " + why);
}

std::string start_count(Link& link, const Deadline& deadline) {
  must(link.run(
      "WITH folded AS (DELETE FROM quorvel_counts RETURNING posts)"
      " UPDATE quorvel_summary SET posts = posts + (SELECT coalesce(sum(posts), 0) FROM folded)",
      {}, deadline));
  const Result key = must(link.run("SELECT gen_random_uuid()", {}, deadline));
  return text_at(key.get(), 0, 0);
}

}  // namespace quorvel::board::pg
