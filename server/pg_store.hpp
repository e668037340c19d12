// The store in a PostgreSQL database, which several boards can share.
#pragma once

#include <memory>
#include <string>

#include "store.hpp"

namespace quorvel::board {

// Connects to the database that the libpq URI `uri` names, creating or
// migrating the board's schema in it, and reads its summary into
// `summary`; a new board gets the welcome post. Throws, with libpq's
// reason, when it cannot reach the database.
std::unique_ptr<Backend> open_postgres(const std::string& uri, KeptSummary& summary);

}  // namespace quorvel::board
