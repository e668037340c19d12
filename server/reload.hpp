// What a running board makes of SIGHUP: its command line and options file
// read again, and the options that can change while it runs put in force.
#pragma once

#include "connection.hpp"
#include "disk_floor.hpp"
#include "options.hpp"
#include "post_rate_limiter.hpp"

namespace quorvel::board {

// The parts of a running board that its options set and that can change
// while it runs.
struct Adjustable {
  Connections& connections;
  int connections_that_fit;  // the open-files limit's room: no --max-connections goes past it
  PostRateLimiter& post_rate;
  DiskFloor* disk;  // none for PostgreSQL, whose disk the board cannot see
};

// Connections one address may hold at once, as `options` say: 0 for no
// share of its own.
int connections_per_address(const Options& options);

// Puts in force what `asked` changes of `running` where the board can
// while it runs, and says in the log what changed: each option taken, or
// needing a restart. `running` becomes the options in force.
void reload(Options& running, const Options& asked, const Adjustable& board);

}  // namespace quorvel::board
