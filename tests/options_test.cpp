// The board's options, as its table of descriptors holds them, against the
// pages that a user reads: the manual and the operating guide's synopsis are written
// by hand, and an option missing from one is an option nobody finds.
#include "options.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>

namespace quorvel::board {
namespace {

std::string read_all(const char* path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Whether `text` names --`name` as a whole option, not the start of a longer
// one (--max-connections within --max-connections-per-address).
bool names_option(const std::string& text, const std::string& name) {
  const std::string written = "--" + name;
  for (auto at = text.find(written); at != std::string::npos; at = text.find(written, at + 1)) {
    const auto after = at + written.size();
    if (after == text.size() || (text[after] != '-' && !std::isalnum(text[after]))) {
      return true;
    }
  }
  return false;
}

TEST(BoardOptions, EveryOptionIsInTheManualAndTheOperatorsSynopsis) {
  std::string manual = read_all(QUORVEL_MAN_PAGE);
  ASSERT_FALSE(manual.empty()) << QUORVEL_MAN_PAGE;
  // roff writes a hyphen that must stay one as \-.
  for (auto at = manual.find("\\-"); at != std::string::npos; at = manual.find("\\-", at)) {
    manual.erase(at, 1);
  }
  const std::string guide = read_all(QUORVEL_OPERATING_GUIDE);
  const auto begins = guide.find("    quorvel-board [");
  ASSERT_NE(begins, std::string::npos) << "no synopsis in " << QUORVEL_OPERATING_GUIDE;
  const std::string synopsis = guide.substr(begins, guide.find("\n\n", begins) - begins);
  for (const OptionDescriptor& option : option_descriptors()) {
    EXPECT_TRUE(names_option(manual, option.name)) << "--" << option.name << " in the manual";
    EXPECT_TRUE(names_option(synopsis, option.name))
        << "--" << option.name << " in the operating guide's synopsis";
  }
}

}  // namespace
}  // namespace quorvel::board
