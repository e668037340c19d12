// The free space that the board leaves on the file system of its SQLite
// database: below it, posts are refused rather than let fill the disk, where
// every other program on it, and the database's own journal, need room.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace quorvel::board {

// A floor in bytes, or none given: the default, a share of the disk.
using Floor = std::optional<std::uint64_t>;

// The default floor on a file system of `disk_bytes`: a twentieth of it, so
// that a small disk is not refused every post, and 1 GiB at most.
std::uint64_t default_floor(std::uint64_t disk_bytes);

// A floor as the log says it, in MiB: "512.0 MiB", or for the default "5%
// of the disk, at most 1024.0 MiB".
std::string describe(const Floor& floor);

class DiskFloor {
 public:
  // Watches the file system that holds `folder`; a `floor` of 0 never
  // refuses. Checks once now, and says in the log if posting starts stopped.
  DiskFloor(std::string folder, Floor floor);

  // Whether a post may be stored: the free space was at the floor or above
  // when last looked at, which is at most a second ago, and not before the
  // last batch of posts was stored. Any thread may call; one of them looks
  // again when the last look is a second old or posts were stored since,
  // and says in the log when posting stops or resumes.
  bool room();

  // Sets the floor from now on, and looks again at the next room(). Any
  // thread may call.
  void set_floor(Floor floor);

  // The folder it watches.
  const std::string& folder() const { return folder_; }
  // Whether posts are refused for want of room, as of the last look.
  bool stopped() const { return !room_.load(std::memory_order_relaxed); }

  // Says that posts were stored, which took some of the room: the next
  // room() looks again, so that the floor is passed by one batch of posts
  // at most, not by a second's worth.
  void stored() { stale_.store(true, std::memory_order_relaxed); }

 private:
  void look();

  std::string folder_;
  std::atomic<std::uint64_t> floor_;
  std::atomic<bool> share_;                    // the default: floor_ is not looked at
  std::atomic<bool> room_{true};               // as of the last look
  std::atomic<std::int64_t> next_look_ns_{0};  // steady clock; taken by the thread that looks
  std::atomic<bool> stale_{false};             // posts were stored since the last look
};

}  // namespace quorvel::board
