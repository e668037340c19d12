#include "options.hpp"

#include <getopt.h>
#include <sched.h>

#include <charconv>
#include <iostream>
#include <string_view>

#ifndef QUORVEL_VERSION
#error "the build must define QUORVEL_VERSION"
#endif

namespace quorvel::board {

namespace {

const char* const usage =
    "usage: quorvel-board [--listen HOST:PORT] [--db PATH|URI] [--max-connections N]\n"
    "                     [--threads N] [--max-connections-per-address N]\n"
    "\n"
    "Serves a QUORVEL message board.\n"
    "\n"
    "  --listen HOST:PORT     address to listen on: a name, a dotted address, or an IPv6\n"
    "                         address in brackets such as [::1]:8000 (default 127.0.0.1:1000)\n"
    "  --db PATH|URI          SQLite database of the posts (default board.db), or a\n"
    "                         PostgreSQL one: postgresql://user@host/database\n"
    "  --max-connections N    connections served at once; more are told the board is busy\n"
    "                         and closed (default 4096)\n"
    "  --threads N            threads that serve connections (default: one for each core)\n"
    "  --max-connections-per-address N\n"
    "                         connections one address (IPv4, or IPv6 /64) may hold at once;\n"
    "                         more from it are told the board is busy; 0 for no share of its\n"
    "                         own (default: an eighth of --max-connections, at least 4)\n"
    "  --help                 show this text\n"
    "  --version              show the version\n";

bool parse_number(std::string_view text, long long low, long long high, long long& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && value >= low && value <= high;
}

// HOST:PORT, where an IPv6 address comes in brackets: [::1]:8000.
bool parse_listen(std::string_view value, Options& options) {
  const auto colon = value.rfind(':');
  long long port = 0;
  if (colon == std::string_view::npos || !parse_number(value.substr(colon + 1), 0, 65535, port)) {
    return false;
  }
  std::string_view host = value.substr(0, colon);
  if (host.starts_with('[') != host.ends_with(']')) {
    return false;
  }
  if (host.starts_with('[')) {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return false;  // an IPv6 address without brackets: its last group would be read as the port
  }
  options.host = host;
  options.port = static_cast<unsigned short>(port);
  return true;
}

enum Option : int { listen = 1, db, max_connections, threads, help, version, per_address };

}  // namespace

int cores_available() {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  if (sched_getaffinity(0, sizeof cores, &cores) != 0) {
    return 1;
  }
  return std::max(1, CPU_COUNT(&cores));
}

std::variant<Options, int> parse_options(int argc, char* argv[]) {
  static const option known[] = {
      {"listen", required_argument, nullptr, Option::listen},
      {"db", required_argument, nullptr, Option::db},
      {"max-connections", required_argument, nullptr, Option::max_connections},
      {"threads", required_argument, nullptr, Option::threads},
      {"help", no_argument, nullptr, Option::help},
      {"version", no_argument, nullptr, Option::version},
      {"max-connections-per-address", required_argument, nullptr, Option::per_address},
      {nullptr, 0, nullptr, 0},
  };
  Options options;
  opterr = 0;  // the messages below say more than getopt's
  optind = 1;
  for (;;) {
    const int previous = optind;
    const int found = getopt_long(argc, argv, ":", known, nullptr);
    if (found == -1) {
      break;
    }
    const std::string_view given = argv[previous];
    long long number = 0;
    switch (found) {
      case Option::listen:
        if (!parse_listen(optarg, options)) {
          std::cerr << "quorvel-board: --listen takes HOST:PORT with a port from 0 to 65535, "
                       "such as 127.0.0.1:8000 or [::1]:8000\n";
          return 2;
        }
        break;
      case Option::db:
        options.db = optarg;
        break;
      case Option::max_connections:
        if (!parse_number(optarg, 1, 1000000, number)) {
          std::cerr << "quorvel-board: --max-connections takes a whole number from 1 to 1000000\n";
          return 2;
        }
        options.max_connections = static_cast<int>(number);
        break;
      case Option::threads:
        if (!parse_number(optarg, 1, 1024, number)) {
          std::cerr << "quorvel-board: --threads takes a whole number from 1 to 1024\n";
          return 2;
        }
        options.threads = static_cast<int>(number);
        break;
      case Option::per_address:
        if (!parse_number(optarg, 0, 1000000, number)) {
          std::cerr << "quorvel-board: --max-connections-per-address takes a whole number from 0 "
                       "(no share of its own) to 1000000\n";
          return 2;
        }
        options.max_connections_per_address = static_cast<int>(number);
        break;
      case Option::help:
        std::cout << usage;
        return 0;
      case Option::version:
        std::cout << "quorvel-board " QUORVEL_VERSION "\n";
        return 0;
      case ':':
        std::cerr << "quorvel-board: " << given << " needs a value\n";
        return 2;
      default:
        std::cerr << "quorvel-board: unknown option '" << given << "'\n" << usage;
        return 2;
    }
  }
  if (optind < argc) {
    std::cerr << "quorvel-board: unexpected argument '" << argv[optind] << "'\n" << usage;
    return 2;
  }
  return options;
}

}  // namespace quorvel::board
