// The board's command line.
#pragma once

#include <string>
#include <variant>

namespace quorvel::board {

struct Options {
  std::string host = "127.0.0.1";  // a name, a dotted address, or an IPv6 address without brackets
  unsigned short port = 1000;
  std::string db = "board.db";
  int max_connections = 4096;
  int threads = 0;  // 0: one for each core this process may run on
  // Connections one address may hold at once: -1 for an eighth of
  // max_connections, at least 4; 0 for no share of its own.
  int max_connections_per_address = -1;
};

// The options, or the exit code when the program should stop now: 0 after
// --help or --version, 2 after a mistake, which it explains on standard
// error.
std::variant<Options, int> parse_options(int argc, char* argv[]);

// One for each core this process may run on.
int cores_available();

}  // namespace quorvel::board
