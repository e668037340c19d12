// One libpq connection as the board uses it. Every call is asynchronous and
// waits no longer than a deadline of the board's own, so a frozen database
// or a silent link holds no thread past it. A link connects when first
// needed, and again at its next use after it failed or timed out, or after
// the server closed it while it idled, to one of its URI's servers of the
// kind it wants, tried one at a time from the one that served last. A
// transaction on a link rolls back unless it is committed.
#pragma once

#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "outcome.hpp"
#include "pg_uri.hpp"

namespace quorvel::board::pg {

using steady = std::chrono::steady_clock;

// The board's own bound on the database, well within a connection's 10 s:
// neither a Unix socket nor a frozen server ever trips TCP's waits, and
// statement_timeout is the server's to keep. Connecting, each statement of
// a commit, and each whole search must end within it; past it the
// statement is cancelled and the connection made again.
inline constexpr std::chrono::milliseconds call_limit{2000};

struct Finish {
  void operator()(PGconn* connection) const { PQfinish(connection); }
};
struct Clear {
  void operator()(PGresult* result) const { PQclear(result); }
};
using Connection = std::unique_ptr<PGconn, Finish>;
using Result = std::unique_ptr<PGresult, Clear>;

// Where the board's stop cuts the waits: no time at all until it stops.
using Cut = std::atomic<steady::time_point>;

// When a call is given up: at `at`, at `cut` once the board stops, or as
// soon as its client has gone or its search is to give way.
struct Deadline {
  steady::time_point at;
  const std::atomic<bool>* abandoned = nullptr;  // the client has gone; null for none
  const Cut* cut = nullptr;                      // null for none
  const std::atomic<bool>* give_way = nullptr;   // the search gives its reader up; null for none

  steady::time_point end() const { return cut != nullptr ? std::min(at, cut->load()) : at; }
  bool cut_short() const { return cut != nullptr && steady::now() >= cut->load(); }
  bool given_up() const {
    return steady::now() >= end() || (abandoned != nullptr && abandoned->load()) ||
           (give_way != nullptr && give_way->load());
  }
};

inline Deadline after(std::chrono::milliseconds limit, const Cut* cut = nullptr) {
  return {steady::now() + limit, nullptr, cut};
}

// What a failure on a link tells of the link, which the callers that try
// again, wait or give up act on; all false when the call was done.
struct Trouble {
  // The connection broke, or the server ended the session or refused to
  // write on it: a sign that it is not the primary any more.
  bool closed = false;
  // So on a connection that had served before: the server may have closed
  // it while it idled, and a new one may well work.
  bool retry = false;
  bool timed_out = false;  // no answer within the deadline
  // A server answered, but none that would do; or one accepted the
  // connection and closed it unanswered, as a proxy does while no server
  // behind it is up.
  bool no_primary = false;
};

// What a call on a link came to: its value, or how it failed, with libpq's
// or the board's message; and beside that outcome, what the failure told
// of the link. The trouble stays out of the Outcome, which every store
// shares, as only a link has it.
template <class T>
struct LinkOutcome {
  Outcome<T> outcome;
  Trouble trouble = {};

  bool done() const { return outcome.done(); }
};
// What a statement came to: its last result, once done.
using Reply = LinkOutcome<Result>;

// A URI's servers and the rest of its settings. The board tries the
// servers itself, one at a time, each within its share of the deadline:
// libpq's own walk over a multi-host URI has no bound per host on an
// asynchronous connect, so a first host that never answers would take all
// of it. It starts from the one that served last, which the links on the
// same URI share.
class Servers {
 public:
  // `wanted` unless the URI asks for one kind itself and `uri_may_choose`.
  // Throws when libpq cannot parse `uri`.
  Servers(const std::string& uri, Wanted wanted, bool uri_may_choose);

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

// The text in a result's field; empty for a NULL.
std::string text_at(PGresult* result, int row, int column);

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
  // What runs on each new connection once it is set up, before the
  // statement that made it: given the link and the statement's deadline,
  // it runs statements of its own with Closed::fail, and the statement
  // fails as it does.
  using Greeting = std::function<Reply(Link&, const Deadline&)>;

