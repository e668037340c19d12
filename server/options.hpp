// The board's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proxy_header.hpp"

namespace quorvel::board {

struct Options {
  std::string host = "127.0.0.1";  // a name, a dotted address, or an IPv6 address without brackets
  unsigned short port = 1000;
  std::string db = "board.db";
  std::string read_db;  // a PostgreSQL URI for the searches; empty: they go to db
  int max_connections = 4096;
  int threads = 0;  // 0: one for each core this process may run on
  // Connections one address may hold at once: -1 for an eighth of
  // max_connections, at least 4; 0 for no share of its own.
  int max_connections_per_address = -1;
  int posts_per_minute = 30;  // --post-limit: posts a minute from one address; 0: no limit
  std::string metrics;  // where /metrics is served, as prometheus-cpp takes it; empty: nowhere
  // Bytes; 0: posts never refused for room; none: a share of the disk.
  std::optional<std::uint64_t> min_free_space;
  // Read after the command line, so that its options win, at start and
  // again on SIGHUP: the QUORVEL_BOARD_OPTIONS line of an environment file
  // for systemd. Empty: none; a file that does not exist holds no options.
  std::string options_file;
  // Each connection begins with a PROXY protocol header, which names its
  // client; without this, one is never trusted.
  bool proxy_protocol = false;
  // The peers whose headers are believed (--proxy-from); not given: those
  // of loopback_networks(), the board's own machine.
  std::optional<std::vector<Network>> proxy_from;
  int log_requests = 100;  // requests a second that get a line each in the log; 0: none
  // --check: the options, the options file's too, are only checked, as
  // systemctl reload does before the board reads them again.
  bool check = false;
};

// Each option of the board's command line, written once: the usage, the
// parser and a reload are all made from these.
struct OptionDescriptor {
  // Where the option stands in the usage's first lines.
  enum class Synopsis : unsigned char { first, same_line, new_line, within_previous, none };
  // What a reload (SIGHUP) does with a change to it.
  enum class OnReload : unsigned char {
    live,               // put in force while the board runs, where it can be
    restart,            // read once at start: a change waits for a restart
    command_line_only,  // no place in an options file, so never reloaded
  };
  const char* name;      // without its "--"
  const char* argument;  // as the usage writes it; null: the option takes none
  const char* help;      // its lines, for the usage
  // Reads `value` (null for an option that takes none) into `options`;
  // false when it is not what the option takes. Null: --help, --version.
  bool (*parse)(const char* value, Options& options);
  const char* takes;  // said when parse() refuses a value
  OnReload on_reload;
  Synopsis synopsis;
  char short_name;  // 0: none
};

// Every option, in the order of the usage.
std::span<const OptionDescriptor> option_descriptors();
// The one named `name` (without "--"), which is one of them.
const OptionDescriptor& option_named(std::string_view name);

// What `quorvel-board remove` is asked to take down: posts by number, or
// every post under one name.
struct Removal {
  std::string db = "board.db";
  std::vector<long long> ids;  // empty when by name
  std::string name;            // when by name
  bool by_name = false;
};

// The options, the command line's and then its options file's, or the exit
// code when the program should stop now: 0 after --help or --version, 2
// after a mistake, which it explains on standard error.
std::variant<Options, int> parse_options(int argc, char* argv[]);
// The same for `quorvel-board remove`, whose words come after "remove".
std::variant<Removal, int> parse_removal(int argc, char* argv[]);

// One for each core this process may run on.
int cores_available();

}  // namespace quorvel::board
