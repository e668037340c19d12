// The board at work, from the store's opening to the last connection's end.
#pragma once

#include <functional>
#include <variant>

#include "options.hpp"

namespace quorvel::board {

// Thousands of concurrent connections need more descriptors than the usual
// soft limit of 1024: raises the process's soft limit to its hard one.
void raise_open_files_limit();

// Reads the options again, as parse_options() does, for a reload.
using Reread = std::function<std::variant<Options, int>()>;

// Opens the store, listens and serves as `options` say, until SIGINT or
// SIGTERM, and puts in force on SIGHUP what `reread` gives; returns the
// program's exit status.
int run(const Options& options, const Reread& reread);

}  // namespace quorvel::board
