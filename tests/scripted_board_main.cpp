// The scripted board as a program, for tests that drive the real window: it
// answers every request with the contents of REPLY_FILE, DELAY_MS
// milliseconds after it came (none by default), prints its port, reads
// REPLY_FILE again on SIGHUP and then prints "reread", and on SIGTERM writes the requests it got to
// REQUEST_LOG, one per line with line feeds written as "\n", and a last
// line when some request came while another still waited for its reply.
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
  const auto script = [&] {
    std::ifstream reply_file(argv[1], std::ios::binary);
    std::stringstream reply;
    reply << reply_file.rdbuf();
    return quorvel::testing::in_parts(
        {"", reply.str()}, std::chrono::milliseconds(argc == 4 ? std::stoi(argv[3]) : 0));
  };

  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGTERM);
  sigaddset(&handled, SIGINT);
  sigaddset(&handled, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &handled, nullptr);

  quorvel::testing::ScriptedBoard board(script());
  std::cout << board.port() << std::endl;
  int signal = 0;
  while (sigwait(&handled, &signal) == 0 && signal == SIGHUP) {
    board.set_script(script());
    std::cout << "reread" << std::endl;
  }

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
