// What the board answers to each kind of request.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <string>
#include <string_view>

#include "disk_floor.hpp"
#include "post_limit.hpp"
#include "protocol.hpp"
#include "store.hpp"

namespace quorvel::board {

struct Answer {
  std::string reply;
  std::string outcome = "ok";  // for the log: ok, refused: why, failed: why
};

// What a post must pass besides its own checks. Set once, before the board
// serves; null lets every post through.
struct PostGates {
  PostLimit* per_address = nullptr;
  DiskFloor* disk = nullptr;
};
void set_post_gates(const PostGates& gates);

// `oversize` says that the request held more than post_limit bytes, of which
// `request` is the first post_limit; `from` is the client's address. A
// search is given up at `bound`.
asio::awaitable<Answer> answer(Store& store, RequestKind kind, std::string_view request,
                               bool oversize, const asio::ip::address& from, SearchBound bound);

}  // namespace quorvel::board
