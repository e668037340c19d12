#include "options.hpp"

#include <getopt.h>
#include <sched.h>

#include <algorithm>
#include <asio/ip/address.hpp>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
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

bool parse_read_db(const char* value, Options& options) {
  options.read_db = value;
  return names_postgres(options.read_db);
}

bool parse_proxy_from(const char* value, Options& options) {
  options.proxy_from = parse_networks(value);
  return options.proxy_from.has_value();
}

using Synopsis = OptionDescriptor::Synopsis;
using OnReload = OptionDescriptor::OnReload;

// In the order of the usage. Each help's lines after the first are
// indented under it.
const OptionDescriptor descriptors[] = {
    {"listen", "HOST:PORT",
     "address to listen on: a name, a dotted address, or an IPv6\n"
     "address in brackets such as [::1]:8000 (default 127.0.0.1:1000)",
     [](const char* value, Options& options) { return parse_listen(value, options); },
     "--listen takes HOST:PORT with a port from 0 to 65535, such as 127.0.0.1:8000 or "
     "[::1]:8000\n",
     OnReload::restart, Synopsis::first, 0},
    {"db", "PATH|URI",
     "SQLite database of the posts (default board.db), or a\n"
     "PostgreSQL one: postgresql://user@host/database",
     [](const char* value, Options& options) {
       options.db = value;
       return true;
     },
     nullptr, OnReload::restart, Synopsis::same_line, 0},
    {"read-db", "URI",
     "PostgreSQL servers for the searches, standbys first, such as\n"
     "postgresql://board@db2,db3/quorvel (default: those of --db)",
     parse_read_db, "--read-db takes a PostgreSQL URI, such as postgresql://board@db2/quorvel\n",
     OnReload::restart, Synopsis::same_line, 0},
    {"max-connections", "N",
     "connections served at once; more are told the board is busy\n"
     "and closed (default 4096)",
     [](const char* value, Options& options) {
       return parse_number(value, 1, 1000000, options.max_connections);
     },
     "--max-connections takes a whole number from 1 to 1000000\n", OnReload::live,
     Synopsis::new_line, 0},
    {"threads", "N", "threads that serve connections (default: one for each core)",
     [](const char* value, Options& options) {
       return parse_number(value, 1, 1024, options.threads);
     },
     "--threads takes a whole number from 1 to 1024\n", OnReload::restart, Synopsis::new_line, 0},
    {"max-connections-per-address", "N",
     "connections one address (IPv4, or IPv6 /64) may hold at once;\n"
     "more from it are told the board is busy; 0 for no share of its\n"
     "own (default: an eighth of --max-connections, at least 4)",
     [](const char* value, Options& options) {
       return parse_number(value, 0, 1000000, options.max_connections_per_address);
     },
     "--max-connections-per-address takes a whole number from 0 (no share of its own) to "
     "1000000\n",
     OnReload::live, Synopsis::same_line, 0},
    {"post-limit", "N",
     "posts a minute that one address (IPv4, or IPv6 /64) may store,\n"
     "after a burst of ten seconds' worth; 0 for no limit (default 30)",
     [](const char* value, Options& options) {
       return parse_number(value, 0, 1000000, options.posts_per_minute);
     },
     "--post-limit takes a whole number of posts a minute from 0 (no limit) to 1000000\n",
     OnReload::live, Synopsis::new_line, 0},
    {"min-free-space", "SIZE",
     "refuse posts while the SQLite database's file system has less\n"
     "free, in bytes or with K, M or G (KiB, MiB or GiB); 0: never\n"
     "refuse (default: 5% of the file system's size, at most 1G)",
     [](const char* value, Options& options) { return parse_size(value, options.min_free_space); },
     "--min-free-space takes a size in bytes, or with K, M or G after it, such as 512M or 1G\n",
     OnReload::live, Synopsis::same_line, 0},
    {"metrics", "HOST:PORT",
     "serve Prometheus metrics at /metrics on this IP address and\n"
     "port, such as 127.0.0.1:10100 or [::1]:10100 (default: none)",
     [](const char* value, Options& options) { return parse_metrics(value, options.metrics); },
     "--metrics takes an IP address and a port, such as 127.0.0.1:10100 or [::1]:10100\n",
     OnReload::restart, Synopsis::same_line, 0},
    {"options-file", "FILE",
     "more options, after these, from FILE's line\n"
     "QUORVEL_BOARD_OPTIONS=\"--post-limit 10 ...\", read again on\n"
     "SIGHUP; a FILE that does not exist holds none",
     [](const char* value, Options& options) {
       options.options_file = value;
       return true;
     },
     nullptr, OnReload::command_line_only, Synopsis::new_line, 0},
    {"proxy-protocol", nullptr,
     "behind a proxy such as HAProxy with send-proxy-v2: read the\n"
     "client's address from the PROXY protocol header (version 1\n"
     "or 2) that begins each connection, and close a connection\n"
     "without one",
     [](const char*, Options& options) {
       options.proxy_protocol = true;
       return true;
     },
     nullptr, OnReload::restart, Synopsis::new_line, 0},
    {"proxy-from", "CIDR[,CIDR...]",
     "the proxies whose headers are believed, such as 192.0.2.20 or\n"
     "10.0.0.0/24,2001:db8::/64; a header from any other peer closes\n"
     "its connection (default: this machine, 127.0.0.0/8,::1/128)",
     parse_proxy_from,
     "--proxy-from takes IP addresses or networks separated by commas, such as 192.0.2.20 or "
     "10.0.0.0/24,2001:db8::/64: no host names, and no bits set past a network's prefix\n",
     OnReload::live, Synopsis::within_previous, 0},
    {"log-requests", "N",
     "requests a second that the log shows a line each for; one\n"
     "line a second counts the rest; 0 for none (default 100)",
     [](const char* value, Options& options) {
       return parse_number(value, 0, 1000000000, options.log_requests);
     },
     "--log-requests takes a whole number of requests a second from 0 (none) to 1000000000\n",
     OnReload::live, Synopsis::new_line, 0},
    {"check", nullptr,
     "check the options, and the options file's, as they would be\n"
     "read at start or on SIGHUP, and exit: 0 when they are good,\n"
     "2 after saying what is wrong; nothing is served",
     [](const char*, Options& options) {
       options.check = true;
       return true;
     },
     nullptr, OnReload::command_line_only, Synopsis::same_line, 0},
    {"help", nullptr, "show this text", nullptr, nullptr, OnReload::command_line_only,
     Synopsis::none, 'h'},
    {"version", nullptr, "show the version", nullptr, nullptr, OnReload::command_line_only,
     Synopsis::none, 0},
};

