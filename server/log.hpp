// The board's log, on standard error: one line per connection, and the
// board's own news. Lines are flushed in batches on the threads that serve
// connections, and at once on any other.
#pragma once

#include <asio/any_io_executor.hpp>

namespace quorvel::board {

// Makes the calling thread flush its log lines through `executor`: the
// flush waits behind the handlers that are ready already, so that under load
// one write carries many lines, and on an idle board a line goes out at once.
void flush_log_through(const asio::any_io_executor& executor);

// Writes one line, printf style, without its line end.
void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Counts one connection turned away. They may come by the thousand a second,
// so they get no line each: a second after the first of them, one line,
// written through `executor`, says how many came ("turned away N connections
// in the last second"), so that there is one such line a second at most.
void log_turned_away(const asio::any_io_executor& executor);

}  // namespace quorvel::board
