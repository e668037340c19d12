#include "log.hpp"

#include <algorithm>
#include <asio/post.hpp>
#include <cstdarg>
#include <cstdio>
#include <optional>

namespace quorvel::board {

namespace {

thread_local std::optional<asio::any_io_executor> flusher;  // set on threads that serve connections
thread_local bool flush_queued = false;                     // a flush is posted to flusher

}  // namespace

void flush_log_through(const asio::any_io_executor& executor) { flusher = executor; }

void log_line(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  // One locked write of the whole line, so that lines from several threads
  // never interleave.
  char line[1024];
  // clang-tidy 14 loses track of va_start here and reports the list unset.
  // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
  const int length = std::vsnprintf(line, sizeof line - 1, format, arguments);
  va_end(arguments);
  if (length < 0) {
    return;
  }
  const auto size = std::min(static_cast<std::size_t>(length), sizeof line - 2);
  line[size] = '\n';
  std::fwrite(line, 1, size + 1, stderr);
  if (!flusher) {
    std::fflush(stderr);
  } else if (!flush_queued) {
    flush_queued = true;
    asio::post(*flusher, [] {
      flush_queued = false;
      std::fflush(stderr);
    });
  }
}

}  // namespace quorvel::board
