#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <stdexcept>

#include "client.hpp"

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

}  // namespace
}  // namespace quorvel