// How the usage writes an option: --name, and its argument after a space.
std::string written(const OptionDescriptor& option) {
  std::string text = std::string("--") + option.name;
  if (option.argument != nullptr) {
    text += std::string(" ") + option.argument;
  }
  return text;
}

// The usage, made from the descriptors: the synopsis in brackets, then a
// line or more of help for each, its first beside the option in a column.
std::string make_usage() {
  constexpr std::string_view opening = "usage: quorvel-board ";
  constexpr std::size_t column = 25;
  std::string text(opening);
  std::string closing;  // the brackets of an option that others sit within
  for (const OptionDescriptor& option : descriptors) {
    switch (option.synopsis) {
      case Synopsis::none:
        continue;
      case Synopsis::first:
        break;
      case Synopsis::same_line:
        text += closing + " ";
        closing.clear();
        break;
      case Synopsis::new_line:
        text += closing + "\n" + std::string(opening.size(), ' ');
        closing.clear();
        break;
      case Synopsis::within_previous:
        text.pop_back();  // its bracket closes after this one's
        text += " ";
        closing = "]";
        break;
    }
    text += "[" + written(option) + "]";
  }
  text += closing +
          "\n"
          "       quorvel-board remove [--db PATH|URI] N... | --name NAME\n"
          "\n"
          "Serves a QUORVEL message board; \"remove\" takes down the posts of those numbers, or\n"
          "every post under NAME, and prints what it removed.\n"
          "\n";
  for (const OptionDescriptor& option : descriptors) {
    std::string left = written(option);
    if (option.short_name != 0) {
      left.insert(0, ", ");
      left.insert(left.begin(), {'-', option.short_name});
    }
    text += "  " + left;
    if (left.size() + 4 <= column) {
      text += std::string(column - 2 - left.size(), ' ');
    } else {
      text += "\n" + std::string(column, ' ');
    }
    for (const char* line = option.help; *line != '\0'; ++line) {
      text += *line;
      if (*line == '\n') {
        text += std::string(column, ' ');
      }
    }
    text += "\n";
  }
  return text;
}

const std::string& usage() {
  static const std::string made = make_usage();
  return made;
}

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
  static const std::vector<option> known = [] {
    std::vector<option> made;
    for (std::size_t i = 0; i < std::size(descriptors); ++i) {
      const OptionDescriptor& each = descriptors[i];
      made.push_back({each.name, each.argument != nullptr ? required_argument : no_argument,
                      nullptr, static_cast<int>(i) + 1});
    }
    made.push_back({nullptr, 0, nullptr, 0});
    return made;
  }();
  const int help = static_cast<int>(&option_named("help") - descriptors) + 1;
  const int version = static_cast<int>(&option_named("version") - descriptors) + 1;
  opterr = 0;  // the messages below say more than getopt's
  optind = 0;  // 0, not 1: getopt starts afresh on another list of words
  // --help or --version, answered once the rest has been found good.
  int asked = 0;
  for (;;) {
    const int previous = std::max(optind, 1);
    // -h, as most programs take it, is --help.
    int found = getopt_long(argc, argv.data(), ":h", known.data(), nullptr);
    if (found == 'h') {
      found = help;
    }
    if (found == -1) {
      break;
    }
    const std::string_view given = argv[previous];
    if (found == ':') {
      std::cerr << said << given << " needs a value\n";
      return 2;
    }
    if (found < 1 || found > static_cast<int>(std::size(descriptors))) {
      std::cerr << said << "unknown option '" << given << "'\n" << (in_file ? "" : usage());
      return 2;
    }
    const OptionDescriptor& option = descriptors[found - 1];
    if (in_file && option.on_reload == OptionDescriptor::OnReload::command_line_only) {
      std::cerr << said << argv[previous] << " has no place in an options file\n";
      return 2;
    }
    if (option.parse == nullptr) {
      asked = found;
    } else if (!option.parse(optarg, options)) {
      std::cerr << said << option.takes;
      return 2;
    }
  }
  if (optind < argc) {
    std::cerr << said << "unexpected argument '" << argv[optind] << "'\n"
              << (in_file ? "" : usage());
    return 2;
  }
  if (asked == help) {
    std::cout << usage();
    return 0;
  }
  if (asked == version) {
    std::cout << "quorvel-board " QUORVEL_VERSION "\n";
    return 0;
  }
  return -1;
}

}  // namespace

std::span<const OptionDescriptor> option_descriptors() { return descriptors; }

const OptionDescriptor& option_named(std::string_view name) {
  const auto* found =
      std::find_if(std::begin(descriptors), std::end(descriptors),
                   [name](const OptionDescriptor& each) { return each.name == name; });
  if (found == std::end(descriptors)) {
    std::fprintf(stderr, "quorvel-board: no option --%.*s\n", static_cast<int>(name.size()),
                 name.data());
    std::abort();
  }
  return *found;
}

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
