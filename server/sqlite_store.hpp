// The store in one SQLite file: the default, which needs nothing set up.
#pragma once

#include <memory>
#include <string>

#include "store.hpp"

namespace quorvel::board {

// Opens or creates the database at `path`, migrating an older schema in
// place, and reads its summary into `summary`; a new one gets the welcome
// post. Refuses, by throwing, a file that it may not write or that is
// damaged.
std::unique_ptr<Backend> open_sqlite(const std::string& path, KeptSummary& summary);

}  // namespace quorvel::board
