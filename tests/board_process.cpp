#include "board_process.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "exchange.hpp"

extern char** environ;

namespace quorvel::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

pid_t spawn_board(const std::vector<std::string>& arguments, const fs::path& folder) {
  std::vector<std::string> words{QUORVEL_BOARD};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& word : words) {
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
  EXPECT_EQ(posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&files);
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

RunningBoard::RunningBoard(fs::path folder) : folder_(std::move(folder)) { start(); }

RunningBoard::~RunningBoard() { stop(SIGTERM); }

std::string RunningBoard::log() const { return read_file(folder_ / "stderr"); }

void RunningBoard::start() {
  pid_ = spawn_board({"--listen", "127.0.0.1:0", "--db", (folder_ / "board.db").string()}, folder_);
  const std::string listening = "listening on 127.0.0.1:";
  for (int i = 0; i < 500 && port_ == 0; ++i) {
    const std::string text = log();
    if (const auto at = text.find(listening); at != std::string::npos) {
      port_ = static_cast<unsigned short>(std::stoi(text.substr(at + listening.size())));
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_NE(port_, 0) << log();
}

int RunningBoard::stop(int signal) {
  if (pid_ == 0) {
    return 0;
  }
  kill(pid_, signal);
  const int code = wait_exit(pid_);
  pid_ = 0;
  port_ = 0;
  return code;
}

void BoardTest::SetUp() {
  folder =
      fs::temp_directory_path() / ("quorvel-board-test-" + std::to_string(getpid()) + "-" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(folder);
  fs::create_directories(folder);
  board.emplace(folder);
}

void BoardTest::TearDown() {
  board.reset();
  fs::remove_all(folder);
}

std::string BoardTest::ask(std::string_view request) {
  ::testing::internal::CaptureStdout();
  conn_sub_server({"127.0.0.1", board->port()}, request);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(printed, ::testing::HasSubstr("Killing connection...")) << printed;
  return ffre;
}

}  // namespace quorvel::testing
