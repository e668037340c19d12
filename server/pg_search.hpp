// Search in the PostgreSQL store: the pattern that a text is looked for
// by, and the reader that one reader thread searches with, on a standby
// of --read-db when it has replayed this board's last commit, else on the
// primary.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include "pg_link.hpp"
#include "store.hpp"

namespace quorvel::board::pg {

// Where the primary's log was after a commit whose position could not be
// read: no standby is taken to have replayed it.
inline constexpr std::uint64_t unknown_position = std::numeric_limits<std::uint64_t>::max();

// A search text as an ILIKE pattern that matches it anywhere, literally.
std::string contains_pattern(std::string_view text);

// A search with connections of its own, for one reader thread: to the
// servers of `primary`, and to those of `standby` when it is not null.
// `last_commit` is where the primary's log was after this board's last
// commit, so that a search on a standby sees what this board stored. A
// search gives up once its job's bound has passed, or at `cut`. Each of
// the three outlives it.
std::function<Outcome<Searched>(const SearchJob&)> reader_on(
    const Servers& primary, const Servers* standby, const Cut& cut,
    const std::atomic<std::uint64_t>& last_commit);

}  // namespace quorvel::board::pg
