// The store in a PostgreSQL database, which several boards can share.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "backend.hpp"
#include "remove.hpp"

namespace quorvel::board {

// Connects to the primary of the database that the libpq URI `uri` names,
// waiting within the start window for one while its servers answer as
// standbys, creating or migrating the board's schema in it, and reads its
// summary into `summary`; a new board gets the welcome post. Searches go
// to the servers of `read_uri`, standbys first, unless it is empty; their
// schema must be the board's. Throws, with libpq's reason, when it cannot
// reach the database.
std::unique_ptr<Backend> open_postgres(const std::string& uri, const std::string& read_uri,
                                       KeptSummary& summary);

// Takes the posts that `removal` names off the board in its database, with
// the boards' count, in one transaction, whose NOTIFY
// makes every board read its summary again. Throws, with libpq's reason,
// when it cannot, and then nothing was removed.
std::vector<Removed> remove_from_postgres(const Removal& removal);

}  // namespace quorvel::board
