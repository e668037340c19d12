// The board server from outside: its replies, its store and its command
// line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <csignal>
#include <thread>

#include "board_process.hpp"
#include "exchange.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;
using testing::BoardTest;
using testing::read_file;
using testing::spawn_board;
using testing::wait_exit;

TEST_F(BoardTest, IndexHoldsTheTypingInstructionAndTheCount) {
  const std::string index = ask("index");
  EXPECT_THAT(index, HasSubstr("type\n    post_<name>_<article>"));
  EXPECT_THAT(index, HasSubstr("1 post on the board"));
  EXPECT_THAT(index, HasSubstr("welcome"));
}

TEST_F(BoardTest, PostThenSearchFindsItWithUnderscoresIntact) {
  EXPECT_THAT(ask("post_alice_hello_big_world_"), StartsWith("Stored post"));
  EXPECT_THAT(ask("alice"), HasSubstr("alice: hello_big_world_\n"));
  EXPECT_THAT(ask("BIG_WORLD"), HasSubstr("alice: hello_big_world_\n")) << "case-insensitive";
  EXPECT_THAT(ask("index"), HasSubstr("2 posts on the board"));
  EXPECT_THAT(ask("no such words"), HasSubstr("Nothing found"));
  EXPECT_THAT(ask(""), HasSubstr("Search"));
}

TEST_F(BoardTest, ExactNameRanksBeforeMentions) {
  ask("post_carol_I met bob today");
  ask("post_bobby_not quite");
  ask("post_bob_first");
  ask("post_bob_second");
  const std::string found = ask("bob");
  const auto second = found.find("bob: second");
  const auto first = found.find("bob: first");
  const auto bobby = found.find("bobby: not quite");
  const auto carol = found.find("carol: I met bob today");
  ASSERT_NE(carol, std::string::npos) << found;
  EXPECT_LT(second, first) << "newest first";
  EXPECT_LT(first, bobby);
  EXPECT_LT(first, carol);
}

TEST_F(BoardTest, RefusedPostsStoreNothing) {
  const std::string oversize = "post_big_" + std::string(70 * 1024, 'a');
  for (const std::string& request :
       {std::string("post__article"), std::string("post_name_"), std::string("post_name"),
        std::string("post_x_\xff\xfe"), oversize}) {
    EXPECT_THAT(ask(request), StartsWith("Not stored")) << request.substr(0, 20);
  }
  EXPECT_THAT(ask("index"), HasSubstr("1 post on the board"));
}

TEST_F(BoardTest, PostSentInTwoWritesIsStoredWhole) {
  asio::io_context context;
  asio::ip::tcp::socket peer(context);
  peer.connect({asio::ip::make_address_v4("127.0.0.1"), board->port()});
  asio::write(peer, asio::buffer(std::string_view("post_split_first half, ")));
  std::this_thread::sleep_for(20ms);
  asio::write(peer, asio::buffer(std::string_view("second half")));
  std::string reply;
  std::error_code end;
  asio::read(peer, asio::dynamic_buffer(reply), end);
  EXPECT_THAT(reply, StartsWith("Stored post"));
  EXPECT_THAT(ask("split"), HasSubstr("split: first half, second half\n"));
}

TEST_F(BoardTest, PostCutShortByAResetIsNotStored) {
  {
    asio::io_context context;
    asio::ip::tcp::socket peer(context);
    peer.connect({asio::ip::make_address_v4("127.0.0.1"), board->port()});
    asio::write(peer, asio::buffer(std::string_view("post_halfway_the first words")));
    // A zero linger makes close reset the connection. Asio undoes the
    // linger in its destructor, so the close must be explicit.
    peer.set_option(asio::socket_base::linger(true, 0));
    peer.close();
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_THAT(ask("halfway"), HasSubstr("Nothing found"));
  EXPECT_THAT(board->log(), HasSubstr("abandoned"));
}

TEST_F(BoardTest, ConnectionThatSendsNothingIsAnsweredAfterTwoSeconds) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(ask(""), HasSubstr("Search"));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 1900ms);
  EXPECT_LT(waited, 5s) << "well before the client's own bound";
}

