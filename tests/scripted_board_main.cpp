// The scripted board as a program, for tests that drive the real window: it
// answers every request with the contents of REPLY_FILE, DELAY_MS
// milliseconds after it came (none by default), prints its port, and on
// SIGTERM writes the requests it got to REQUEST_LOG, one per line with line
// feeds written as "\n", and a last line when some request came while
// another still waited for its reply.
#include <chrono>
#include <csignal>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "scripted_board.hpp"

int main(int argc, char* argv[]) {
  if (argc != 3 && argc != 4) {
    std::cerr << "usage: scripted_board_server REPLY_FILE REQUEST_LOG [DELAY_MS]\n";
    return 2;
  }
  std::ifstream reply_file(argv[1], std::ios::binary);
  std::stringstream reply;
  reply << reply_file.rdbuf();

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  quorvel::testing::ScriptedBoard board(quorvel::testing::in_parts(
      {"", reply.str()}, std::chrono::milliseconds(argc == 4 ? std::stoi(argv[3]) : 0)));
  std::cout << board.port() << std::endl;
  int signal = 0;
  sigwait(&stop, &signal);

  std::ofstream log(argv[2], std::ios::binary);
  for (const auto& request : board.requests()) {
    for (const char ch : request) {
      log << (ch == '\n' ? std::string("\\n") : std::string(1, ch));
    }
    log << '\n';
  }
  if (board.overlaps() > 0) {
    log << "(" << board.overlaps() << " requests came while another waited for its reply)\n";
  }
  return 0;
}
