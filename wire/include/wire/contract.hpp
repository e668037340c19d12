// What the client and the board agree on, written once: both sides build
// from these, so neither can drift from the other.
#pragma once

#include <cstddef>
#include <string_view>

namespace quorvel {

// The most bytes of one reply: the board writes no more, and the client
// reads no more and throws the rest away.
inline constexpr std::size_t reply_limit = 4096;

// The most bytes that the board takes in one request, and so in one post.
inline constexpr std::size_t request_limit = std::size_t{64} * 1024;

// What a request that writes a post begins with: post_<name>_<article>.
inline constexpr std::string_view post_prefix = "post_";

// How the board's home text says to write a post; the client shows its
// Post button in its place.
inline constexpr std::string_view typing_instruction = "type\n    post_<name>_<article>";

}  // namespace quorvel