TEST_F(BoardTest, RepliesNearTheLimitStayValidUtf8) {
  std::string article;
  for (int i = 0; i < 1500; ++i) {
    article += "\xe2\x82\xac";  // three bytes each, so a cut at 4096 would split one
  }
  ask("post_euro_" + article);
  ask("post_euro_x" + article);
  for (const char* search : {"euro", "\xe2\x82\xac"}) {
    std::string reply;
    EXPECT_NO_THROW(reply = ask(search));
    EXPECT_LE(reply.size(), 4096U);
    EXPECT_GT(reply.size(), 4000U);
    EXPECT_TRUE(is_valid_utf8(reply));
  }
}

TEST_F(BoardTest, TwoHundredConcurrentClientsAreAllAnswered) {
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 200; ++i) {
    clients.emplace_back([&, port = board->port()] {
      asio::io_context context;
      asio::ip::tcp::socket peer(context);
      std::error_code failed;
      peer.connect({asio::ip::make_address_v4("127.0.0.1"), port}, failed);
      asio::write(peer, asio::buffer(std::string_view("index")), failed);
      std::string reply;
      asio::read(peer, asio::dynamic_buffer(reply), failed);
      if (reply.find("QUORVEL board") != std::string::npos) {
        ++answered;
      }
    });
  }
  for (auto& client : clients) {
    client.join();
  }
  EXPECT_EQ(answered.load(), 200);
}

TEST_F(BoardTest, AcknowledgedPostsSurviveKillMinusNine) {
  constexpr int posts = 40;
  for (int i = 0; i < posts; ++i) {
    ASSERT_THAT(ask("post_durable" + std::to_string(i) + "_article " + std::to_string(i)),
                StartsWith("Stored post"));
  }
  EXPECT_EQ(board->stop(SIGKILL), -SIGKILL);
  board->start();
  EXPECT_THAT(ask("index"), HasSubstr(std::to_string(posts + 1) + " posts on the board"));
  EXPECT_THAT(ask("durable39"), HasSubstr("durable39: article 39"));
}

TEST_F(BoardTest, StopsCleanlyOnSigterm) {
  EXPECT_EQ(board->stop(SIGTERM), 0);
  EXPECT_THAT(board->log(), HasSubstr("stopped"));
}

TEST(BoardCommandLine, AnswersHelpVersionAndBadOptions) {
  const fs::path folder = fs::temp_directory_path() / ("quorvel-cli-" + std::to_string(getpid()));
  fs::create_directories(folder);
  const struct {
    std::vector<std::string> arguments;
    int exit_code;
    const char* in_stdout;
    const char* in_stderr;
  } cases[] = {
      {{"--help"}, 0, "--max-connections", ""},
      {{"--version"}, 0, "quorvel-board 1.", ""},
      {{"--bogus"}, 2, "", "unknown option"},
      {{"--listen"}, 2, "", "needs a value"},
      {{"--listen", "127.0.0.1"}, 2, "", "HOST:PORT"},
      {{"--listen", "127.0.0.1:70000"}, 2, "", "HOST:PORT"},
      {{"--max-connections", "0"}, 2, "", "--max-connections"},
      {{"--db", (folder / "missing" / "board.db").string(), "--listen", "127.0.0.1:0"},
       1,
       "",
       "cannot open"},
  };
  for (const auto& c : cases) {
    const int code = wait_exit(spawn_board(c.arguments, folder));
    EXPECT_EQ(code, c.exit_code) << c.arguments[0];
    EXPECT_THAT(read_file(folder / "stdout"), HasSubstr(c.in_stdout)) << c.arguments[0];
    EXPECT_THAT(read_file(folder / "stderr"), HasSubstr(c.in_stderr)) << c.arguments[0];
  }
  fs::remove_all(folder);
}

TEST(BoardCommandLine, SaysWhenThePortIsInUse) {
  asio::io_context context;
  asio::ip::tcp::acceptor taken(context, {asio::ip::make_address_v4("127.0.0.1"), 0});
  const fs::path folder = fs::temp_directory_path() / ("quorvel-busy-" + std::to_string(getpid()));
  fs::create_directories(folder);
  const std::string listen = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  EXPECT_EQ(
      wait_exit(spawn_board({"--listen", listen, "--db", (folder / "b.db").string()}, folder)), 1);
  EXPECT_THAT(read_file(folder / "stderr"), HasSubstr("already in use"));
  fs::remove_all(folder);
}

}  // namespace
}  // namespace quorvel
