#include "log.hpp"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>

namespace quorvel::board {

namespace {

thread_local std::optional<asio::any_io_executor> flusher;  // set on threads that serve connections
thread_local bool flush_queued = false;                     // a flush is posted to flusher
std::atomic<long long> turned_away_unsaid{0};   // turned away since the last line that said so
std::atomic<bool> turned_away_line_due{false};  // a timer will write that line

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
  // The board's own news, unlike a connection's line, tells its state too:
  // systemctl status shows the latest, such as an indexing that goes on.
  constexpr std::string_view news = "quorvel-board: ";
  if (std::string_view(line, size).starts_with(news)) {
    sd_notifyf(0, "STATUS=%.*s", static_cast<int>(size - news.size()), line + news.size());
  }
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

void log_turned_away(const asio::any_io_executor& executor) {
  ++turned_away_unsaid;
  if (turned_away_line_due.exchange(true)) {
    return;
  }
  auto timer = std::make_shared<asio::steady_timer>(executor, std::chrono::seconds(1));
  timer->async_wait([timer](const std::error_code&) {
    // Cleared before the count is taken: one turned away in between arms
    // the next line, and is said in this one or the next.
    turned_away_line_due = false;
    if (const long long said = turned_away_unsaid.exchange(0); said > 0) {
      log_line("turned away %lld connections in the last second", said);
    }
  });
}

}  // namespace quorvel::board
