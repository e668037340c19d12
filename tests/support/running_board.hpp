// The board server as a user's client meets it: a real quorvel-board process
// on an ephemeral port with a fresh database, spoken to through the
// client's own exchange code.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::testing {

std::string read_file(const std::filesystem::path& path);

// A process's resident memory (VmRSS) and its open descriptors.
long kibibytes_resident(pid_t pid);
long open_descriptors(pid_t pid);

// The sanitizers slow every step several times over and hold freed memory in
// quarantine, so time and memory are only judged without them.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool sanitized = true;
#else
inline constexpr bool sanitized = false;
#endif

// Runs the program `words`[0], found on the PATH, with the rest as its
// arguments, its standard output and error going to files in `folder`;
// returns the pid.
pid_t spawn(const std::vector<std::string>& words, const std::filesystem::path& folder);

// Runs quorvel-board with `arguments`, its standard output and error going
// to files in `folder`; returns the pid. A `wrapper` such as
// {"strace", "-f"} runs the board under that command, found on the PATH;
// one that ends in a quorvel-board of its own runs that board.
pid_t spawn_board(const std::vector<std::string>& arguments, const std::filesystem::path& folder,
                  const std::vector<std::string>& wrapper = {});

// The port in the board's "listening on" line, or 0 before it is there.
unsigned short listening_port(const std::string& log);

// A wrapper that runs the board as nobody when the tests run as root, for
// the tests of what an ordinary user may not do: empty when they do not.
// As root, it runs a copy of the board in `folder`, which nobody must be
// able to reach, wherever the build is. Sets `usable` to whether the board
// runs that way here at all, which a root folder that only root may enter,
// as in some chroots, prevents.
std::vector<std::string> as_ordinary_user(const std::filesystem::path& folder, bool& usable);

// What wait_exit() gives for a process that had not ended within its bound.
inline constexpr int never_ended = -1000;

// The exit code, or minus the signal that ended the process. A process
// still running after `limit` fails the test, naming its command line, and
// is killed: then never_ended.
int wait_exit(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(30));

// Runs `sql` through psql on the PostgreSQL database `uri` until it prints
// `wanted` (its rows, one a line), for `limit` at most: false after that,
// or when psql itself fails.
bool psql_prints_within(const std::string& uri, const std::string& sql, const std::string& wanted,
                        std::chrono::milliseconds limit);

// Another client of the PostgreSQL database `uri`, through psql, that
// holds the count, which every commit of the board (the boards' rows) and
// every removal (quorvel_summary's row) must update, until release().
// Returns once PostgreSQL has given it the locks, or fails the test saying
// that it did not.
class CountRowHolder {
 public:
  explicit CountRowHolder(std::string uri);
  CountRowHolder(const CountRowHolder&) = delete;
  CountRowHolder& operator=(const CountRowHolder&) = delete;
  ~CountRowHolder();

  // Commits, which lets the row go; true when psql ended well.
  bool release();

 private:
  std::string uri_;
  FILE* psql_ = nullptr;
};

struct CommandRun {
  std::string output;  // all it wrote to its standard output
  int status = -1;     // as pclose() gives it; -1 when it could not be run
};

// Runs `command` through the shell and waits for its end.
CommandRun run_command(const std::string& command);

class RunningBoard {
 public:
  // A board on the database `db`, by default `folder`/board.db, with
  // `options` besides --listen and --db, run under `wrapper` (see
  // spawn_board).
  explicit RunningBoard(std::filesystem::path folder, std::vector<std::string> options = {},
                        std::vector<std::string> wrapper = {}, std::string db = "");
  RunningBoard(const RunningBoard&) = delete;
  RunningBoard& operator=(const RunningBoard&) = delete;
  ~RunningBoard();

  unsigned short port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string log() const;
  // The log once it holds `text`, or as it is after 2 s: the board's log
  // thread writes a request's line after its reply has gone.
  std::string log_holding(std::string_view text) const;

  // Starts the board on the same database and waits until it listens.
  void start();
  // Sends `signal` and returns what wait_exit() makes of the end, within
  // its bound.
  int stop(int signal);
  // Sends `signal` to a board run without a wrapper and waits `limit` at
  // most for the end: returns what wait_exit() makes of it, or nothing
  // after killing a board that has not ended by then.
  std::optional<int> stop_within(int signal, std::chrono::milliseconds limit);

 private:
  std::filesystem::path folder_;
  std::string db_;
  std::vector<std::string> options_;
  std::vector<std::string> wrapper_;
  pid_t pid_ = 0;
  unsigned short port_ = 0;
};

// The port in the log's "metrics at http://HOST:PORT/metrics", or 0.
unsigned short metrics_port(const std::string& log);

// Each sample of a scrape of /metrics over plain HTTP, by its name and
// labels as the text has them, such as quorvel_board_refused_total{reason="disk"}.
std::map<std::string, double> scrape(unsigned short port);

// The board's connections_open, scraped from `port` every 10 ms until it is
// `wanted`, for 20 s at most; the last one scraped.
double connections_open_once(unsigned short port, double wanted);

// The stores that a board's behaviour is tested on.
enum class StoreKind { sqlite, postgres };

// A fresh, empty PostgreSQL database on the tests' private server, and its
// URI; empty when the tests have no server (QUORVEL_TEST_POSTGRES unset).
std::string fresh_postgres_database();

// A fresh folder and a running board for each test, on SQLite unless a
// fixture says otherwise.
class BoardTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  virtual StoreKind store() const { return StoreKind::sqlite; }

  // One exchange through the client's code; returns the reply.
  std::string ask(std::string_view request);
  // One exchange by a client that closes its sending side after the request,
  // as scripts do: the board need not wait to see that a post has ended. The
  // client's socket is bound to `from`, such as 127.0.0.2, to stand for
  // another client.
  std::string ask_half_closed(std::string_view request, const std::string& from = "127.0.0.1");

  std::filesystem::path folder;
  std::string database;  // the --db of the board
  std::optional<RunningBoard> board;
};

// The same tests, once on each store: the board's requests, replies, limits
// and refusals do not depend on where it keeps its posts.
class BoardOnEachStore : public BoardTest, public ::testing::WithParamInterface<StoreKind> {
 protected:
  StoreKind store() const override { return GetParam(); }
};

std::string store_name(const ::testing::TestParamInfo<StoreKind>& store);
void PrintTo(StoreKind store, std::ostream* out);

// Every store, for a suite of BoardOnEachStore's kind to run on.
inline auto each_store() { return ::testing::Values(StoreKind::sqlite, StoreKind::postgres); }

}  // namespace quorvel::testing
