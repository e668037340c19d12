// What a board does to a PostgreSQL database before it serves: waits for
// its primary, creates or brings up to date the board's schema, checks that
// the --read-db servers have it, and starts its own row of the count. Each
// refuses to start, by throwing, with a message for the operator.
#pragma once

#include <string>

#include "pg_link.hpp"

namespace quorvel::board::pg {

// Reaches the primary by `deadline`. A cluster whose servers answer but
// none as a primary, as in a failover, is waited for, and so is a proxy
// that accepts and closes while no server behind it is up, and a
// connection closed under the first statement; a cluster that nobody
// answers for is not.
void reach_primary(Link& link, const std::string& where, const Deadline& deadline);

// Says in the log when the primary's commits, as this board's session
// makes them, wait for no standby: a failover to a standby may then lose
// the posts acknowledged last.
void say_if_no_synchronous_standby(Link& link, const std::string& where, const Deadline& deadline);

// Creates or brings the schema up to date, once for all the boards that
// start on the database together, by `deadline`.
void migrate(Link& link, const std::string& where, const Deadline& deadline);

// The --read-db servers hold what the primary has, schema and all, once
// they have replayed its migration: waited for within the start window,
// while they answer.
void check_standby_schema(Link& link, const std::string& where, const Deadline& deadline);

// Folds every board's row of the count into quorvel_summary's, in one
// statement, so that the rows stay as many as the boards that run: one
// that runs makes its row again at its next commit, which waits for the
// fold, or the fold for it. Gives this board's new row's key.
std::string start_count(Link& link, const Deadline& deadline);

}  // namespace quorvel::board::pg
