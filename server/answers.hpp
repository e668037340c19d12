// What the board answers to each kind of request.
#pragma once

#include <asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "protocol.hpp"
#include "store.hpp"

namespace quorvel::board {

struct Answer {
  std::string reply;
  std::string outcome = "ok";  // for the log: ok, refused: why, failed: why
};

// `oversize` says that the request held more than post_limit bytes, of which
// `request` is the first post_limit. A search is given up at `bound`.
asio::awaitable<Answer> answer(Store& store, RequestKind kind, std::string_view request,
                               bool oversize, SearchBound bound);

}  // namespace quorvel::board
