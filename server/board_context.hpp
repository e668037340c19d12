// What every connection of one board is served with: its store, the
// connections' bookkeeping, the gates a post must pass and the metrics, made
// once when the board starts and passed by reference from the accepting loop
// to each answer. Nothing of it is program-wide, so that two boards in one
// process never see each other's.
#pragma once

#include <memory>
#include <mutex>

#include "answers.hpp"
#include "connection.hpp"
#include "disk_floor.hpp"
#include "metrics.hpp"
#include "post_limit.hpp"
#include "store.hpp"

namespace quorvel::board {

// What a post must pass besides its own checks; null lets every post through.
struct PostGates {
  PostLimit* per_address = nullptr;
  DiskFloor* disk = nullptr;
};

// The home text as last made, and the store's version it was made at: it
// changes only with a commit. Shared by the board's threads, each of which
// copies the pointer under the lock and reads the text after it: the lock
// is held longer only once a commit, by the thread that makes it again.
struct HomeCache {
  std::mutex mutex;  // guards the two below
  long long made_at = -1;
  std::shared_ptr<const Answer> made;
};

// It must outlive the reactors that serve the board's connections.
struct BoardContext {
  Store& store;
  Connections& connections;
  PostGates gates{};           // none: every post goes through
  Metrics* metrics = nullptr;  // none while no metrics are served
  HomeCache home{};
};

}  // namespace quorvel::board
