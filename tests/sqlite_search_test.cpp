// How the SQLite store looks a text up, in process: which way it asks its
// index, the phrase and the piece that it asks for, the trigrams that it
// weighs, and the case folding that it checks the posts with, against a
// real FTS5 trigram index in memory.
#include "sqlite_search.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "protocol.hpp"
#include "sqlite_db.hpp"
#include "sqlite_schema.hpp"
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
// All of them, however long the text: the rare word may come last.
TEST(SqliteSearch, TheTrigramsWeighedAreThreeWholeCharactersEachOnce) {
  std::string many;  // 40 different trigrams
  for (char c = 'A'; c < 'A' + 42; ++c) {
    many += c;
  }
  std::vector<std::string> every;
  for (std::size_t i = 0; i + 3 <= many.size(); ++i) {
    every.push_back(many.substr(i, 3));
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
      {many, every},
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

// Which trigrams are chosen, from a table of how many of the newest posts
// hold each (trigram_sample at most, then all are not known) and the
// oldest of those, on a board of 100,000 posts, weighing as many as it may;
// and how many were weighed. A trigram not in the table is in a fifth of
// the newest posts.
TEST(SqliteSearch, TheRarestTrigramsAreChosenWhereverTheyAre) {
  constexpr long long newest = 100000;
  // `count` posts, the oldest of them `oldest`.
  const auto held = [](int count, long long oldest) {
    std::vector<long long> ids;
    for (int i = 0; i + 1 < count; ++i) {
      ids.push_back(newest - i);
    }
    if (count > 0) {
      ids.push_back(oldest);
    }
    return ids;
  };
  const std::vector<long long> common = held(trigram_sample, newest - 249);
  const std::string far = "says the common words of every post zqxjv";
  constexpr std::size_t every = 1000;
  const struct {
    std::string folded;
    std::size_t most_weighed;
    std::vector<std::pair<std::string, std::vector<long long>>> table;
    std::optional<std::vector<std::string>> chosen;  // none: no post holds the text
    bool too_many;
    std::size_t weighed;  // how many trigrams were weighed
  } cases[] = {
      // Its rare word after the first 32 trigrams, each common: its first
      // trigram is in three posts, and nothing more needs weighing.
      {far, every, {{"zqx", held(3, 7)}}, std::vector<std::string>{"zqx"}, false, 37},
      // A trigram in no post: no post holds the text.
      {far, every, {{"qxj", {}}}, std::nullopt, false, 38},
      // The first 32 only: the four rarest of them, first in order when
      // they are as common.
      {far,
       trigrams_weighed_first,
       {{"zqx", held(3, 7)}},
       std::vector<std::string>{" co", " ev", " of", " po"},
       false,
       32},
      // Every trigram common: four of them leave 160 posts expected, few
      // enough to check.
      {"abcdefg", every, {}, std::vector<std::string>{"abc", "bcd", "cde", "def"}, false, 5},
      // Rarest first, as few as leave few enough: one in a thousandth (100
      // posts) and one in a hundredth leave one post.
      {"abcdefg",
       every,
       {{"efg", held(trigram_sample, newest - 49999)},
        {"bcd", held(trigram_sample, newest - 4999)}},
       std::vector<std::string>{"efg", "bcd"},
       false,
       5},
      // Each trigram in half the posts: four leave 6,250 to check, too
      // many; the phrase is asked for.
      {"abcdef",
       every,
       {{"abc", held(trigram_sample, newest - 99)},
        {"bcd", held(trigram_sample, newest - 99)},
        {"cde", held(trigram_sample, newest - 99)},
        {"def", held(trigram_sample, newest - 99)}},
       std::vector<std::string>{"abc", "bcd", "cde", "def"},
       true,
       4},
  };
  for (const auto& c : cases) {
    std::vector<std::string> weighed;
    const Outcome<std::optional<TrigramChoice>> choice =
        choose_trigrams(c.folded, newest, c.most_weighed,
                        [&](std::string_view trigram) -> Outcome<std::vector<long long>> {
                          weighed.emplace_back(trigram);
                          for (const auto& [t, holding] : c.table) {
                            if (t == trigram) {
                              return holding;
                            }
                          }
                          return common;
                        });
    ASSERT_TRUE(choice.done()) << c.folded;
    ASSERT_EQ(choice->has_value(), c.chosen.has_value()) << c.folded;
    if (c.chosen) {
      EXPECT_EQ((*choice.value()).trigrams, *c.chosen) << c.folded;
      EXPECT_EQ((*choice.value()).too_many, c.too_many) << c.folded;
    }
    EXPECT_EQ(weighed.size(), c.weighed) << c.folded;
  }
  // A weighing that fails ends the choice with its outcome.
  int weighings = 0;
  const Outcome<std::optional<TrigramChoice>> failed =
      choose_trigrams(far, newest, every, [&](std::string_view) -> Outcome<std::vector<long long>> {
        ++weighings;
        return StoreOutcome{StoreOutcome::Kind::stopped, "interrupted"};
      });
  EXPECT_EQ(failed.kind(), StoreOutcome::Kind::stopped);
  EXPECT_EQ(weighings, 1);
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

// A board's database of its own in a folder of its own, with the schema
// that the board makes, and its posts.
class Board {
 public:
  explicit Board(const std::vector<std::pair<std::string, std::string>>& posts) {
    char folder[] = "/tmp/quorvel-search-XXXXXX";
    EXPECT_NE(::mkdtemp(folder), nullptr);
    folder_ = folder;
    path_ = folder_ / "board.db";
    db_ = open_database(path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    run(db_.get(), "PRAGMA journal_mode = WAL");
    migrate(db_.get(), path_, -1);
    run(db_.get(), "BEGIN");
    const Statement insert = prepare(db_.get(), "INSERT INTO posts(name, article) VALUES (?1, ?2)");
    for (const auto& [name, article] : posts) {
      bind_text(insert.get(), 1, name);
      bind_text(insert.get(), 2, article);
      EXPECT_EQ(sqlite3_step(insert.get()), SQLITE_DONE) << sqlite3_errmsg(db_.get());
      sqlite3_reset(insert.get());
    }
    run(db_.get(), "COMMIT");
  }
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;
  ~Board() {
    db_.reset();
    std::filesystem::remove_all(folder_);
  }

  sqlite3* db() const { return db_.get(); }
  const std::string& path() const { return path_; }

 private:
  std::filesystem::path folder_;
  std::string path_;
  Database db_;
};

// What a search must find, read from every post: those named the text,
// newest first, then those whose name or article holds it, folded as the
// index folds, among the newest short_text_window for a text of fewer
// than three characters.
Searched every_post_read(sqlite3* db, const Folding& folding, const std::string& text,
                         int how_many) {
  Searched result;
  std::vector<Found> mentions;
  const std::string folded = folding.folded(text);
  const Statement all = prepare(db, "SELECT id, name, article FROM posts ORDER BY id DESC");
  const long long newest = single_number(db, "SELECT max(id) FROM posts");
  result.newest_only = characters(text) < 3;
  while (sqlite3_step(all.get()) == SQLITE_ROW) {
    const std::string name = column_text(all.get(), 1);
    const std::string article = column_text(all.get(), 2);
    if (name == text) {
      result.found.push_back({name, article, true});
    } else if ((!result.newest_only ||
                sqlite3_column_int64(all.get(), 0) > newest - short_text_window) &&
               (folding.folded(name).find(folded) != std::string::npos ||
                folding.folded(article).find(folded) != std::string::npos)) {
      mentions.push_back({name, article, false});
    }
  }
  result.found.resize(std::min(result.found.size(), static_cast<std::size_t>(how_many)));
  for (std::size_t i = 0;
       i < mentions.size() && result.found.size() < static_cast<std::size_t>(how_many); ++i) {
    result.found.push_back(mentions[i]);
  }
  return result;
}

// Whichever way a text is looked up, the posts found are those that hold
// it, newest first: texts of common words, whose trigrams leave too many
// posts to check; a rare word after many common ones; long texts; names;
// texts that fold; and texts that no post holds. On a board whose words
// are few, so that every trigram of them is in many posts.
TEST(SqliteSearch, EveryWayOfLookingUpFindsThePostsThatHoldTheText) {
  const std::vector<std::string> words = {"zukako", "gapo", "bi",  "tenu",
                                          "rafo",   "mil",  "dek", "kalesu"};
  std::mt19937 random(5);
  std::vector<std::pair<std::string, std::string>> posts;
  for (int i = 0; i < 3000; ++i) {
    std::string article;
    for (int w = 10 + static_cast<int>(random() % 20); w > 0; --w) {
      article += words[random() % words.size()] + (w > 1 ? " " : ".");
    }
    posts.emplace_back("post" + std::to_string(i), article);
  }
  const std::string far = "says the common words of every post zqxjv";
  posts[17].second += " " + far;
  posts[1200].second = "SAYS THE Common Words of every post ZQXJV at last";
  posts[2500].first = far;  // named so: found as its name, not as a mention
  const std::string sentence = "the quick brown fox jumps over the lazy dog";
  for (int i = 0; i < 3000; i += 4) {
    posts[static_cast<std::size_t>(i)].second += " " + sentence;
  }
  for (int i = 100; i < 3000; i += 40) {
    posts[static_cast<std::size_t>(i)].second += " qqqx";  // in 73 posts, a rare trigram
  }
  // In a fifth of the posts: its four trigrams, each that common, would
  // seem to come together in five posts, as those of different words do.
  for (int i = 0; i < 3000; i += 5) {
    posts[static_cast<std::size_t>(i)].second += " kwxyzq";
  }
  posts[2999].second += " \xC3\x89T\xC3\x89 \"AND\" OR";  // "ÉTÉ"
  const Board board(posts);
  const Folding folding(board.db());
  const auto search = reader_on(board.path(), folding);

  std::vector<std::string> texts = {
      far,
      "SAYS the common words of every post zqxjv",
      "says the common words of every post zqxjw",
      "zukako gapo",
      "gapo bi",
      "bi tenu rafo",
      "zukako",
      "kalesu",
      "mil sopa dek wuna yor fi",
      "mil rafo dek bi",
      "kwxyzq gapo",
      "gapo kwxyzq",
      "post17",
      "post1",
      "qqqx",
      "qqqx gapo",
      "gapo qqqx",
      "bi",
      "zu",
      "\xC3\xA9t\xC3\xA9 \"and\"",
      "\"AND\" OR",
      "nowhere at all",
      "o g",
      std::string(40, 'z'),
  };
  // Long runs of the posts' own text, which some posts hold.
  for (int i = 0; i < 12; ++i) {
    const std::string& article = posts[random() % posts.size()].second;
    const std::size_t length = std::min<std::size_t>(article.size(), 20 + random() % 60);
    texts.push_back(article.substr(0, length));
  }
  // A sentence in a quarter of the posts and then the rarer word, past the
  // first 32 trigrams: those leave too many posts to check.
  texts.push_back(sentence + " qqqx");
  texts.push_back(sentence + " qqqx kwxyzq");
  // And with more trigrams after it than the first 32 seem to leave posts:
  // those are asked for first, and leave too many.
  texts.push_back(sentence + " qqqx kwxyzq 0123456789 abcdefghijklmnop");
  for (const std::string& text : texts) {
    for (const int how_many : {3, 5000}) {
      const Outcome<Searched> found = search(SearchJob{text, how_many, {}, {}});
      ASSERT_TRUE(found.done()) << text << ": " << found.why();
      const Searched wanted = every_post_read(board.db(), folding, text, how_many);
      const auto as_tuples = [](const Searched& s) {
        std::vector<std::tuple<std::string, std::string, bool>> rows;
        for (const Found& f : s.found) {
          rows.emplace_back(f.name, f.article, f.exact);
        }
        return rows;
      };
      EXPECT_EQ(as_tuples(found.value()), as_tuples(wanted)) << "\"" << text << "\", " << how_many;
      EXPECT_EQ(found->newest_only, wanted.newest_only) << text;
    }
  }
}

// A search past its bound gives up between the weighings of its trigrams,
// each too short for SQLite to look at the bound: a long text of different
// common ones would weigh them all, thousands.
TEST(SqliteSearch, ASearchPastItsBoundGivesUpBetweenWeighings) {
  std::string every;  // "aa ab ac … zz": each of its trigrams in a post
  for (char a = 'a'; a <= 'z'; ++a) {
    for (char b = 'a'; b <= 'z'; ++b) {
      every += std::string{a, b, ' '};
    }
  }
  const Board board({{"every", every}});
  const Folding folding(board.db());
  const auto search = reader_on(board.path(), folding);
  SearchJob job{every, 10, {}, {}};
  job.bound.deadline = std::chrono::steady_clock::now();
  EXPECT_EQ(search(job).kind(), StoreOutcome::Kind::stopped);
  job.bound.deadline = std::chrono::steady_clock::time_point::max();
  const Outcome<Searched> found = search(job);
  ASSERT_TRUE(found.done()) << found.why();
  EXPECT_EQ(found->found.size(), 1U);
}

}  // namespace
}  // namespace quorvel::board::sqlite
