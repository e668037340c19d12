// The board's log, on standard error: a line for each request, up to a
// number a second, and the board's own news. Every entry is one line. No
// thread waits for the log: each appends its lines to a buffer of its own,
// which one writer thread takes and writes with one write(2), so that the
// lines of each thread, and so of each connection, keep their order, and no
// line is ever split by another's.
#pragma once

#include <asio/any_io_executor.hpp>
#include <string>

namespace quorvel::board {

// Writes one entry, printf style, without its line end: on one line, its
// own line ends and the indents after them (as in libpq's messages of two
// lines) each made one space.
void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

// How many requests a second the log shows a line each for (--log-requests);
// 0 for none, as before the board sets it.
void show_request_lines(int per_second);

// Writes one request's entry as log_line does, while this second's
// requests are within the number that get a line each; past it, counts the
// request instead, and a second after the first of those, one line,
// written through `executor`, says how many there were.
void log_request(const asio::any_io_executor& executor, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Counts one connection turned away. They may come by the thousand a second,
// so they get no line each: a second after the first of them, one line,
// written through `executor`, says how many came ("turned away N connections
// in the last second"), so that there is one such line a second at most.
void log_turned_away(const asio::any_io_executor& executor);

// Counts one connection put out to make room, by its client's address as
// `address` names it. As with those turned away, a second after the first
// of them one line says how many there were, and names the few addresses
// that were put out most ("put out N connections in the last second to
// make room, most of 198.51.100.7 (40), ..."), so that an operator sees
// who fills the board.
void log_put_out(const asio::any_io_executor& executor, const std::string& address);

}  // namespace quorvel::board
