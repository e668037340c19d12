// Clients that misbehave in every way at once, against a board with its
// default connection cap. Runs alone: it holds over a thousand sockets, and
// its attackers would load the boards of tests beside it. How long the
// well-behaved client waits meanwhile is measured by bench/hostile_load.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>

#include "hostile_clients.hpp"
#include "running_board.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::BoardTest;
using ::testing::HasSubstr;
using testing::kibibytes_resident;
using testing::open_descriptors;
using testing::sanitized;
using ::testing::StartsWith;

// Every connection ends by then, whatever its client does.
constexpr auto connection_limit = 10s;

// While clients misbehave in every way at once, a well-behaved one keeps
// reading and posting: each of its requests is answered, as it would be on
// an idle board, within the connection's limit, and nothing it was told is
// stored goes missing.
TEST_F(BoardTest, HostileClientsDoNotStopAWellBehavedOne) {
  const long resident_before = kibibytes_resident(board->pid());
  std::optional<testing::HostileClients> hostile;
  ASSERT_NO_THROW(hostile.emplace(board->port()));

  // An index, then a post, over and over, through the 2 s mark where the
  // silent thousand are answered all at once.
  std::vector<std::string> acknowledged;
  long most_descriptors = 0;
  long most_resident = 0;
  int requests = 0;
  const auto until = std::chrono::steady_clock::now() + 3s;
  for (int n = 0; std::chrono::steady_clock::now() < until; ++n) {
    const bool posting = n % 2 == 1;
    const std::string name = "good" + std::to_string(n);
    const auto started = std::chrono::steady_clock::now();
    const std::string reply =
        ask(posting ? "post_" + name + "_article " + std::to_string(n) : std::string("index"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, connection_limit + 1s) << "request " << n;
    EXPECT_THAT(reply, StartsWith(posting ? "Stored post" : "QUORVEL board")) << "request " << n;
    if (posting && reply.starts_with("Stored post")) {
      acknowledged.push_back(name);
    }
    ++requests;
    most_descriptors = std::max(most_descriptors, open_descriptors(board->pid()));
    most_resident = std::max(most_resident, kibibytes_resident(board->pid()));
  }
  hostile.reset();

  std::printf(
      "%d requests, %zu posts acknowledged, at most %ld descriptors, resident %ld KiB "
      "before, %ld KiB at most\n",
      requests, acknowledged.size(), most_descriptors, resident_before, most_resident);
  if (!sanitized) {
    EXPECT_LT(most_resident - resident_before, 64 * 1024) << "KiB more while under attack";
    EXPECT_LT(kibibytes_resident(board->pid()) - resident_before, 32 * 1024) << "KiB kept after";
  }
  EXPECT_GT(acknowledged.size(), 0U);
  for (const auto& name : acknowledged) {
    EXPECT_THAT(ask(name), HasSubstr(name + ": article")) << "acknowledged, then lost";
  }
  EXPECT_THAT(ask("reset"), HasSubstr("Nothing found")) << "no post cut by a reset is kept";
  // Served and waiting for their first bytes, 4096 each at most.
  EXPECT_LE(most_descriptors, 2 * 4096 + 16) << "the connection caps hold";
  ASSERT_THAT(ask("index"), HasSubstr("QUORVEL board")) << "still serving";
}

}  // namespace
}  // namespace quorvel
