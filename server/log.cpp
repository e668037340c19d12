#include "log.hpp"

#include <poll.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvel::board {

namespace {

using steady = std::chrono::steady_clock;

// The longest entry; longer ones are cut.
constexpr std::size_t longest_line = 1024;
// Past this many bytes that the writer has not taken yet, a thread's lines
// are dropped and counted, rather than held without end while standard
// error does not take them.
constexpr std::size_t most_pending = std::size_t{4} << 20;

// How long the writer pauses after each write of the lines it took.
constexpr auto batch_pause = std::chrono::milliseconds(1);

// One thread's lines that the writer has not taken yet.
struct Pending {
  std::mutex mutex;
  std::string lines;      // whole lines, each with its line end
  long long dropped = 0;  // lines not kept since the writer last took them
};

// Writes all of `text` to standard error, waiting while it is full; gives
// up on any other failure, since a log that cannot be written has nowhere
// to say so.
void write_all(std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written > 0) {
      text.remove_prefix(static_cast<std::size_t>(written));
    } else if (written < 0 && errno == EAGAIN) {
      pollfd writable{STDERR_FILENO, POLLOUT, 0};
      ::poll(&writable, 1, 100);
    } else if (written == 0 || errno != EINTR) {
      return;
    }
  }
}

// The one thread that writes the log. Woken when a thread has added lines
// and it was not already due to run, it takes every thread's lines at once:
// under load, one write carries many lines, and on an idle board a line
// goes out at once.
class Writer {
 public:
  Writer() : thread_([this] { write_until_stopped(); }) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  // At the program's end, once every other thread has stopped: what they
  // logged last is written first.
  ~Writer() {
    stopping_ = true;
    due_ = true;
    due_.notify_one();
    thread_.join();
  }

  // Appends one whole line to the calling thread's lines, and wakes the
  // writer unless it is due to run already.
  void add(std::string_view line) {
    Pending& pending = mine();
    {
      const std::lock_guard lock(pending.mutex);
      if (pending.lines.size() + line.size() > most_pending) {
        ++pending.dropped;
      } else {
        pending.lines.append(line);
      }
    }
    if (!due_.load(std::memory_order_relaxed) && !due_.exchange(true)) {
      due_.notify_one();
    }
  }

 private:
  Pending& mine() {
    thread_local std::shared_ptr<Pending> own;
    if (!own) {
      own = std::make_shared<Pending>();
      const std::lock_guard lock(threads_mutex_);
      threads_.push_back(own);
    }
    return *own;
  }

  void write_until_stopped() {
    std::string batch;
    for (;;) {
      due_.wait(false);
      // Cleared before the lines are taken: a line added after its thread's
      // were taken wakes the writer again.
      due_ = false;
      const bool last = stopping_;
      batch.clear();
      long long dropped = 0;
      {
        const std::lock_guard lock(threads_mutex_);
        for (const auto& pending : threads_) {
          const std::lock_guard taking(pending->mutex);
          batch.append(pending->lines);
          pending->lines.clear();
          dropped += std::exchange(pending->dropped, 0);
        }
        // The lines of threads that have ended have all been taken now.
        std::erase_if(threads_, [](const auto& pending) { return pending.use_count() == 1; });
      }
      if (dropped > 0) {
        batch += "quorvel-board: " + std::to_string(dropped) +
                 " log lines dropped: standard error did not take them as fast as they came\n";
      }
      write_all(batch);
      if (last) {
        return;
      }
      // Under load, lines come faster than a wake each can take them: a
      // moment's pause gathers them into fewer writes, and spares the
      // threads that add them a wake of the writer each.
      std::this_thread::sleep_for(batch_pause);
    }
  }

