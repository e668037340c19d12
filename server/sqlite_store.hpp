// The store in one SQLite file: the default, which needs nothing set up.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "backend.hpp"
#include "disk_floor.hpp"
#include "remove.hpp"

namespace quorvel::board {

// Opens or creates the database at `path`, migrating an older schema in
// place, and reads its summary into `summary`; a new one gets the welcome
// post. Each batch is kept above `floor`, when it is not null. Refuses, by
// throwing, a file that it may not write or that is damaged.
std::unique_ptr<Backend> open_sqlite(const std::string& path, KeptSummary& summary,
                                     DiskFloor* floor = nullptr);

// Takes the posts that `removal` names off the board in its file, in one
// transaction; the posts' triggers take them out of the
// search index in it. A board on the file sees the commit on its next
// look. Throws, with SQLite's reason, when it cannot, and then nothing was
// removed.
std::vector<Removed> remove_from_sqlite(const Removal& removal);

}  // namespace quorvel::board
