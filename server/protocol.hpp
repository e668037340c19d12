// What the board server makes of a request and how it shapes a reply. Pure
// functions, so the rules can be tested and fuzzed without a socket.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "wire/contract.hpp"

namespace quorvel::board {

// How many characters of a name the index and searches show: a name of any
// length leaves room for the rest of the reply.
inline constexpr std::size_t name_width = 80;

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

struct Found {
  std::string name;
  std::string article;
  bool exact;
};

// What a search found, once it was done.
struct Searched {
  std::vector<Found> found;  // exact names first, then mentions, newest first
  bool newest_only = false;  // mentions were looked for in the newest posts only
  bool more_beyond = false;  // more posts matched than the search looked up
};

// How many combining marks one character keeps in a reply: as many as a
// letter carries in the scripts that stack them, far fewer than it takes to
// cover the lines around.
inline constexpr std::size_t most_combining_marks = 4;

// `text` with every line break and control character replaced by a visible
// mark (U+2400 and on), so that a name or an article stays on the line it
// is shown on: a name holding a line feed cannot write a line of its own
// into a reply. The bidirectional embeddings, overrides and isolates
// (U+202A to U+202E, U+2066 to U+2069), and every other format or
// zero-width character, such as U+200B and U+FEFF, become U+2426, so that
// none reorders the text after it or hides in a name; the joiners and the
// directional marks, which scripts need, stay as they are. A character keeps
// most_combining_marks of the marks on it, and loses the rest. `text` is
// assumed to be valid UTF-8.
std::string on_one_line(std::string_view text);

// Whether the UTF-8 `text` holds a character that draws something: a name
// without one, such as a space, U+3000 or a lone variation selector, would
// be listed as a blank entry.
bool shows_something(std::string_view text);

// `name` as every reply shows it: on one line, and within name_width
// characters, of which the last is an ellipsis when the name is longer.
std::string shown_name(std::string_view name);

// Always holds the count and the typing instruction, and as many of
// `newest_names` as the reply has room for: a dozen at least, whatever
// they hold.
std::string home_text(long long post_count, const std::vector<std::string>& newest_names);
// Shows each post of `searched` whole, in order, while the reply has room,
// and then says how many more matched; a first post that alone passes a
// reply shows its beginning, with an ellipsis.
std::string search_text(std::string_view text, const Searched& searched);

}  // namespace quorvel::board
