// What the board server makes of a request and how it shapes a reply. Pure
// functions, so the rules can be tested and fuzzed without a socket.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::board {

inline constexpr std::string_view post_prefix = "post_";
inline constexpr std::size_t reply_limit = 4096;
inline constexpr std::size_t post_limit = std::size_t{64} * 1024;

enum class RequestKind { index, post, search };

RequestKind classify(std::string_view request);
const char* kind_name(RequestKind kind);

// A post request split at the first "_" after "post_": the name before it,
// the article (underscores and all) after it. With no such "_" the whole rest
// is the name and the article is empty.
struct Post {
  std::string name;
  std::string article;
};
Post split_post(std::string_view request);

// The longest prefix of `text` of at most `limit` bytes that ends on a
// character boundary. `text` is assumed to be valid UTF-8.
std::string_view cut_at_character(std::string_view text, std::size_t limit = reply_limit);

struct Found {
  std::string name;
  std::string article;
  bool exact;
};

std::string home_text(long long post_count, const std::vector<std::string>& newest_names);
std::string search_text(std::string_view text, const std::vector<Found>& found);

}  // namespace quorvel::board
