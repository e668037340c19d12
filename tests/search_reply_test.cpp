// The reply to a search, in process: which of the posts found it shows,
// and what it says of those that it has no room for.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "protocol.hpp"
#include "wire/utf8.hpp"

namespace quorvel::board {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// `count` posts that mention the text, each named "p" and shown on a line
// of `line_bytes` bytes, the line end included; each article begins with
// its number, so that none is part of another.
std::vector<Found> mentions(int count, std::size_t line_bytes) {
  std::vector<Found> found;
  for (int i = 0; i < count; ++i) {
    std::string article = "#" + std::to_string(i);
    article.resize(line_bytes - 4, 'a');
    found.push_back({"p", article, false});
  }
  return found;
}

struct Case {
  const char* what;
  Searched searched;
  std::size_t shown;  // how many of the posts the reply shows, from the first
  std::string last;   // what the reply ends with after the last post shown
};

// Every case searches for "t"; a reply of mentions alone begins with the
// heading of 24 bytes below.
constexpr std::string_view heading = "Posts that mention \"t\":\n";

std::vector<Case> cases() {
  std::vector<Case> all;
  // Four lines of 1,018 bytes and the heading make 4,096 bytes.
  all.push_back({"to the last byte", {mentions(4, 1018)}, 4, ""});
  Searched over = {mentions(4, 1018)};
  over.found.back().article += "a";
  all.push_back({"one byte past it", over, 3, "\nAnd 1 more post matched.\n"});
  // Four of them would fill it, and leave no room to say that one more
  // matched.
  all.push_back(
      {"room kept for the last line", {mentions(5, 1018)}, 3, "\nAnd 2 more posts matched.\n"});
  // 40 lines of 100 bytes leave 72 for the last line, which takes 37.
  all.push_back({"a full search with more beyond it",
                 {mentions(100, 100), false, true},
                 40,
                 "\nAnd at least 61 more posts matched.\n"});
  all.push_back({"every post found shown, and more beyond them",
                 {mentions(2, 10), false, true},
                 2,
                 "\nAnd at least 1 more post matched.\n"});
  // Four names of 1,010 bytes and their heading leave 39 bytes: room for
  // the line that says one more matched, not for the mentions' heading
  // and a post of 50.
  Searched named = {std::vector<Found>(4, Found{"t", std::string(1006, 'n'), true})};
  named.found.push_back({"p", std::string(46, 'm'), false});
  all.push_back(
      {"names that leave no room for the mentions", named, 4, "\nAnd 1 more post matched.\n"});
  return all;
}

TEST(SearchReply, EndsAtAWholePostAndSaysHowManyMoreMatched) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    const std::string reply = search_text("t", c.searched);
    EXPECT_LE(reply.size(), reply_limit);
    EXPECT_TRUE(is_valid_utf8(reply));
    // Each post shown is whole, in order, and the one after them is not
    // there at all.
    std::size_t at = 0;
    for (std::size_t i = 0; i < c.shown; ++i) {
      const Found& post = c.searched.found[i];
      const std::string line = "\n" + post.name + ": " + post.article + "\n";
      const std::size_t found_at = reply.find(line, at);
      ASSERT_NE(found_at, std::string::npos) << "post " << i << " of " << c.shown;
      at = found_at + line.size() - 1;
    }
    EXPECT_EQ(reply.substr(at + 1), c.last);
    if (c.shown < c.searched.found.size()) {
      EXPECT_THAT(reply, Not(HasSubstr(c.searched.found[c.shown].article)));
    }
  }
}

TEST(SearchReply, ShowsEveryPostFoundWhenTheyFit) {
  const Searched searched = {{{"bob", "first", true},
                              {"bob", "second", true},
                              {"carol", "I met bob", false},
                              {"bobby", "not quite", false}}};
  EXPECT_EQ(search_text("bob", searched),
            "Posts named \"bob\":\nbob: first\nbob: second\n\n"
            "Posts that mention \"bob\":\ncarol: I met bob\nbobby: not quite\n");
}

// A first post that alone would pass a reply shows as much of itself as
// the reply has room for, cut between characters, and says so.
TEST(SearchReply, AFirstPostLongerThanAReplyShowsItsBeginning) {
  std::string article;
  while (article.size() < 6000) {
    article += "\xe2\x82\xac";  // three bytes each, so that a cut may fall inside one
  }
  // The post after it would fit in the room kept for the last line, not
  // beside that line.
  const Searched searched = {{{"p", article, false}, {"q", std::string(30, 'q'), false}}};
  for (const std::size_t skip : {0, 1, 2}) {
    SCOPED_TRACE(skip);
    Searched skewed = searched;
    skewed.found[0].article = std::string(skip, 'x') + article;
    const std::string reply = search_text("t", skewed);
    EXPECT_LE(reply.size(), reply_limit);
    EXPECT_GT(reply.size(), reply_limit - 8);
    EXPECT_TRUE(is_valid_utf8(reply));
    // Its two ends only, which a failure shows whole.
    const std::string first =
        std::string(heading) + "p: " + std::string(skip, 'x') + "\xe2\x82\xac";
    EXPECT_EQ(reply.substr(0, first.size()), first);
    const std::string last = "\xe2\x82\xac\xe2\x80\xa6\n\nAnd 1 more post matched.\n";
    EXPECT_EQ(reply.substr(reply.size() - std::min(reply.size(), last.size())), last);
  }
}

}  // namespace
}  // namespace quorvel::board
