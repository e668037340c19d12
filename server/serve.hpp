// The board at work, from the store's opening to the last connection's end.
#pragma once

#include <cstdint>
#include <functional>
#include <variant>

#include "options.hpp"

namespace quorvel::board {

// Thousands of concurrent connections need more descriptors than the usual
// soft limit of 1024: raises the process's soft limit to its hard one.
void raise_open_files_limit();

// Reads the options again, as parse_options() does, for a reload.
using Reread = std::function<std::variant<Options, int>()>;

// How the board's connections share `open_files` descriptors, on
// `threads` serving threads and `readers` reader threads, after the room
// kept for the store, the log, the metrics and the threads' own: two fifths
// at most for those served, as many for those that wait for their first
// bytes, and the rest for those on their way out, which after being told
// that the board is busy are read from for a moment before they close.
struct ConnectionRoom {
  int most = 0;      // served, and waiting, each; at most `wanted`; 0: none fit
  int draining = 0;  // on their way out
};
ConnectionRoom connection_room(std::uint64_t open_files, int threads, int readers, int wanted);

// Opens the store, listens and serves as `options` say, until SIGINT or
// SIGTERM, and puts in force on SIGHUP what `reread` gives; returns the
// program's exit status.
int run(const Options& options, const Reread& reread);

}  // namespace quorvel::board