  // `setup`, when not null, runs on each new connection before anything
  // else. Each of `prepared` is prepared on each new connection, and runs
  // as its prepared statement: planned once, and not again for each run.
  // Then `greeting` runs, when there is one.
  explicit Link(const Servers& servers, const char* setup = nullptr,
                std::vector<const char*> prepared = {}, Greeting greeting = {})
      : servers_(servers),
        setup_(setup),
        prepared_(std::move(prepared)),
        greeting_(std::move(greeting)) {}
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Runs `sql`: one statement with `parameters` as text or, without
  // parameters, as many as it holds; the reply holds the last result.
  // Refused by the database, it failed; past its deadline, and ended by
  // the database when asked to, it stopped; else the connection failed or
  // the database did not even end the statement, and it is unreachable.
  Reply run(const char* sql, std::initializer_list<std::string> parameters,
            const Deadline& deadline, Closed closed = Closed::fail, Late late = Late::cancel);
  // Runs BEGIN and then `sql` with `parameters`, in one libpq pipeline: one
  // round trip for both. The reply is the statement's.
  Reply run_after_begin(const char* sql, std::initializer_list<std::string> parameters,
                        const Deadline& deadline);

  // The connection while there is one, for waiting on its notifications.
  PGconn* current() const { return connection_.get(); }
  // How many connections the link has made: what one server showed of
  // itself may not hold for the next.
  std::uint64_t connections_made() const { return connections_made_; }

 private:
  struct StatementError {
    std::string message;
    std::string state;  // its SQLSTATE
  };
  // Every result of a statement, read: the last one, and the first error
  // among them.
  struct Read {
    Result last;
    StatementError first_error;
  };

  Reply run_once(const char* sql, std::initializer_list<std::string> parameters,
                 const Deadline& deadline, Late late, bool begin = false);
  static void noticed(void* link, const PGresult* notice);
  bool still_open();
  Reply set_up(const Deadline& deadline);
  // The name of `sql`'s prepared statement; empty when it is not one.
  std::string prepared_name(const char* sql) const;
  int send(const char* sql, std::initializer_list<std::string> parameters);
  Reply execute(const char* sql, std::initializer_list<std::string> parameters,
                const Deadline& deadline, Late late);
  Reply execute_after_begin(const char* sql, std::initializer_list<std::string> parameters,
                            const Deadline& deadline);
  Reply replied(bool sent, const Deadline& deadline, Late late, steady::time_point began);
  Reply past_deadline(const Deadline& deadline, Late late, steady::time_point began);
  Outcome<Read> read_all(const Deadline& deadline);
  StoreError broken(const StatementError& error) const;
  void cancel();

  const Servers& servers_;
  const char* setup_;
  std::vector<const char*> prepared_;  // the statements themselves: each one's text is its own
  Greeting greeting_;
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
  // Each statement, BEGIN and the rollback too, runs within the deadline
  // that `deadline` gives when it begins. Runs BEGIN now; fails as it did.
  static Outcome<Transaction> begin(Link& link, std::function<Deadline()> deadline);
  // Sends BEGIN with the first statement, in one round trip, whose reply
  // tells how both went.
  static Transaction begin_with_first(Link& link, std::function<Deadline()> deadline);

  Transaction(Transaction&& moved) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  Reply run(const char* sql, std::initializer_list<std::string> parameters);
  // Once sent, a COMMIT may have taken whatever its reply: nothing is
  // rolled back after it.
  Reply commit();

 private:
  Transaction(Link& link, std::function<Deadline()> deadline, bool begin_with_first)
      : link_(&link), deadline_(std::move(deadline)), begin_with_first_(begin_with_first) {}

  Link* link_;  // none once moved from
  std::function<Deadline()> deadline_;
  bool begin_with_first_;
  bool ended_ = false;  // by COMMIT
};

// The rows of a statement of the board's own, which must not fail: at
// start, or in a removal. Throws, with the reply's message, when it did.
Result must(Reply reply);

}  // namespace quorvel::board::pg
