#include "options.hpp"

#include <getopt.h>
#include <sched.h>

#include <algorithm>
#include <asio/ip/address.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <string_view>

#include "store.hpp"

#ifndef QUORVEL_VERSION
#error "the build must define QUORVEL_VERSION"
#endif

namespace quorvel::board {

namespace {

const char* const usage =
    "usage: quorvel-board [--listen HOST:PORT] [--db PATH|URI] [--read-db URI]\n"
    "                     [--max-connections N]\n"
    "                     [--threads N] [--max-connections-per-address N]\n"
    "                     [--post-limit N] [--min-free-space SIZE] [--metrics HOST:PORT]\n"
    "                     [--options-file FILE]\n"
    "                     [--proxy-protocol [--proxy-from CIDR[,CIDR...]]]\n"
    "                     [--log-requests N] [--check]\n"
    "       quorvel-board remove [--db PATH|URI] N... | --name NAME\n"
    "\n"
    "Serves a QUORVEL message board; \"remove\" takes down the posts of those numbers, or\n"
    "every post under NAME, and prints what it removed.\n"
    "\n"
    "  --listen HOST:PORT     address to listen on: a name, a dotted address, or an IPv6\n"
    "                         address in brackets such as [::1]:8000 (default 127.0.0.1:1000)\n"
    "  --db PATH|URI          SQLite database of the posts (default board.db), or a\n"
    "                         PostgreSQL one: postgresql://user@host/database\n"
    "  --read-db URI          PostgreSQL servers for the searches, standbys first, such as\n"
    "                         postgresql://board@db2,db3/quorvel (default: those of --db)\n"
    "  --max-connections N    connections served at once; more are told the board is busy\n"
    "                         and closed (default 4096)\n"
    "  --threads N            threads that serve connections (default: one for each core)\n"
    "  --max-connections-per-address N\n"
    "                         connections one address (IPv4, or IPv6 /64) may hold at once;\n"
    "                         more from it are told the board is busy; 0 for no share of its\n"
    "                         own (default: an eighth of --max-connections, at least 4)\n"
    "  --post-limit N         posts a minute that one address (IPv4, or IPv6 /64) may store,\n"
    "                         after a burst of ten seconds' worth; 0 for no limit (default 30)\n"
    "  --min-free-space SIZE  refuse posts while the SQLite database's file system has less\n"
    "                         free, in bytes or with K, M or G (KiB, MiB or GiB); 0: never\n"
    "                         refuse (default: 5% of the file system's size, at most 1G)\n"
    "  --metrics HOST:PORT    serve Prometheus metrics at /metrics on this IP address and\n"
    "                         port, such as 127.0.0.1:10100 or [::1]:10100 (default: none)\n"
    "  --options-file FILE    more options, after these, from FILE's line\n"
    "                         QUORVEL_BOARD_OPTIONS=\"--post-limit 10 ...\", read again on\n"
    "                         SIGHUP; a FILE that does not exist holds none\n"
    "  --proxy-protocol       behind a proxy such as HAProxy with send-proxy-v2: read the\n"
    "                         client's address from the PROXY protocol header (version 1\n"
    "                         or 2) that begins each connection, and close a connection\n"
    "                         without one\n"
    "  --proxy-from CIDR[,CIDR...]\n"
    "                         the proxies whose headers are believed, such as 192.0.2.20 or\n"
    "                         10.0.0.0/24,2001:db8::/64; a header from any other peer closes\n"
    "                         its connection (default: this machine, 127.0.0.0/8,::1/128)\n"
    "  --log-requests N       requests a second that the log shows a line each for; one\n"
    "                         line a second counts the rest; 0 for none (default 100)\n"
    "  --check                check the options, and the options file's, as they would be\n"
    "                         read at start or on SIGHUP, and exit: 0 when they are good,\n"
    "                         2 after saying what is wrong; nothing is served\n"
    "  -h, --help             show this text\n"
    "  --version              show the version\n";

const char* const removal_usage =
    "usage: quorvel-board remove [--db PATH|URI] N... | --name NAME\n";

bool parse_number(std::string_view text, long long low, long long high, long long& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && value >= low && value <= high;
}

// The same into an option's int, which is left as it was when `text` is
// not a number from `low` to `high`.
bool parse_number(std::string_view text, int low, int high, int& value) {
  long long number = 0;
  if (!parse_number(text, low, high, number)) {
    return false;
  }
  value = static_cast<int>(number);
  return true;
}

// Bytes, or KiB, MiB or GiB with a K, M or G after the number: up to a PiB.
bool parse_size(std::string_view text, std::optional<std::uint64_t>& bytes) {
  int shift = 0;
  if (!text.empty()) {
    switch (text.back()) {
      case 'K':
      case 'k':
        shift = 10;
        break;
      case 'M':
      case 'm':
        shift = 20;
        break;
      case 'G':
      case 'g':
        shift = 30;
        break;
      default:
        break;
    }
  }
  if (shift > 0) {
    text.remove_suffix(1);
  }
  long long number = 0;
  if (!parse_number(text, 0, (1LL << 50) >> shift, number)) {
    return false;
  }
  bytes = static_cast<std::uint64_t>(number) << shift;
  return true;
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

// An IP address and a port, as HOST:PORT with IPv6 in brackets; `where`
// becomes it as the metrics' server takes it. Not a host name: the server
// resolves none.
bool parse_metrics(std::string_view value, std::string& where) {
  Options parsed;
  std::error_code ec;
  if (!parse_listen(value, parsed)) {
    return false;
  }
  const asio::ip::address address = asio::ip::make_address(parsed.host, ec);
  if (ec) {
    return false;
  }
  // Built step by step: GCC 12 at -O3 warns of an overlap, falsely, in the
  // same text built as one expression of +.
  where = address.to_string();
  if (address.is_v6()) {
    where.insert(0, 1, '[');
    where += ']';
  }
  where += ':';
  where += std::to_string(parsed.port);
  return true;
}

enum Option : int {
  listen = 1,
  db,
  read_db,
  max_connections,
  threads,
  post_limit,
  min_free_space,
  metrics,
  per_address,
  options_file,
  proxy_protocol,
  proxy_from,
  log_requests,
  check,
  help,
  version
};

// The line of an options file that holds the options.
constexpr std::string_view options_variable = "QUORVEL_BOARD_OPTIONS=";

// The words of `file`'s options line, split at white space as systemd
// splits an unquoted $VARIABLE; the value may stand in one pair of quotes.
// None when the file does not exist; false, after saying why, when it
// cannot be read.
bool read_options_file(const std::string& file, std::vector<std::string>& words) {
  std::ifstream in(file);
  if (!in) {
    if (errno == ENOENT) {
      return true;
    }
    const int why = errno;
    std::cerr << "quorvel-board: cannot read the options file " << file << ": "
              << std::strerror(why)
              << (why == EACCES ? "; the board reads it as its own user: make it readable "
                                  "by that user (chmod 644; it holds no password)"
                                : "")
              << "\n";
    return false;
  }
  std::string line;
  while (std::getline(in, line)) {
    std::string_view value = line;
    value.remove_prefix(std::min(value.size(), value.find_first_not_of(" \t")));
    if (!value.starts_with(options_variable)) {
      continue;
    }
    value.remove_prefix(options_variable.size());
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    words.clear();  // the last such line counts, as in systemd
    std::istringstream split{std::string(value)};
    for (std::string word; split >> word;) {
      words.push_back(word);
    }
  }
  return true;
}

}  // namespace

std::variant<Removal, int> parse_removal(int argc, char* argv[]) {
  enum : int { db = 1, name, help };
  static const option known[] = {
      {"db", required_argument, nullptr, db},
      {"name", required_argument, nullptr, name},
      {"help", no_argument, nullptr, help},
      {nullptr, 0, nullptr, 0},
  };
  Removal removal;
  opterr = 0;
  optind = 2;  // after "remove"
  for (;;) {
    const int previous = optind;
    const int found = getopt_long(argc, argv, ":", known, nullptr);
    if (found == -1) {
      break;
    }
    const std::string_view given = argv[previous];
    switch (found) {
      case db:
        removal.db = optarg;
        break;
      case name:
        removal.name = optarg;
        removal.by_name = true;
        break;
      case help:
        std::cout << removal_usage;
        return 0;
      case ':':
        std::cerr << "quorvel-board: " << given << " needs a value\n";
        return 2;
      default:
        std::cerr << "quorvel-board: unknown option '" << given << "'\n" << removal_usage;
        return 2;
    }
  }
  for (int i = optind; i < argc; ++i) {
    long long id = 0;
    if (!parse_number(argv[i], 1, std::numeric_limits<long long>::max(), id)) {
      std::cerr << "quorvel-board: '" << argv[i] << "' is not a post's number\n" << removal_usage;
      return 2;
    }
    removal.ids.push_back(id);
  }
  if (removal.by_name == !removal.ids.empty()) {
    std::cerr << (removal.by_name
                      ? "quorvel-board: remove takes the posts' numbers or --name NAME, not both\n"
                      : "quorvel-board: remove needs the posts' numbers or --name NAME\n")
              << removal_usage;
    return 2;
  }
  return removal;
}

int cores_available() {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  if (sched_getaffinity(0, sizeof cores, &cores) != 0) {
    return 1;
  }
  return std::max(1, CPU_COUNT(&cores));
}

namespace {

// Parses `words` into `options`, as they come from `where` (the command line,
// or an options file, which may not name another file nor ask for help or
// the version). Returns -1 when they parse, else the exit code.
int parse_words(std::vector<std::string> words, const std::string& where, Options& options) {
  const bool in_file = !where.empty();
  const std::string said = in_file ? "quorvel-board: in " + where + ": " : "quorvel-board: ";
  words.insert(words.begin(), "quorvel-board");
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  const int argc = static_cast<int>(words.size());
  static const option known[] = {
      {"listen", required_argument, nullptr, Option::listen},
      {"db", required_argument, nullptr, Option::db},
      {"read-db", required_argument, nullptr, Option::read_db},
      {"max-connections", required_argument, nullptr, Option::max_connections},
      {"threads", required_argument, nullptr, Option::threads},
      {"post-limit", required_argument, nullptr, Option::post_limit},
      {"min-free-space", required_argument, nullptr, Option::min_free_space},
      {"metrics", required_argument, nullptr, Option::metrics},
      {"help", no_argument, nullptr, Option::help},
      {"version", no_argument, nullptr, Option::version},
      {"max-connections-per-address", required_argument, nullptr, Option::per_address},
      {"options-file", required_argument, nullptr, Option::options_file},
      {"proxy-protocol", no_argument, nullptr, Option::proxy_protocol},
      {"proxy-from", required_argument, nullptr, Option::proxy_from},
      {"log-requests", required_argument, nullptr, Option::log_requests},
      {"check", no_argument, nullptr, Option::check},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;  // the messages below say more than getopt's
  optind = 0;  // 0, not 1: getopt starts afresh on another list of words
  // --help or --version, answered once the rest has been found good.
  int asked = 0;
  for (;;) {
    const int previous = std::max(optind, 1);
    // -h, as most programs take it, is --help.
    int found = getopt_long(argc, argv.data(), ":h", known, nullptr);
    if (found == 'h') {
      found = Option::help;
    }
    if (in_file && (found == Option::options_file || found == Option::help ||
                    found == Option::version || found == Option::check)) {
      std::cerr << said << argv[previous] << " has no place in an options file\n";
      return 2;
    }
    if (found == -1) {
      break;
    }
    const std::string_view given = argv[previous];
    // What the option takes, said when its value is not that.
    const char* takes = nullptr;
    const auto refuse_unless = [&takes](bool parsed, const char* what_it_takes) {
      if (!parsed) {
        takes = what_it_takes;
      }
    };
    switch (found) {
      case Option::listen:
        refuse_unless(parse_listen(optarg, options),
                      "--listen takes HOST:PORT with a port from 0 to 65535, "
                      "such as 127.0.0.1:8000 or [::1]:8000\n");
        break;
      case Option::db:
        options.db = optarg;
        break;
      case Option::read_db:
        options.read_db = optarg;
        refuse_unless(names_postgres(options.read_db),
                      "--read-db takes a PostgreSQL URI, such as postgresql://board@db2/quorvel\n");
        break;
      case Option::max_connections:
        refuse_unless(parse_number(optarg, 1, 1000000, options.max_connections),
                      "--max-connections takes a whole number from 1 to 1000000\n");
        break;
      case Option::threads:
        refuse_unless(parse_number(optarg, 1, 1024, options.threads),
                      "--threads takes a whole number from 1 to 1024\n");
        break;
      case Option::post_limit:
        refuse_unless(parse_number(optarg, 0, 1000000, options.post_limit),
                      "--post-limit takes a whole number of posts a minute from 0 "
                      "(no limit) to 1000000\n");
        break;
      case Option::metrics:
        refuse_unless(parse_metrics(optarg, options.metrics),
                      "--metrics takes an IP address and a port, such as "
                      "127.0.0.1:10100 or [::1]:10100\n");
        break;
      case Option::min_free_space:
        refuse_unless(parse_size(optarg, options.min_free_space),
                      "--min-free-space takes a size in bytes, or with K, M or G "
                      "after it, such as 512M or 1G\n");
        break;
      case Option::per_address:
        refuse_unless(parse_number(optarg, 0, 1000000, options.max_connections_per_address),
                      "--max-connections-per-address takes a whole number from 0 "
                      "(no share of its own) to 1000000\n");
        break;
      case Option::options_file:
        options.options_file = optarg;
        break;
      case Option::proxy_protocol:
        options.proxy_protocol = true;
        break;
      case Option::check:
        options.check = true;
        break;
      case Option::proxy_from:
        options.proxy_from = parse_networks(optarg);
        refuse_unless(options.proxy_from.has_value(),
                      "--proxy-from takes IP addresses or networks separated by commas, such as "
                      "192.0.2.20 or 10.0.0.0/24,2001:db8::/64: no host names, and no bits set "
                      "past a network's prefix\n");
        break;
      case Option::log_requests:
        refuse_unless(parse_number(optarg, 0, 1000000000, options.log_requests),
                      "--log-requests takes a whole number of requests a second from 0 "
                      "(none) to 1000000000\n");
        break;
      case Option::help:
      case Option::version:
        asked = found;
        break;
      case ':':
        std::cerr << said << given << " needs a value\n";
        return 2;
      default:
        std::cerr << said << "unknown option '" << given << "'\n" << (in_file ? "" : usage);
        return 2;
    }
    if (takes != nullptr) {
      std::cerr << said << takes;
      return 2;
    }
  }
  if (optind < argc) {
    std::cerr << said << "unexpected argument '" << argv[optind] << "'\n" << (in_file ? "" : usage);
    return 2;
  }
  if (asked == Option::help) {
    std::cout << usage;
    return 0;
  }
  if (asked == Option::version) {
    std::cout << "quorvel-board " QUORVEL_VERSION "\n";
    return 0;
  }
  return -1;
}

}  // namespace

std::variant<Options, int> parse_options(int argc, char* argv[]) {
  Options options;
  if (const int code = parse_words({argv + 1, argv + argc}, "", options); code >= 0) {
    return code;
  }
  if (!options.options_file.empty()) {
    std::vector<std::string> words;
    if (!read_options_file(options.options_file, words)) {
      return 2;
    }
    if (const int code = parse_words(words, options.options_file, options); code >= 0) {
      return code;
    }
  }
  // Searches on standbys need the primary that they follow, whichever
  // place named each.
  if (!options.read_db.empty() && !names_postgres(options.db)) {
    std::cerr << "quorvel-board: --read-db needs a PostgreSQL --db\n";
    return 2;
  }
  // Believing a list of peers means nothing where no header is read.
  if (options.proxy_from && !options.proxy_protocol) {
    std::cerr << "quorvel-board: --proxy-from needs --proxy-protocol\n";
    return 2;
  }
  return options;
}

}  // namespace quorvel::board
