// How the SQLite store looks a text up, in process: which way it asks its
// index, the phrase and the piece that it asks for, the trigrams that it
// weighs, and the case folding that it checks the posts with, against a
// real FTS5 trigram index in memory.
#include "sqlite_search.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol.hpp"
#include "wire/utf8.hpp"

namespace quorvel::board::sqlite {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// An in-memory database with a trigram index as the store makes it, whose
// rows are `texts`, numbered from 1 in order.
class Index {
 public:
  explicit Index(const std::vector<std::string>& texts) {
    EXPECT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    exec("CREATE VIRTUAL TABLE t USING fts5(text, tokenize='trigram case_sensitive 0')");
    for (const std::string& text : texts) {
      sqlite3_stmt* insert = nullptr;
      sqlite3_prepare_v2(db_, "INSERT INTO t(text) VALUES (?1)", -1, &insert, nullptr);
      sqlite3_bind_text(insert, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
      EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE) << sqlite3_errmsg(db_);
      sqlite3_finalize(insert);
    }
  }
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;
  ~Index() { sqlite3_close(db_); }

  sqlite3* db() const { return db_; }

  // The rows that `query` finds, in order; a query that FTS5 refuses
  // fails the test.
  std::vector<long long> found(const std::string& query) const {
    std::vector<long long> rows;
    sqlite3_stmt* match = nullptr;
    sqlite3_prepare_v2(db_, "SELECT rowid FROM t WHERE t MATCH ?1 ORDER BY rowid", -1, &match,
                       nullptr);
    sqlite3_bind_text(match, 1, query.data(), static_cast<int>(query.size()), SQLITE_TRANSIENT);
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(match)) == SQLITE_ROW) {
      rows.push_back(sqlite3_column_int64(match, 0));
    }
    EXPECT_EQ(step, SQLITE_DONE) << query << ": " << sqlite3_errmsg(db_);
    sqlite3_finalize(match);
    return rows;
  }

 private:
  void exec(const char* sql) {
    EXPECT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
  }

  sqlite3* db_ = nullptr;
};

// Characters, not bytes, decide: a text of two accented letters has four
// bytes and no trigram, and one of 32 has 64 bytes and is one word.
TEST(SqliteSearch, TheWayATextIsLookedUpFollowsItsCharactersAndSpaces) {
  const std::string ee = "\xC3\xA9\xC3\xA9";  // "éé"
  std::string accented32;
  for (int i = 0; i < 32; ++i) {
    accented32 += "\xC3\xA9";
  }
  const struct {
    std::string text;
    Lookup lookup;
  } cases[] = {
      {"", Lookup::newest_posts},
      {"ab", Lookup::newest_posts},
      {ee, Lookup::newest_posts},
      {"abc", Lookup::phrase},
      {"a b", Lookup::rarest_trigrams},
      {"two words", Lookup::rarest_trigrams},
      {"tab\there", Lookup::rarest_trigrams},
      {"line\nbreak", Lookup::rarest_trigrams},
      {"return\rhere", Lookup::rarest_trigrams},
      {std::string(32, 'x'), Lookup::phrase},
      {accented32, Lookup::phrase},
      {std::string(33, 'x'), Lookup::rarest_trigrams},
      {accented32 + "\xC3\xA9", Lookup::rarest_trigrams},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lookup_for(c.text), c.lookup) << c.text;
  }
}

// Each text, as a phrase, finds exactly the rows that hold it, however
// much of FTS5's query language it looks like.
TEST(SqliteSearch, APhraseFindsItsTextAndNeverReadsItAsAQuery) {
  const std::vector<std::string> texts = {
      "say \"hi\" there", "cats AND dogs", "cats OR dogs", "NEAR(cats dogs)",
      "pre* fix",         "col: value",    "a \"\" b",     "(open",
  };
  const Index index(texts);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_THAT(index.found(as_phrase(texts[i])), ElementsAreArray({static_cast<long long>(i) + 1}))
        << as_phrase(texts[i]);
  }
  EXPECT_EQ(as_phrase("a\"b"), "\"a\"\"b\"");
  EXPECT_THAT(index.found(as_phrase("cats")), ElementsAreArray({2, 3, 4}));
}

