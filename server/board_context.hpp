// What every connection of one board is served with: its store, the
// connections' bookkeeping, the gates a post must pass and the metrics, made
// once when the board starts and passed by reference from the accepting loop
// to each answer. Nothing of it is program-wide, so that two boards in one
// process never see each other's.
#pragma once

#include <atomic>

#include "answers.hpp"
#include "connection.hpp"
#include "disk_floor.hpp"
#include "metrics.hpp"
#include "post_rate_limiter.hpp"
#include "store.hpp"

namespace quorvel::board {

// What a post must pass besides its own checks; null lets every post through.
struct PostGates {
  PostRateLimiter* per_address = nullptr;
  DiskFloor* disk = nullptr;
};

// A number of the board's own in this process, never given twice: what
// tells this board's home text, which each thread keeps, from that of any
// other board the process has served.
struct BoardNumber {
  BoardNumber() : value(next_board_.fetch_add(1, std::memory_order_relaxed)) {}
  const long long value;

 private:
  static inline std::atomic<long long> next_board_{0};
};

// It must outlive the reactors that serve the board's connections.
struct BoardContext {
  Store& store;
  Connections& connections;
  PostGates gates{};           // none: every post goes through
  Metrics* metrics = nullptr;  // none while no metrics are served
  BoardNumber number{};
};

}  // namespace quorvel::board
