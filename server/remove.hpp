// `quorvel-board remove`: takes posts down from a board's database, SQLite or
// PostgreSQL, in one transaction, while its boards go on serving: they see
// the change through the commit itself (SQLite) or its NOTIFY (PostgreSQL).
#pragma once

#include <string>

#include "options.hpp"

namespace quorvel::board {

// A post that a removal took down.
struct Removed {
  long long id = 0;
  std::string name;
};

// Removes what `removal` names and prints each post removed on standard
// output, and each asked for that was not there. Returns the exit code: 0
// when every post asked for was removed, 1 when one was not there or the
// database could not be changed, in which case nothing was.
int remove_posts(const Removal& removal);

}  // namespace quorvel::board