  std::mutex threads_mutex_;
  std::vector<std::shared_ptr<Pending>> threads_;  // guarded by threads_mutex_
  std::atomic<bool> due_{false};                   // lines wait to be taken
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

Writer& writer() {
  static Writer one;
  return one;
}

// The entry of `format` as one line, with its line end.
std::string entry(const char* format, va_list arguments) {
  char text[longest_line];
  // Each caller starts the list with va_start; clang-tidy 14 loses track of
  // it on the way here, as it does in the callers.
  // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
  const int length = std::vsnprintf(text, sizeof text, format, arguments);
  std::string line;
  if (length < 0) {
    return line;
  }
  const std::string_view formatted(text,
                                   std::min(static_cast<std::size_t>(length), sizeof text - 1));
  line.reserve(formatted.size() + 1);
  for (std::size_t i = 0; i < formatted.size(); ++i) {
    if (formatted[i] != '\n' && formatted[i] != '\r') {
      line.push_back(formatted[i]);
      continue;
    }
    while (i + 1 < formatted.size() && (formatted[i + 1] == '\n' || formatted[i + 1] == '\r' ||
                                        formatted[i + 1] == ' ' || formatted[i + 1] == '\t')) {
      ++i;
    }
    line.push_back(' ');
  }
  while (!line.empty() && line.back() == ' ') {
    line.pop_back();
  }
  line.push_back('\n');
  return line;
}

// Calls `say` through a timer on `executor` a second after the first call
// since it last did, so that what goes without a line each is said once a
// second at most: `due` is set while a timer will say it.
void say_within_a_second(const asio::any_io_executor& executor, std::atomic<bool>& due,
                         std::function<void()> say) {
  if (due.load(std::memory_order_relaxed) || due.exchange(true)) {
    return;
  }
  auto timer = std::make_shared<asio::steady_timer>(executor, std::chrono::seconds(1));
  timer->async_wait([timer, &due, say = std::move(say)](const std::error_code&) {
    // Cleared before the count is taken: one more in between arms the next
    // line, and is said in this one or the next.
    due = false;
    say();
  });
}

// Requests without a line of their own since the last line that counted
// them, in shards, so that threads that all count at once do not take turns
// on one cache line.
struct alignas(64) Shard {
  std::atomic<long long> count{0};
};

// How many lines the log has given, and what it has left to say, for the
// whole process: its standard error is one, so every board in the process
// shares its rate of lines.
struct ProcessLogRates {
  std::array<Shard, 16> requests_unsaid;
  std::atomic<long long> turned_away_unsaid{0};  // turned away since the last line that said so
  std::atomic<long long> request_second{0};  // the second whose requests are counted, on `steady`
  // The connections put out since the last line that named them, by address.
  std::mutex put_out_mutex;
  std::unordered_map<std::string, long long> put_out_unsaid;  // guarded by put_out_mutex
  std::atomic<int> request_lines{0};                          // a second, at most
  std::atomic<int> request_lines_in_second{0};
  // Each is set while a timer will write its line.
  std::atomic<bool> turned_away_line_due{false};
  std::atomic<bool> requests_line_due{false};
  std::atomic<bool> put_out_line_due{false};
};
ProcessLogRates rates;

// How many addresses the line of those put out names at most.
constexpr std::size_t put_out_named = 3;

// Whether this request is within the second's requests that get a line.
bool gets_a_line() {
  const int most = rates.request_lines.load(std::memory_order_relaxed);
  const long long now =
      std::chrono::duration_cast<std::chrono::seconds>(steady::now().time_since_epoch()).count();
  long long counted = rates.request_second.load(std::memory_order_relaxed);
  if (counted != now && rates.request_second.compare_exchange_strong(counted, now)) {
    rates.request_lines_in_second.store(0, std::memory_order_relaxed);
  }
  // Read first: past the number, the count is only read, and its cache
  // line stays where every thread can read it.
  return rates.request_lines_in_second.load(std::memory_order_relaxed) < most &&
         rates.request_lines_in_second.fetch_add(1, std::memory_order_relaxed) < most;
}

}  // namespace

void log_line(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  // clang-tidy 14 loses track of va_start here and reports the list unset.
  // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
  const std::string line = entry(format, arguments);
  va_end(arguments);
  if (line.empty()) {
    return;
  }
  writer().add(line);
  // The board's own news, unlike a connection's line, tells its state too:
  // systemctl status shows the latest, such as an indexing that goes on.
  constexpr std::string_view news = "quorvel-board: ";
  if (line.starts_with(news)) {
    sd_notifyf(0, "STATUS=%.*s", static_cast<int>(line.size() - news.size() - 1),
               line.data() + news.size());
  }
}

void show_request_lines(int per_second) { rates.request_lines = per_second; }

void log_request(const asio::any_io_executor& executor, const char* format, ...) {
  if (!gets_a_line()) {
    thread_local const std::size_t shard =
        std::hash<std::thread::id>{}(std::this_thread::get_id()) % rates.requests_unsaid.size();
    rates.requests_unsaid[shard].count.fetch_add(1, std::memory_order_relaxed);
    say_within_a_second(executor, rates.requests_line_due, [] {
      long long said = 0;
      for (Shard& unsaid : rates.requests_unsaid) {
        said += unsaid.count.exchange(0);
      }
      if (said > 0) {
        log_line(
            "quorvel-board: %lld requests in the last second past the %d a second that get "
            "a line each",
            said, rates.request_lines.load());
      }
    });
    return;
  }
  va_list arguments;
  va_start(arguments, format);
  // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
  const std::string line = entry(format, arguments);
  va_end(arguments);
  if (!line.empty()) {
    writer().add(line);
  }
}

void log_turned_away(const asio::any_io_executor& executor) {
  ++rates.turned_away_unsaid;
  say_within_a_second(executor, rates.turned_away_line_due, [] {
    if (const long long said = rates.turned_away_unsaid.exchange(0); said > 0) {
      log_line("turned away %lld connections in the last second", said);
    }
  });
}

void log_put_out(const asio::any_io_executor& executor, const std::string& address) {
  {
    const std::lock_guard lock(rates.put_out_mutex);
    ++rates.put_out_unsaid[address];
  }
  say_within_a_second(executor, rates.put_out_line_due, [] {
    std::vector<std::pair<long long, std::string>> by_count;
    {
      const std::lock_guard lock(rates.put_out_mutex);
      for (auto& [address, count] : rates.put_out_unsaid) {
        by_count.emplace_back(count, address);
      }
      rates.put_out_unsaid.clear();
    }
    if (by_count.empty()) {
      return;
    }
    long long all = 0;
    for (const auto& [count, address] : by_count) {
      all += count;
    }
    const std::size_t named = std::min(by_count.size(), put_out_named);
    std::partial_sort(by_count.begin(), by_count.begin() + static_cast<std::ptrdiff_t>(named),
                      by_count.end(), [](const auto& a, const auto& b) {
                        return a.first != b.first ? a.first > b.first : a.second < b.second;
                      });
    std::string most;
    for (std::size_t i = 0; i < named; ++i) {
      most += (i == 0 ? "" : ", ") + by_count[i].second + " (" + std::to_string(by_count[i].first) +
              ")";
    }
    log_line("put out %lld connections in the last second to make room, most of %s", all,
             most.c_str());
  });
}

}  // namespace quorvel::board
