#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <stdexcept>

#include "client.hpp"
#include "reply_text.hpp"

namespace quorvel {
namespace {

TEST(PortText, ReadsBaseTenWithBlanksAndSign) {
  constexpr auto most = std::numeric_limits<long long>::max();
  const struct {
    const char* text;
    std::optional<long long> port;  // nullopt: not a whole number
  } cases[] = {
      {"", 1000},
      {" 80 ", 80},
      {"\t80\n", 80},
      {"+80", 80},
      {"0080", 80},
      {"-1", -1},
      {"65536", 65536},
      {"99999999999999999999", most},
      {"-99999999999999999999", -most},
      {"8 0", std::nullopt},
      {"   ", std::nullopt},
      {"abc", std::nullopt},
      {"+", std::nullopt},
      {"80x", std::nullopt},
      {"1_000", std::nullopt},
      {"0x50", std::nullopt},
      {"+-80", std::nullopt},
      {"\xd9\xa8\xd9\xa0", std::nullopt},  // Arabic-Indic digits are not ASCII digits
  };
  for (const auto& c : cases) {
    if (c.port) {
      EXPECT_EQ(parse_port(c.text), *c.port) << '"' << c.text << '"';
    } else {
      EXPECT_THROW(parse_port(c.text), std::invalid_argument) << '"' << c.text << '"';
    }
  }
}

TEST(ResultDisplay, ReplacesEveryTypingInstruction) {
  const std::string instruction = "type\n    post_<name>_<article>";
  const struct {
    const char* what;
    std::string reply;
    std::string shown;
  } cases[] = {
      {"empty reply", "", "result:\n"},
      {"no instruction", "hello\nboard", "result:\nhello\nboard"},
      {"one in the middle", "a " + instruction + " b", "result:\na click on Post b"},
      {"at start and end", instruction + "x" + instruction, "result:\nclick on Postxclick on Post"},
      {"twice in a row", instruction + instruction, "result:\nclick on Postclick on Post"},
      {"carriage return", "type\r\n    post_<name>_<article>",
       "result:\ntype\r\n    post_<name>_<article>"},
      {"three blanks", "type\n   post_<name>_<article>", "result:\ntype\n   post_<name>_<article>"},
      {"five blanks", "type\n     post_<name>_<article>",
       "result:\ntype\n     post_<name>_<article>"},
      {"other case", "Type\n    post_<name>_<article>", "result:\nType\n    post_<name>_<article>"},
      {"overlapping start", "typetype\n    post_<name>_<article>", "result:\ntypeclick on Post"},
      {"cut short", "type\n    post_<name>_<article", "result:\ntype\n    post_<name>_<article"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(result_text(c.reply), c.shown) << c.what;
  }
}

// A screen reader counts the reply's characters as code points, Qt as
// UTF-16 units: each offset is the same place in the text both ways, past
// an emoji (two units), a joined emoji sequence (five units, three
// characters), a combining mark (one of each) and outside the text.
TEST(ReplyOffsets, CharactersAndUnitsNameTheSamePlace) {
  const QString text = QString::fromUtf8("a\U0001F600b\U0001F469\u200D\U0001F4BBe\u0301");
  const struct {
    int units;
    int characters;
  } cases[] = {
      {-1, -1}, {0, 0}, {1, 1},  {3, 2},  {4, 3},  {6, 4},
      {7, 5},   {9, 6}, {10, 7}, {11, 8}, {12, 9}, {14, 11},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(character_offset(text, c.units), c.characters) << c.units << " units";
    EXPECT_EQ(unit_offset(text, c.characters), c.units) << c.characters << " characters";
  }
  EXPECT_EQ(character_offset(text, 2), 2) << "inside a pair: the character has begun";
  EXPECT_EQ(character_offset(QString(), 0), 0);
  EXPECT_EQ(unit_offset(QString(), 3), 3);
  const QString plain = QStringLiteral("plain");
  for (int at = 0; at <= 5; ++at) {
    EXPECT_EQ(character_offset(plain, at), at);
    EXPECT_EQ(unit_offset(plain, at), at);
  }
}

}  // namespace
}  // namespace quorvel

// A screen reader speaks a new reply at once: its first lines that say
// anything, and, for a longer one, how many more there are and how to read
// them.
TEST(ReplyHeard, FirstLinesAndHowToReadOn) {
  const struct {
    std::string_view shown;
    std::string heard;
  } cases[] = {
      {"result:\nfound", "result:\nfound"},
      {"", "The reply is empty."},
      {"\n  \n\t\n", "The reply is empty."},
      {"one\n\ntwo\n   \nthree\nfour", "one\ntwo\nthree\nfour"},
      {"1\n2\n3\n4\n5\n6\n",
       "1\n2\n3\n4\nand 2 more lines: Tab after Post reads the reply line by line."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quorvel::reply_heard(c.shown), c.heard) << c.shown;
  }
}

// Each line of a notice ends as a sentence, so that a screen reader, which
// reads the lines as one text, does not run one into the next.
TEST(NoticeLines, EachEndsAsASentence) {
  const struct {
    std::string_view line;
    std::string sentence;
  } cases[] = {
      {"No answer from \"h\" port 1: Connection refused",
       "No answer from \"h\" port 1: Connection refused."},
      {"Stored.", "Stored."},
      {"Why?", "Why?"},
      {"Stop!", "Stop!"},
      {"Waiting for h port 1\u2026", "Waiting for h port 1\u2026"},
      {"cut at \"_\"", "cut at \"_\"."},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quorvel::as_sentence(c.line), c.sentence) << c.line;
  }
}

// A newcomer who types an IPv6 address, or a host that has none but IPv6
// ones, is told that QUORVEL reaches boards over IPv4, with the host quoted;
// every other failure keeps the system's words.
TEST(Ipv4Only, SaysWhyAnIpv6HostIsRefused) {
  const struct {
    const char* host;
    const char* failure;
    std::string said;
  } cases[] = {
      {"::1", "Address family for hostname not supported",
       "QUORVEL reaches boards over IPv4, and \"::1\" is an IPv6 address"},
      {"fe80::1", "whatever the system said",
       "QUORVEL reaches boards over IPv4, and \"fe80::1\" is an IPv6 address"},
      {"only6.example", "Address family for hostname not supported",
       "QUORVEL reaches boards over IPv4, and \"only6.example\" has no IPv4 address"},
      {"127.0.0.1", "Connection refused", "Connection refused"},
      {"nowhere.invalid", "Name or service not known", "Name or service not known"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quorvel::ipv4_only_text(c.host, c.failure), c.said) << c.host;
  }
}
