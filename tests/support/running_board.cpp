#include "running_board.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "exchange.hpp"
#include "exchange_support.hpp"

namespace quorvel::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

long kibibytes_resident(pid_t pid) {
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) {
      return std::stol(line.substr(6));
    }
  }
  return -1;
}

long open_descriptors(pid_t pid) {
  const fs::path folder = "/proc/" + std::to_string(pid) + "/fd";
  return std::distance(fs::directory_iterator(folder), fs::directory_iterator{});
}

pid_t spawn(const std::vector<std::string>& words, const fs::path& folder) {
  std::vector<std::string> copy = words;
  std::vector<char*> argv;
  argv.reserve(copy.size() + 1);
  for (auto& word : copy) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 1, (folder / "stdout").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&files, 2, (folder / "stderr").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawnp(&pid, argv[0], &files, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&files);
  return pid;
}

pid_t spawn_board(const std::vector<std::string>& arguments, const fs::path& folder,
                  const std::vector<std::string>& wrapper) {
  std::vector<std::string> words = wrapper;
  // A wrapper that ends in a board of its own, as_ordinary_user's copy,
  // runs that one.
  if (wrapper.empty() || fs::path(wrapper.back()).filename() != "quorvel-board") {
    words.emplace_back(QUORVEL_BOARD);
  }
  words.insert(words.end(), arguments.begin(), arguments.end());
  return spawn(words, folder);
}

std::vector<std::string> as_ordinary_user(const fs::path& folder, bool& usable) {
  std::vector<std::string> wrapper;
  if (geteuid() == 0) {
    // The build's board may be where nobody may go, as under /root, whose
    // mode is 0700: nobody runs a copy in `folder`, which is its own.
    const fs::path copy = folder / "quorvel-board";
    fs::copy_file(QUORVEL_BOARD, copy, fs::copy_options::overwrite_existing);
    wrapper = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", copy.string()};
  }
  usable = wait_exit(spawn_board({"--version"}, folder, wrapper)) == 0;
  return wrapper;
}

unsigned short listening_port(const std::string& log) {
  const std::string listening = "listening on ";
  const auto from = log.find(listening);
  const auto to = log.find(" with ", from);
  if (from == std::string::npos || to == std::string::npos) {
    return 0;
  }
  const auto colon = log.rfind(':', to);
  return static_cast<unsigned short>(std::stoi(log.substr(colon + 1, to - colon - 1)));
}

namespace {

// The command line of the process `pid`, its words apart by spaces.
std::string command_line(pid_t pid) {
  std::string words = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  std::replace(words.begin(), words.end(), '\0', ' ');
  return words;
}

}  // namespace

int wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  // glibc 2.36 declares pidfd_open without C linkage, so C++ cannot link it.
  const int ended = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (ended < 0) {
    ADD_FAILURE() << "cannot watch pid " << pid << ": " << std::strerror(errno);
    return never_ended;
  }
  pollfd watched{ended, POLLIN, 0};
  const int polled = ::poll(&watched, 1, static_cast<int>(limit.count()));
  ::close(ended);
  int status = 0;
  if (polled != 1) {
    ADD_FAILURE() << command_line(pid) << "(pid " << pid << ") had not ended after "
                  << limit.count() << " ms, and is killed";
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return never_ended;
  }
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

