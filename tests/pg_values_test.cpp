// What the PostgreSQL store sends and reads as text, in process: the
// arrays that carry a batch's posts and ids, the log positions by which a
// search on a standby waits for this board's commit, and the pattern that
// a search looks for, none of which a post's text may break out of.
#include "pg_values.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pg_search.hpp"

namespace quorvel::board::pg {
namespace {

using ::testing::ElementsAreArray;
using ::testing::Optional;

TEST(PostgresValues, EachTextOfABatchIsOneQuotedElementWhateverItHolds) {
  const struct {
    std::vector<std::string> names;
    const char* array;
  } cases[] = {
      {{}, "{}"},
      {{"plain", "two words"}, R"({"plain","two words"})"},
      // Read unquoted, each would be a NULL, a separator, a brace or an
      // element that ends early.
      {{"NULL", "", "a,b", "{x}", " spaced "}, R"({"NULL","","a,b","{x}"," spaced "})"},
      {{R"(say "hi")", R"(C:\dir\)", R"(\")"}, R"({"say \"hi\"","C:\\dir\\","\\\""})"},
  };
  for (const auto& c : cases) {
    std::vector<Post> batch;
    for (const std::string& name : c.names) {
      batch.push_back({name, "article of " + name});
    }
    EXPECT_EQ(text_array(batch, &Post::name), c.array) << c.array;
  }
  const std::vector<Post> one = {{"name", "its \"article\""}};
  EXPECT_EQ(text_array(one, &Post::article), R"({"its \"article\""})");
}

TEST(PostgresValues, IdsGoAndComeBackAsABigintArrayAndNothingElseIsTakenForOne) {
  for (const std::vector<long long>& ids :
       {std::vector<long long>{}, {7}, {7, 8, 9}, {1, 9223372036854775807LL}}) {
    EXPECT_THAT(parsed_ids(id_array(ids)), Optional(ElementsAreArray(ids))) << id_array(ids);
  }
  EXPECT_EQ(id_array({7, 8, 9}), "{7,8,9}");
  for (const char* broken : {"", "{", "}", "7,8", "{7,8", "7,8}", "{7,,8}", "{,7}", "{7;8}", "{a}",
                             "{7 8}", "{NULL}", "{99999999999999999999}"}) {
    EXPECT_EQ(parsed_ids(broken), std::nullopt) << broken;
  }
}

TEST(PostgresValues, ALogPositionIsReadAndWrittenAsPostgresWritesIt) {
  const struct {
    const char* text;
    std::uint64_t position;
  } cases[] = {
      {"0/0", 0},
      {"0/1", 1},
      {"1/0", 1ULL << 32U},
      {"16/B374D848", 0x16B374D848ULL},
      {"FFFFFFFF/FFFFFFFF", ~0ULL},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(parsed_position(c.text), Optional(c.position)) << c.text;
    EXPECT_EQ(position_text(c.position), c.text);
  }
  EXPECT_THAT(parsed_position("16/b374d848"), Optional(0x16B374D848ULL));
  for (const char* broken : {"", "16B374D848", "16/B374D848x", "G/1", "1/G", "1/2/3", "-1/0"}) {
    EXPECT_EQ(parsed_position(broken), std::nullopt) << broken;
  }
}

TEST(PostgresSearch, ATextIsLookedForLiterallyAnywhere) {
  const struct {
    const char* text;
    const char* pattern;
  } cases[] = {
      {"plain", "%plain%"},          {"100%", R"(%100\%%)"},    {"a_b", R"(%a\_b%)"},
      {R"(C:\dir)", R"(%C:\\dir%)"}, {R"(%_\)", R"(%\%\_\\%)"}, {"", "%%"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(contains_pattern(c.text), c.pattern) << c.text;
  }
}

}  // namespace
}  // namespace quorvel::board::pg
