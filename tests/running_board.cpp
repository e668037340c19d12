#include "running_board.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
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
  words.emplace_back(QUORVEL_BOARD);
  words.insert(words.end(), arguments.begin(), arguments.end());
  return spawn(words, folder);
}

std::vector<std::string> as_ordinary_user(const fs::path& folder, bool& usable) {
  std::vector<std::string> wrapper;
  if (geteuid() == 0) {
    wrapper = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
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

int wait_exit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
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

void RunningBoard::start() {
  // Tests post from one address, as fast as they can, on whatever disk the
  // machine has: a test of a limit sets its own, which comes later and wins.
  std::vector<std::string> arguments{"--listen", "127.0.0.1:0",      "--db", db_, "--post-limit",
                                     "0",        "--min-free-space", "0"};
  arguments.insert(arguments.end(), options_.begin(), options_.end());
  pid_ = spawn_board(arguments, folder_, wrapper_);
  for (int i = 0; i < 500 && port_ == 0; ++i) {
    port_ = listening_port(log());
    if (port_ == 0) {
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_NE(port_, 0) << log();
}

int RunningBoard::stop(int signal) {
  if (pid_ == 0) {
    return 0;
  }
  // A wrapper such as strace ends with the board: the signal is for the
  // board, its child.
  pid_t target = pid_;
  if (!wrapper_.empty()) {
    std::istringstream children(
        read_file("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children"));
    children >> target;
  }
  kill(target, signal);
  const int code = wait_exit(pid_);
  pid_ = 0;
  port_ = 0;
  return code;
}

std::optional<int> RunningBoard::stop_within(int signal, std::chrono::milliseconds limit) {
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
