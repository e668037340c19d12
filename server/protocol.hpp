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

// How many characters the UTF-8 `text` holds.
std::size_t characters(std::string_view text);

// The longest prefix of `text` of at most `limit` bytes that ends on a
// character boundary. `text` is assumed to be valid UTF-8.
std::string_view cut_at_character(std::string_view text, std::size_t limit = reply_limit);

struct Found {
  std::string name;
  std::string article;
  bool exact;
};

// `text` with every line break and control character replaced by a visible
// mark (U+2400 and on), so that a name or an article stays on the line it
// is shown on: a name holding a line feed cannot write a line of its own
// into a reply. `text` is assumed to be valid UTF-8.
std::string on_one_line(std::string_view text);

std::string home_text(long long post_count, const std::vector<std::string>& newest_names);
// `newest_only` says that the text was too short for the index, so that only
// the newest posts were looked through.
std::string search_text(std::string_view text, const std::vector<Found>& found,
                        bool newest_only = false);

}  // namespace quorvel::board
