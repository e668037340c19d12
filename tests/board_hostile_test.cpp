// Clients that misbehave in every way at once, against a board with its
// default connection cap. Runs alone: its time bound is about the board,
// not about other tests sharing the machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cstdio>
#include <random>
#include <sstream>
#include <thread>

#include "running_board.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::BoardTest;
using ::testing::HasSubstr;
using testing::kibibytes_resident;
using testing::open_descriptors;
using testing::sanitized;
namespace fs = std::filesystem;

// Clients that misbehave in every way at once, while one well-behaved
// client keeps reading and posting: it must be answered fast throughout,
// and nothing it was told is stored may go missing.
TEST_F(BoardTest, HostileClientsDoNotStopAWellBehavedOne) {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  ASSERT_GE(files.rlim_cur, 2000U) << "the test holds over a thousand sockets itself";

  const asio::ip::tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), board->port());
  const long resident_before = kibibytes_resident(board->pid());
  std::atomic<bool> attacking{true};
  std::vector<std::thread> attackers;
  asio::io_context context;

  std::vector<asio::ip::tcp::socket> silent;
  for (int i = 0; i < 1000; ++i) {
    silent.emplace_back(context).connect(where);
  }
  std::vector<asio::ip::tcp::socket> half_open;
  for (int i = 0; i < 50; ++i) {
    auto& peer = half_open.emplace_back(context);
    peer.connect(where);
    asio::write(peer, asio::buffer(std::string_view(i % 2 == 0 ? "index" : "post_half_open")));
    peer.shutdown(asio::ip::tcp::socket::shutdown_send);  // and never reads the reply
  }
  for (int i = 0; i < 20; ++i) {
    attackers.emplace_back([&] {  // slowloris: a post a byte at a time
      asio::io_context own;
      asio::ip::tcp::socket peer(own);
      std::error_code failed;
      peer.connect(where, failed);
      asio::write(peer, asio::buffer(std::string_view("post_slow_")), failed);
      while (attacking && !failed) {
        asio::write(peer, asio::buffer(std::string_view("s")), failed);
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  std::string garbage(10 << 20, '\0');
  std::mt19937 random(7);
  std::generate(garbage.begin(), garbage.end(), [&] { return static_cast<char>(random()); });
  for (const std::string_view start : {"", "post_"}) {
    attackers.emplace_back([&, start] {  // 10 MiB of garbage
      std::string garbage_from(garbage);
      garbage_from.replace(0, start.size(), start);
      asio::io_context own;
      asio::ip::tcp::socket peer(own);
      std::error_code failed;
      peer.connect(where, failed);
      asio::write(peer, asio::buffer(garbage_from), failed);
    });
  }
  attackers.emplace_back([&] {  // a flood that goes on for as long as the board reads it
    asio::io_context own;
    const std::string flood(64 << 10, 'f');
    while (attacking) {
      asio::ip::tcp::socket peer(own);
      std::error_code failed;
      peer.connect(where, failed);
      while (attacking && !failed) {
        asio::write(peer, asio::buffer(flood), failed);
      }
    }
  });
  attackers.emplace_back([&] {  // posts reset halfway
    asio::io_context own;
    while (attacking) {
      asio::ip::tcp::socket peer(own);
      std::error_code failed;
      peer.connect(where, failed);
      asio::write(peer, asio::buffer(std::string_view("post_reset_cut")), failed);
      peer.set_option(asio::socket_base::linger(true, 0), failed);
      peer.close(failed);
      std::this_thread::sleep_for(5ms);
    }
  });

  // The well-behaved client: an index, then a post, over and over, through
  // the 2 s mark where the silent thousand are answered all at once.
  std::vector<std::string> acknowledged;
  auto slowest_index = std::chrono::steady_clock::duration::zero();
  auto slowest_post = std::chrono::steady_clock::duration::zero();
  long most_descriptors = 0;
  long most_resident = 0;
  const auto until = std::chrono::steady_clock::now() + 3s;
  for (int n = 0; std::chrono::steady_clock::now() < until; ++n) {
    const std::string request =
        n % 2 == 0 ? "index" : "post_good" + std::to_string(n) + "_article " + std::to_string(n);
    const auto started = std::chrono::steady_clock::now();
    const std::string reply = ask(request);
    auto& slowest = n % 2 == 0 ? slowest_index : slowest_post;
    slowest = std::max(slowest, std::chrono::steady_clock::now() - started);
    if (n % 2 == 1 && reply.starts_with("Stored post")) {
      acknowledged.push_back("good" + std::to_string(n));
    }
    most_descriptors = std::max(most_descriptors, open_descriptors(board->pid()));
    most_resident = std::max(most_resident, kibibytes_resident(board->pid()));
  }
  attacking = false;
  for (auto& attacker : attackers) {
    attacker.join();
  }
  silent.clear();
  half_open.clear();

  std::printf(
      "slowest index %.1f ms, slowest post %.1f ms, %zu posts acknowledged, at most %ld "
      "descriptors, resident %ld KiB before, %ld KiB at most\n",
      std::chrono::duration<double, std::milli>(slowest_index).count(),
      std::chrono::duration<double, std::milli>(slowest_post).count(), acknowledged.size(),
      most_descriptors, resident_before, most_resident);
  if (!sanitized) {
    EXPECT_LT(slowest_index, 100ms);
    // A post from the client ends only once no retransmission can still be
    // coming, about 0.4 s on loopback.
    EXPECT_LT(slowest_post, 1s);
    EXPECT_LT(most_resident - resident_before, 64 * 1024) << "KiB more while under attack";
    EXPECT_LT(kibibytes_resident(board->pid()) - resident_before, 32 * 1024) << "KiB kept after";
  }
  EXPECT_GT(acknowledged.size(), 3U);
  for (const auto& name : acknowledged) {
    EXPECT_THAT(ask(name), HasSubstr(name + ": article")) << "acknowledged, then lost";
  }
  EXPECT_THAT(ask("reset"), HasSubstr("Nothing found")) << "no post cut by a reset is kept";
  EXPECT_LE(most_descriptors, 4096 + 16) << "the connection cap holds";
  ASSERT_THAT(ask("index"), HasSubstr("QUORVEL board")) << "still serving";
}

}  // namespace
}  // namespace quorvel
