// The board at work, from the store's opening to the last connection's end.
#pragma once

#include "options.hpp"

namespace quorvel::board {

// Thousands of concurrent connections need more descriptors than the usual
// soft limit of 1024: raises the process's soft limit to its hard one.
void raise_open_files_limit();

// Opens the store, listens and serves as `options` say, until SIGINT or
// SIGTERM; returns the program's exit status.
int run(const Options& options);

}  // namespace quorvel::board
