// Search in the SQLite store: how a text is looked up in the trigram index,
// the case folding that compares it with the posts as the index does, and
// the reader that one reader thread searches with.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store.hpp"

namespace quorvel::board::sqlite {

// A text longer than this many characters that its rarest trigrams (see
// the reader) cannot look up is looked up in the index by a piece of this
// many, and the posts found are then checked for the whole text: FTS5
// follows every trigram of a phrase through every post that has them all,
// so a phrase's cost grows with its length.
inline constexpr std::size_t piece_characters = 32;
// How common each trigram is among the newest posts is read from the newest
// posts that hold it, this many at most.
inline constexpr int trigram_sample = 50;
// How many of a text's different trigrams are weighed at first: each costs
// a query, and a long text has hundreds. The others are weighed only when
// these leave more posts to check than there are others, or too many, for
// which the phrase, whose cost grows with the board, would be asked for: a
// rare word after many common ones decides.
inline constexpr std::size_t trigrams_weighed_first = 32;

// How the posts that mention a text, besides those of its name, are found.
enum class Lookup {
  // By its rarest trigrams, each post found then checked for the whole
  // text: a text of several words, or a long one, whose phrase would make
  // FTS5 read the positions of each of its trigrams in every post that
  // holds them all, and the common ones, such as a letter, a space and a
  // letter, are in a fifth of the posts. When those trigrams leave too many
  // posts to check, by its phrase after all.
  rarest_trigrams,
  // By its phrase, or by that of its piece_to_look_up when it is longer: a
  // single word, which costs less than weighing its trigrams.
  phrase,
  // Among the newest posts only: a text of fewer than three characters has
  // no trigram to look up.
  newest_posts,
};
Lookup lookup_for(std::string_view text);

// `text` as one FTS5 phrase, so that no word of it is read as an operator:
// inside double quotes only a doubled quote means anything.
std::string as_phrase(std::string_view text);

// The piece of a long `text` that the index is asked for: of its runs of
// piece_characters characters, the one with the most different trigrams,
// which the fewest posts are likely to hold all of. A text of repeated
// words has as few in every piece; then the first piece is as good as any.
std::string_view piece_to_look_up(std::string_view text);

// The different trigrams of `folded`, three characters each, in the order
// they first come: those whose share of the posts may be weighed.
std::vector<std::string_view> trigrams_to_weigh(std::string_view folded);

// A trigram's share of the posts, from the ids of the newest posts that
// hold it, newest first, trigram_sample at most, on a board whose newest
// post is `newest`: of the posts since the oldest of those, or of all when
// fewer hold it.
double trigram_share(const std::vector<long long>& holding, long long newest);

// The trigrams that a text is looked up by, and how many posts are
// expected to hold them all.
struct TrigramChoice {
  std::vector<std::string> trigrams;
  double expected_posts = 0;
  // Too many to check one by one: the text's phrase is asked for instead.
  bool too_many = false;
};

// Of `shares`, each a trigram's share of the posts and the trigram, the
// rarest, added rarest first until the posts expected to hold them all on
// a board of `posts` posts are few, or there are four: each costs a reading
// of the posts that hold it.
TrigramChoice rarest_of(std::vector<std::pair<double, std::string>> shares, long long posts);

// The choice for `folded`, from the first `most_weighed` of its trigrams,
// on a board whose newest post is number `newest`; none when a trigram of
// it is in no post, so that no post holds it. `weigh` gives the newest
// posts that hold a trigram, trigram_sample at most. The weighing stops
// at a trigram that fewer hold, all of them known, which leaves as few to
// check as any rarer one would save weighings for.
Outcome<std::optional<TrigramChoice>> choose_trigrams(
    std::string_view folded, long long newest, std::size_t most_weighed,
    const std::function<Outcome<std::vector<long long>>(std::string_view)>& weigh);

// Case folding as the trigram index does it, so that a text that the index
// cannot look up (one of fewer than three characters, or the whole of a
// long text, of which the index is asked for a piece) is compared with the
// posts as the index would compare it. Learnt from the index's own
// tokenizer, once: it folds each character on its own, and none beyond the
// first two planes, where no script has case.
class Folding {
 public:
  // Throws when the SQLite of `db` has no FTS5 trigram tokenizer.
  explicit Folding(sqlite3* db);

  // Appends `text` folded to `out`. Bytes that are not UTF-8, which another
  // program may have stored, stand for themselves.
  void fold(std::string_view text, std::string& out) const;
  std::string folded(std::string_view text) const;

 private:
  char32_t of(char32_t c) const;

  std::vector<char32_t> below_;                       // the folding of each, by its code
  std::vector<std::pair<char32_t, char32_t>> above_;  // the others that fold, in order
};

// A search on a connection of its own to the database at `path`, for one
// reader thread. While a search runs, every query and every wait for a lock
// gives up once the search's bound says so. `folding` outlives it.
std::function<Outcome<Searched>(const SearchJob&)> reader_on(const std::string& path,
                                                             const Folding& folding);

}  // namespace quorvel::board::sqlite
