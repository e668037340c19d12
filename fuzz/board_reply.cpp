// Every reply the board builds from what users wrote is valid UTF-8 of at
// most reply_limit bytes, however long or odd the posts are, no name in it starts
// a line of its own, and the index keeps its instruction.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "protocol.hpp"
#include "store.hpp"
#include "wire/utf8.hpp"

namespace {

void check(std::string_view reply) {
  if (reply.size() > quorvel::reply_limit || !quorvel::is_valid_utf8(reply)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::board;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The board only ever stores and searches valid UTF-8.
  if (!quorvel::is_valid_utf8(input)) {
    return 0;
  }
  // The input, split at NUL bytes: a search text, then names and articles.
  std::vector<std::string> pieces;
  std::size_t from = 0;
  for (std::size_t at = input.find('\0'); at != std::string_view::npos;
       at = input.find('\0', from)) {
    pieces.emplace_back(input.substr(from, at - from));
    from = at + 1;
  }
  pieces.emplace_back(input.substr(from));

  Searched searched;
  std::vector<Found>& found = searched.found;
  std::vector<std::string> names;
  for (std::size_t i = 1; i + 1 < pieces.size(); i += 2) {
    found.push_back({pieces[i], pieces[i + 1], i % 4 == 1});
    names.push_back(pieces[i]);
  }
  searched.more_beyond = size % 2 == 1;
  check(search_text(pieces[0], searched));
  const std::string home = home_text(static_cast<long long>(size), names);
  check(home);
  // However long the names, the home text ends with its instruction and
  // shows each name within its width.
  if (!home.ends_with("To write, " + std::string(quorvel::typing_instruction) + "\n")) {
    std::abort();
  }
  std::size_t longest = 0;
  for (std::size_t from = 0; from < home.size();) {
    const std::size_t end = home.find('\n', from);
    longest = std::max(longest, characters(std::string_view(home).substr(from, end - from)));
    from = end + 1;
  }
  if (longest > 2 + name_width) {
    std::abort();
  }
  // A name never adds a line of its own: only the lines of the home text's
  // frame and one for each name shown, which is every name of as many as
  // the index ever shows.
  const auto lines = static_cast<std::size_t>(std::count(home.begin(), home.end(), '\n'));
  const std::size_t shown = lines > 7 ? lines - 8 : 0;
  if ((lines != 7 && lines < 9) || shown > names.size() ||
      (names.size() <= newest_shown && shown != names.size())) {
    std::abort();
  }
  for (const std::size_t limit : {std::size_t{0}, size / 2, quorvel::reply_limit}) {
    const std::string_view cut = quorvel::cut_at_character(input, limit);
    if (cut.size() > limit || input.substr(0, cut.size()) != cut || !quorvel::is_valid_utf8(cut)) {
      std::abort();
    }
    // Cut no more than the one character that the limit splits.
    if (cut.size() < std::min(limit, input.size()) && limit - cut.size() >= 4) {
      std::abort();
    }
  }
  return 0;
}