// The piece is whole characters of the text, as many as piece_characters,
// where its trigrams differ most: a piece cut inside a character, or
// longer or shorter, would find posts that do not hold the text or miss
// those that do.
TEST(SqliteSearch, ThePieceOfALongTextIsItsMostVariedRunOfWholeCharacters) {
  std::string accented40;
  for (int i = 0; i < 40; ++i) {
    accented40 += "\xC3\xA9";
  }
  const std::string varied = "0123456789abcdefghijklmnopqrstuvwxyz";
  const std::string repeated = "ab ab ab ab ab ab ab ab ab ab ab ab ab ab";
  const struct {
    std::string text;
    std::string piece;
  } cases[] = {
      {"short enough to ask whole", "short enough to ask whole"},
      {std::string(32, 'x'), std::string(32, 'x')},
      {accented40, accented40.substr(0, 64)},
      // The first run of 30 different trigrams begins three characters
      // before the varied part: "aaa", "aa0" and "a01" are each once there.
      {std::string(40, 'a') + varied, std::string(3, 'a') + varied.substr(0, 29)},
      {varied + std::string(40, 'a'), varied.substr(0, 32)},
      {repeated, repeated.substr(0, 32)},
  };
  for (const auto& c : cases) {
    const std::string_view piece = piece_to_look_up(c.text);
    EXPECT_EQ(piece, c.piece) << c.text;
    EXPECT_THAT(c.text, HasSubstr(std::string(piece)));
  }
}

// Each trigram is three whole characters, once: one cut inside a character
// is in no post, and would make the store answer that none holds the text.
TEST(SqliteSearch, TheTrigramsWeighedAreThreeWholeCharactersEachOnce) {
  std::string many;  // 40 different trigrams
  for (char c = 'A'; c < 'A' + 42; ++c) {
    many += c;
  }
  std::vector<std::string> first32;
  for (std::size_t i = 0; i < trigrams_weighed; ++i) {
    first32.push_back(many.substr(i, 3));
  }
  const struct {
    std::string folded;
    std::vector<std::string> trigrams;
  } cases[] = {
      {"ab", {}},
      {"abc", {"abc"}},
      {"abcd", {"abc", "bcd"}},
      {"aaaaaa", {"aaa"}},
      {"abab ab", {"aba", "bab", "ab ", "b a", " ab"}},
      {"\xC3\xA9t\xC3\xA9s", {"\xC3\xA9t\xC3\xA9", "t\xC3\xA9s"}},  // "étés"
      {many, first32},
  };
  for (const auto& c : cases) {
    const std::vector<std::string_view> trigrams = trigrams_to_weigh(c.folded);
    EXPECT_EQ(std::vector<std::string>(trigrams.begin(), trigrams.end()), c.trigrams) << c.folded;
  }
}

// A trigram's share is told from the newest posts that hold it: of every
// post while fewer than a sample hold it, else of the posts since the
// oldest of the sample.
TEST(SqliteSearch, ATrigramsShareIsOfThePostsSinceTheOldestOfItsSample) {
  const auto newest_first = [](long long newest, long long step) {
    std::vector<long long> ids;
    for (long long i = 0; i < trigram_sample; ++i) {
      ids.push_back(newest - i * step);
    }
    return ids;
  };
  const struct {
    std::vector<long long> holding;
    long long newest;
    double share;
  } cases[] = {
      {{900, 500, 7}, 1000, 3.0 / 1000},
      {newest_first(1000, 1), 1000, 1.0},
      {newest_first(1000, 20), 1000, 50.0 / 981},
      {newest_first(300000, 2000), 300000, 50.0 / 98001},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(trigram_share(c.holding, c.newest), c.share)
        << c.holding.size() << " holding, the oldest " << c.holding.back();
  }
}

