// What the board reads from a libpq connection URI, apart from connecting:
// its servers, its other settings, and how it may be shown in the log.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::board {

// Which of a URI's servers a connection takes.
enum class Wanted {
  primary,         // one that takes writes
  standby,         // one that does not
  prefer_standby,  // a standby when one answers, else any
  any,
};

// What a URI's target_session_attrs asks for; `fallback` without one, or
// with one that libpq does not know.
Wanted wanted_by(std::string_view attributes, Wanted fallback);

// One of a URI's servers, as libpq's host, hostaddr and port take it; each
// empty where libpq's default holds.
struct Server {
  std::string host;
  std::string hostaddr;
  std::string port;

  // For the log: its host or address, and its port, such as "db1 port 5433".
  std::string name() const;
  bool operator==(const Server&) const = default;
};

// A URI's servers, in its order, at least one, and the rest of its settings.
struct UriParts {
  std::vector<Server> servers;
  // Every other setting that it gives, such as dbname and user, by libpq's keyword.
  std::vector<std::pair<std::string, std::string>> settings;
  std::string session_attributes;  // its target_session_attrs; empty without
};

// Throws std::runtime_error when libpq cannot parse `uri`, quoting none of
// it: describe() says what is wrong with it.
UriParts parts_of(const std::string& uri);

// `uri` with its password masked, both in its user part and as a
// parameter: what a message about a URI that libpq cannot read may show.
// Where the URI is too broken to tell, more is masked rather than less.
std::string masked(std::string uri);

// The database that `uri` names, for the log: never its password. Throws
// when libpq cannot parse it, without libpq's message, which quotes the
// part it could not read, password or not.
std::string describe(const std::string& uri);

}  // namespace quorvel::board
