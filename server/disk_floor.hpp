// The free space that the board leaves on the file system of its SQLite
// database: below it, posts are refused rather than let fill the disk, where
// every other program on it, and the database's own journal, need room.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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
  // last batch of posts was stored, and above it by what the last post
  // refused for room needs. Any thread may call; one of them looks again
  // when the last look is a second old or posts were stored since, and
  // says in the log when posting stops or resumes.
  bool room();

  // Sets the floor from now on, and looks again at the next room(). Any
  // thread may call.
  void set_floor(Floor floor);

  // The folder it watches.
  const std::string& folder() const { return folder_; }
  // Whether posts are refused for want of room, as of the last look.
  bool stopped() const { return !room_.load(std::memory_order_relaxed); }

  // Says that posts were stored, which took some of the room: the next
  // room() looks again, rather than a second later.
  void stored() { stale_.store(true, std::memory_order_relaxed); }

  // How many of a batch's posts, which take `bytes` each in turn, fit above
  // the floor as the disk is now: the writer stores those and refuses the
  // rest, so that no batch takes the disk under the floor. When not all
  // fit, posting stops until the first that did not would. The writer
  // calls it before each batch.
  std::size_t fitting(const std::vector<std::uint64_t>& bytes);

 private:
  // The free space now and the floor in force, the default's share of the
  // disk's size among them, or nothing when they cannot be told.
  struct Space {
    std::uint64_t free;
    std::uint64_t floor;
  };
  std::optional<Space> space();
  // Whether a floor is set, the default one among them.
  bool floored() const {
    return share_.load(std::memory_order_relaxed) || floor_.load(std::memory_order_relaxed) > 0;
  }
  void look();

  std::string folder_;
  std::atomic<std::uint64_t> floor_;
  std::atomic<bool> share_;                    // the default: floor_ is not looked at
  std::atomic<bool> room_{true};               // as of the last look
  std::atomic<std::int64_t> next_look_ns_{0};  // steady clock; taken by the thread that looks
  std::atomic<bool> stale_{false};             // posts were stored since the last look
  std::mutex looking_;                         // one look or batch's check at a time
  std::uint64_t held_back_ = 0;  // what a refused post needs above the floor; under looking_
};

}  // namespace quorvel::board