// The rarest trigrams are looked up, rarest first, however the text orders
// them, until the posts expected to hold them all are few, four at most;
// past a few hundred expected, the phrase is asked for instead.
TEST(SqliteSearch, ALongTextIsLookedUpByItsRarestTrigrams) {
  using Shares = std::vector<std::pair<double, std::string>>;
  const struct {
    const char* text;
    long long posts;
    Shares shares;
    std::vector<std::string> chosen;
    bool too_many;
  } cases[] = {
      {"a rare word among common ones",
       300000,
       {{0.2, "e t"}, {0.3, " th"}, {0.00002, "yxq"}, {0.25, "the"}, {0.00001, "zyx"}},
       {"zyx"},
       false},
      {"two rare enough together",
       300000,
       {{0.5, "def"}, {0.05, "cde"}, {0.002, "bcd"}, {0.001, "abc"}},
       {"abc", "bcd"},
       false},
      {"only common ones",
       300000,
       {{0.4, "ooo"}, {0.35, "nnn"}, {0.3, "mmm"}, {0.25, "lll"}, {0.2, "kkk"}},
       {"kkk", "lll", "mmm", "nnn"},
       true},
      {"a small board", 40, {{0.9, "bcd"}, {0.5, "abc"}}, {"abc"}, false},
  };
  for (const auto& c : cases) {
    const TrigramChoice choice = rarest_of(c.shares, c.posts);
    EXPECT_EQ(choice.trigrams, c.chosen) << c.text;
    EXPECT_EQ(choice.too_many, c.too_many) << c.text << ": " << choice.expected_posts;
  }
}

// The folding is the index's own, learnt from its tokenizer: in the first
// plane, past the surrogates, and beyond it, where the index still folds
// some; bytes that are not UTF-8 stand for themselves.
TEST(SqliteSearch, TextIsFoldedAsTheIndexFoldsIt) {
  const struct {
    std::string text;
    std::string folded;
  } cases[] = {
      {"ABC xyz 123", "abc xyz 123"},
      {"\xC3\x80\xC3\x89\xC3\x8E", "\xC3\xA0\xC3\xA9\xC3\xAE"},                          // ÀÉÎ
      {"\xCE\xA3\xCE\x9F\xCE\xA6", "\xCF\x83\xCE\xBF\xCF\x86"},                          // ΣΟΦ
      {"\xEF\xBC\xA1\xEF\xBC\xA2\xEF\xBC\xA3", "\xEF\xBD\x81\xEF\xBD\x82\xEF\xBD\x83"},  // ＡＢＣ
      {"\xF0\x90\x90\x80\xF0\x90\x90\x81\xF0\x90\x90\x82",
       "\xF0\x90\x90\xA8\xF0\x90\x90\xA9\xF0\x90\x90\xAA"},  // Deseret 𐐀𐐁𐐂
      {"\xC3\x9F", "\xC3\x9F"},                              // ß has no one-character fold
      {"\xFF\xFE"
       "A\xC3",
       "\xFF\xFE"
       "a\xC3"},
  };
  const Index empty({});
  const Folding folding(empty.db());
  std::vector<std::string> texts;
  for (const auto& c : cases) {
    EXPECT_EQ(folding.folded(c.text), c.folded) << c.text;
    texts.push_back(c.text);
  }
  // The index agrees: each text of three characters or more is found by
  // its folding.
  const Index index(texts);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (characters(texts[i]) >= 3 && is_valid_utf8(texts[i])) {
      EXPECT_THAT(index.found(as_phrase(cases[i].folded)),
                  ::testing::Contains(static_cast<long long>(i) + 1))
          << texts[i];
    }
  }
}

}  // namespace
}  // namespace quorvel::board::sqlite
