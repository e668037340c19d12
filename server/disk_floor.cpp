#include "disk_floor.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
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

// In the unit that --min-free-space takes with M: 2^20 bytes.
double mebibytes(std::uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

constexpr std::uint64_t most_default = std::uint64_t{1} << 30;

}  // namespace

std::uint64_t default_floor(std::uint64_t disk_bytes) {
  return std::min(disk_bytes / 20, most_default);
}

std::string describe(const Floor& floor) {
  char said[80];
  if (floor) {
    std::snprintf(said, sizeof said, "%.1f MiB", mebibytes(*floor));
  } else {
    std::snprintf(said, sizeof said, "5%% of the disk, at most %.1f MiB", mebibytes(most_default));
  }
  return said;
}

DiskFloor::DiskFloor(std::string folder, Floor floor)
    : folder_(std::move(folder)), floor_(floor.value_or(0)), share_(!floor) {
  if (floored()) {
    look();
    next_look_ns_ = now_ns() + look_period_ns;
  }
}

bool DiskFloor::room() {
  if (!floored()) {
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

void DiskFloor::set_floor(Floor floor) {
  floor_.store(floor.value_or(0), std::memory_order_relaxed);
  share_.store(!floor, std::memory_order_relaxed);
  next_look_ns_.store(0, std::memory_order_relaxed);
  const std::lock_guard lock(looking_);
  held_back_ = 0;
  if (floor == 0 && !room_.exchange(true)) {
    log_line("quorvel-board: posting resumed: no floor of free space in %s any more",
             folder_.c_str());
  }
}

std::size_t DiskFloor::fitting(const std::vector<std::uint64_t>& bytes) {
  if (!floored()) {
    return bytes.size();
  }
  const std::lock_guard lock(looking_);
  const std::optional<Space> now = space();
  if (!now) {
    return bytes.size();
  }
  const auto [free, floor] = *now;
  std::size_t fit = 0;
  std::uint64_t taken = 0;
  while (fit < bytes.size() && free >= floor && free - floor - taken >= bytes[fit]) {
    taken += bytes[fit];
    ++fit;
  }
  if (fit < bytes.size()) {
    held_back_ = bytes[fit];
    if (room_.exchange(false)) {
      log_line(
          "quorvel-board: posting stopped: %.1f MiB free in %s, and %zu posts of %.1f MiB would "
          "leave less than the floor of %.1f MiB",
          mebibytes(free - taken), folder_.c_str(), bytes.size() - fit,
          mebibytes(std::accumulate(bytes.begin() + static_cast<std::ptrdiff_t>(fit), bytes.end(),
                                    std::uint64_t{0})),
          mebibytes(floor));
    }
  }
  return fit;
}

std::optional<DiskFloor::Space> DiskFloor::space() {
  struct statvfs space {};
  if (::statvfs(folder_.c_str(), &space) != 0) {
    // Unknown room is no reason to refuse: the commit itself says if it fails.
    log_line("quorvel-board: cannot tell the free space in %s: %s", folder_.c_str(),
             std::strerror(errno));
    return std::nullopt;
  }
  const auto block = static_cast<std::uint64_t>(space.f_frsize);
  return Space{static_cast<std::uint64_t>(space.f_bavail) * block,
               share_.load(std::memory_order_relaxed)
                   ? default_floor(static_cast<std::uint64_t>(space.f_blocks) * block)
                   : floor_.load(std::memory_order_relaxed)};
}

void DiskFloor::look() {
  const std::lock_guard lock(looking_);
  const std::optional<Space> now = space();
  if (!now) {
    return;
  }
  const auto [free, floor] = *now;
  const bool enough = free >= floor && free - floor >= held_back_;
  if (room_.exchange(enough) != enough) {
    log_line(enough ? "quorvel-board: posting resumed: %.1f MiB free in %s, the floor is %.1f MiB"
                    : "quorvel-board: posting stopped: %.1f MiB free in %s, under the floor of "
                      "%.1f MiB",
             mebibytes(free), folder_.c_str(), mebibytes(floor));
  }
  if (enough) {
    held_back_ = 0;
  }
}

}  // namespace quorvel::board