bool psql_prints_within(const std::string& uri, const std::string& sql, const std::string& wanted,
                        std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  const std::string command = "psql -qAt '" + uri + "' -c \"" + sql + "\"";
  for (;;) {
    const CommandRun psql = run_command(command);
    if (psql.status != 0) {
      return false;
    }
    if (psql.output == wanted + "\n") {
      return true;
    }
    if (std::chrono::steady_clock::now() >= until) {
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
}

CountRowHolder::CountRowHolder(std::string uri) : uri_(std::move(uri)) {
  psql_ = popen(("PGAPPNAME=count-row-holder psql -qAt '" + uri_ + "' >/dev/null").c_str(), "w");
  if (psql_ == nullptr) {
    ADD_FAILURE() << "cannot run psql";
    return;
  }
  std::fputs(
      "BEGIN; SELECT posts FROM quorvel_summary FOR UPDATE;"
      " LOCK TABLE quorvel_counts IN SHARE MODE;\n",
      psql_);
  std::fflush(psql_);
  // A row's lock shows in pg_locks only while another waits for it; the
  // table's lock that FOR UPDATE takes first does, and once its session is
  // idle in its transaction the statement has ended, every row it read
  // locked.
  EXPECT_TRUE(psql_prints_within(
      uri_,
      "SELECT count(*) FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid"
      " WHERE a.application_name = 'count-row-holder' AND a.datname = current_database()"
      " AND a.state = 'idle in transaction' AND l.locktype = 'relation'"
      " AND ((l.relation = 'quorvel_summary'::regclass AND l.mode = 'RowShareLock')"
      " OR (l.relation = 'quorvel_counts'::regclass AND l.mode = 'ShareLock')) AND l.granted",
      "2", 20s))
      << "psql did not take the locks on the count within 20 s";
}

CountRowHolder::~CountRowHolder() {
  if (psql_ != nullptr) {
    release();
  }
}

bool CountRowHolder::release() {
  if (psql_ == nullptr) {
    return false;
  }
  std::fputs("COMMIT;\n", psql_);
  const bool ended_well = pclose(psql_) == 0;
  psql_ = nullptr;
  return ended_well;
}

RunningBoard::RunningBoard(fs::path folder, std::vector<std::string> options,
                           std::vector<std::string> wrapper, std::string db)
    : folder_(std::move(folder)),
      db_(db.empty() ? (folder_ / "board.db").string() : std::move(db)),
      options_(std::move(options)),
      wrapper_(std::move(wrapper)) {
  start();
}

RunningBoard::~RunningBoard() { stop(SIGTERM); }

std::string RunningBoard::log() const { return read_file(folder_ / "stderr"); }

std::string RunningBoard::log_holding(std::string_view text) const {
  std::string now = log();
  for (int i = 0; i < 100 && now.find(text) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    now = log();
  }
  return now;
}

void RunningBoard::start() {
  // Tests post from one address, as fast as they can, on whatever disk the
  // machine has: a test of a limit sets its own, which comes later and wins.
  std::vector<std::string> arguments{"--listen", "127.0.0.1:0",      "--db", db_, "--post-limit",
                                     "0",        "--min-free-space", "0"};
  arguments.insert(arguments.end(), options_.begin(), options_.end());
  pid_ = spawn_board(arguments, folder_, wrapper_);
  const auto until = std::chrono::steady_clock::now() + 20s;
  while ((port_ = listening_port(log())) == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(port_, 0) << "the board did not say that it listens within 20 s:\n" << log();
}

int RunningBoard::stop(int signal) {
  if (pid_ == 0) {
    return 0;
  }
  // A wrapper such as strace ends with the board: the signal is for the
  // board, its child. One that execs the board (setpriv, env) has none, and
  // is the board; a pid of 0 would signal the whole group, the tests too.
  pid_t target = pid_;
  if (!wrapper_.empty()) {
    std::istringstream children(
        read_file("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children"));
    pid_t child = 0;
    if (children >> child && child > 0) {
      target = child;
    }
  }
  kill(target, signal);
  const int code = wait_exit(pid_);
  if (code == never_ended && target != pid_) {
    kill(target, SIGKILL);
  }
  pid_ = 0;
  port_ = 0;
  return code;
}

std::optional<int> RunningBoard::stop_within(int signal, std::chrono::milliseconds limit) {
  if (pid_ == 0) {
    return 0;
  }
  const auto until = std::chrono::steady_clock::now() + limit;
  kill(pid_, signal);
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= until) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      pid_ = 0;
      return std::nullopt;
    }
    std::this_thread::sleep_for(10ms);
  }
  pid_ = 0;
  port_ = 0;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

void BoardTest::SetUp() {
  // A parameterised test's name holds a "/", which would leave a folder
  // behind that nothing removes.
  std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::replace(name.begin(), name.end(), '/', '-');
  folder =
      fs::temp_directory_path() / ("quorvel-board-test-" + std::to_string(getpid()) + "-" + name);
  fs::remove_all(folder);
  fs::create_directories(folder);
  if (store() == StoreKind::postgres) {
    database = fresh_postgres_database();
    if (database.empty()) {
      GTEST_SKIP() << "no PostgreSQL for the tests";
    }
  }
  board.emplace(folder, std::vector<std::string>{}, std::vector<std::string>{}, database);
}

CommandRun run_command(const std::string& command) {
  CommandRun run;
  FILE* output = popen(command.c_str(), "r");
  if (output == nullptr) {
    return run;
  }
  for (char part[256]; fgets(part, sizeof part, output) != nullptr;) {
    run.output += part;
  }
  run.status = pclose(output);
  return run;
}

std::string fresh_postgres_database() {
  const char* server = std::getenv("QUORVEL_TEST_POSTGRES");
  if (server == nullptr || !fs::exists(fs::path(server) / "where")) {
    return "";
  }
  static int made = 0;
  const std::string command = "bash " QUORVEL_TEST_POSTGRES_SCRIPT " fresh '" +
                              std::string(server) + "' board_" + std::to_string(getpid()) + "_" +
                              std::to_string(++made);
  const CommandRun fresh = run_command(command);
  if (fresh.status != 0) {
    return "";
  }
  std::string uri = fresh.output;
  while (!uri.empty() && uri.back() == '\n') {
    uri.pop_back();
  }
  return uri;
}

unsigned short metrics_port(const std::string& log) {
  const std::string said = "metrics at http://";
  const auto at = log.find(said);
  const auto colon = at == std::string::npos ? at : log.find(':', at + said.size());
  const auto end = colon == std::string::npos ? colon : log.find("/metrics", colon);
  if (end == std::string::npos) {
    return 0;
  }
  return static_cast<unsigned short>(std::stoi(log.substr(colon + 1, end - colon - 1)));
}

std::map<std::string, double> scrape(unsigned short port) {
  const std::string reply =
      plain_exchange({asio::ip::make_address_v4("127.0.0.1"), port},
                     "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", left_open())
          .reply;
  EXPECT_THAT(reply, ::testing::StartsWith("HTTP/1.1 200 OK"));
  std::map<std::string, double> samples;
  const auto body = reply.find("\r\n\r\n");
  std::istringstream lines(body == std::string::npos ? "" : reply.substr(body + 4));
  for (std::string line; std::getline(lines, line);) {
    const auto space = line.rfind(' ');
    if (!line.starts_with('#') && space != std::string::npos) {
      samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
  }
  return samples;
}

double connections_open_once(unsigned short port, double wanted) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  double open = scrape(port)["quorvel_board_connections_open"];
  while (open != wanted && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    open = scrape(port)["quorvel_board_connections_open"];
  }
  return open;
}

std::string store_name(const ::testing::TestParamInfo<StoreKind>& store) {
  return store.param == StoreKind::sqlite ? "SQLite" : "PostgreSQL";
}

void PrintTo(StoreKind store, std::ostream* out) {
  *out << (store == StoreKind::sqlite ? "SQLite" : "PostgreSQL");
}

void BoardTest::TearDown() {
  board.reset();
  fs::remove_all(folder);
}

std::string BoardTest::ask(std::string_view request) {
  const std::string printed = printed_by([&] {
    conn_sub_server({"127.0.0.1", board->port()}, request);
  });
  EXPECT_THAT(printed, ::testing::HasSubstr("Killing connection...")) << printed;
  return ffre;
}

}  // namespace quorvel::testing

namespace quorvel::testing {

std::string BoardTest::ask_half_closed(std::string_view request, const std::string& from) {
  Asking how;
  how.from = asio::ip::make_address_v4(from);
  const Asked asked =
      plain_exchange({asio::ip::make_address_v4("127.0.0.1"), board->port()}, request, how);
  // Every request has an answer: nothing at all is a failure of its own.
  EXPECT_FALSE(asked.failed && asked.reply.empty())
      << asked.failed.message() << " on " << request.substr(0, 40);
  return asked.reply;
}

}  // namespace quorvel::testing
