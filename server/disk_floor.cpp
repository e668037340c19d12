#include "disk_floor.hpp"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <numeric>

#include "log.hpp"

namespace quorvel::board {

namespace {

constexpr std::int64_t look_period_ns = 1'000'000'000;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double megabytes(std::uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }

}  // namespace

DiskFloor::DiskFloor(std::string folder, std::uint64_t floor)
    : folder_(std::move(folder)), floor_(floor) {
  if (floor_.load(std::memory_order_relaxed) > 0) {
    look();
    next_look_ns_ = now_ns() + look_period_ns;
  }
}

bool DiskFloor::room() {
  if (floor_.load(std::memory_order_relaxed) == 0) {
    return true;
  }
  const std::int64_t now = now_ns();
  std::int64_t due = next_look_ns_.load(std::memory_order_relaxed);
  if ((stale_.load(std::memory_order_relaxed) && stale_.exchange(false)) ||
      (now >= due && next_look_ns_.compare_exchange_strong(due, now + look_period_ns))) {
    look();
  }
  return room_.load(std::memory_order_relaxed);
}

void DiskFloor::set_floor(std::uint64_t floor) {
  floor_.store(floor, std::memory_order_relaxed);
  next_look_ns_.store(0, std::memory_order_relaxed);
  const std::lock_guard lock(looking_);
  held_back_ = 0;
  if (floor == 0 && !room_.exchange(true)) {
    log_line("quorvel-board: posting resumed: no floor of free space in %s any more",
             folder_.c_str());
  }
}

std::size_t DiskFloor::fitting(const std::vector<std::uint64_t>& bytes) {
  const std::uint64_t floor = floor_.load(std::memory_order_relaxed);
  if (floor == 0) {
    return bytes.size();
  }
  const std::lock_guard lock(looking_);
  const std::optional<std::uint64_t> free = available();
  if (!free) {
    return bytes.size();
  }
  std::size_t fit = 0;
  std::uint64_t taken = 0;
  while (fit < bytes.size() && *free >= floor && *free - floor - taken >= bytes[fit]) {
    taken += bytes[fit];
    ++fit;
  }
  if (fit < bytes.size()) {
    held_back_ = bytes[fit];
    if (room_.exchange(false)) {
      log_line(
          "quorvel-board: posting stopped: %.1f MB free in %s, and %zu posts of %.1f MB would "
          "leave less than the floor of %.1f MB",
          megabytes(*free - taken), folder_.c_str(), bytes.size() - fit,
          megabytes(std::accumulate(bytes.begin() + static_cast<std::ptrdiff_t>(fit), bytes.end(),
                                    std::uint64_t{0})),
          megabytes(floor));
    }
  }
  return fit;
}

std::optional<std::uint64_t> DiskFloor::available() {
  struct statvfs space {};
  if (::statvfs(folder_.c_str(), &space) != 0) {
    // Unknown room is no reason to refuse: the commit itself says if it fails.
    log_line("quorvel-board: cannot tell the free space in %s: %s", folder_.c_str(),
             std::strerror(errno));
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(space.f_bavail) * static_cast<std::uint64_t>(space.f_frsize);
}

void DiskFloor::look() {
  const std::lock_guard lock(looking_);
  const std::optional<std::uint64_t> free = available();
  if (!free) {
    return;
  }
  const std::uint64_t floor = floor_.load(std::memory_order_relaxed);
  const bool enough = *free >= floor && *free - floor >= held_back_;
  if (room_.exchange(enough) != enough) {
    log_line(enough ? "quorvel-board: posting resumed: %.1f MB free in %s, the floor is %.1f MB"
                    : "quorvel-board: posting stopped: %.1f MB free in %s, under the floor of "
                      "%.1f MB",
             megabytes(*free), folder_.c_str(), megabytes(floor));
  }
  if (enough) {
    held_back_ = 0;
  }
}

}  // namespace quorvel::board
