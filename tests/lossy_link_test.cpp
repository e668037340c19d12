// Posts and replies across a distant, lossy link, run by with-lossy-link.sh on
// the near side of it: a segment lost on the way comes again only after the
// retransmission time-out, and nothing may be taken as whole before then.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sqlite3.h>
#include <unistd.h>

#include <asio/connect.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cstdlib>
#include <map>
#include <optional>
#include <thread>

#include "exchange.hpp"
#include "exchange_support.hpp"
#include "scripted_board.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

std::string setting(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) {
    ADD_FAILURE() << name << " is not set: run this through scripts/with-lossy-link.sh";
    return {};
  }
  return value;
}

asio::ip::tcp::endpoint board_endpoint() {
  const std::string where = setting("LOSSY_BOARD");
  const auto colon = where.rfind(':');
  return {asio::ip::make_address_v4(where.substr(0, colon)),
          static_cast<unsigned short>(std::stoi(where.substr(colon + 1)))};
}

// An article of `size` bytes that differs from every other one all along.
std::string article_for(int post, std::size_t size) {
  std::string article;
  while (article.size() < size) {
    article += "post " + std::to_string(post) + " at byte " + std::to_string(article.size()) + "; ";
  }
  article.resize(size);
  return article;
}

// Sent as the client sends a post: one write, no half-close, then the reply
// read to the board's close.
std::string post_as_the_client_does(const asio::ip::tcp::endpoint& board,
                                    const std::string& request) {
  return testing::plain_exchange(board, request, testing::left_open()).reply;
}

std::map<std::string, std::string> stored_posts(const std::string& path) {
  std::map<std::string, std::string> posts;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* rows = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT name, article FROM posts", -1, &rows, nullptr),
            SQLITE_OK);
  while (sqlite3_step(rows) == SQLITE_ROW) {
    const auto text = [&](int column) {
      return std::string(reinterpret_cast<const char*>(sqlite3_column_text(rows, column)),
                         static_cast<std::size_t>(sqlite3_column_bytes(rows, column)));
    };
    posts[text(0)] = text(1);
  }
  sqlite3_finalize(rows);
  sqlite3_close(db);
  return posts;
}

TEST(LossyLink, EveryAcknowledgedPostIsStoredWhole) {
  constexpr int posts = 300;
  constexpr std::size_t post_size = 3000;
  const auto board = board_endpoint();
  std::atomic<int> next{0};
  std::atomic<int> acknowledged{0};
  std::vector<std::thread> clients;
  clients.reserve(20);
  for (int client = 0; client < 20; ++client) {
    clients.emplace_back([&] {
      for (int post = next++; post < posts; post = next++) {
        const std::string head = "post_lossy" + std::to_string(post) + "_";
        const std::string request = head + article_for(post, post_size - head.size());
        if (post_as_the_client_does(board, request).starts_with("Stored post #")) {
          ++acknowledged;
        }
      }
    });
  }
  for (auto& client : clients) {
    client.join();
  }
  EXPECT_EQ(acknowledged.load(), posts);

  const auto stored = stored_posts(setting("LOSSY_DATABASE"));
  int whole = 0;
  for (int post = 0; post < posts; ++post) {
    const std::string name = "lossy" + std::to_string(post);
    const auto found = stored.find(name);
    ASSERT_NE(found, stored.end()) << name << " was not stored";
    const std::size_t article_size = post_size - ("post_" + name + "_").size();
    EXPECT_EQ(found->second.size(), article_size) << name << " was stored cut short";
    whole += found->second == article_for(post, article_size) ? 1 : 0;
  }
  EXPECT_EQ(whole, posts);
}

// Runs `step` on a thread that has moved into the far side's namespace, so
// that the sockets it makes are the far side's.
template <typename Step>
void on_the_far_side(Step step) {
  std::thread([&] {
    const int far_side = ::open(setting("LOSSY_FAR_SIDE").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(far_side, 0);
    ASSERT_EQ(::setns(far_side, CLONE_NEWNET), 0);
    ::close(far_side);
    step();
  }).join();
}

int waits_seen = 0;
bool count_wait() {
  ++waits_seen;
  return true;
}

// A name server that takes the query and never answers: the lookup ends by
// the exchange's limit with the resolver's own error, and the window could
// paint meanwhile.
TEST(LossyLink, AHostLookupWithNoAnswerEndsWithinTheLimit) {
  asio::io_context context;
  std::optional<asio::ip::udp::socket> silent_name_server;
  on_the_far_side([&] {
    silent_name_server.emplace(context,
                               asio::ip::udp::endpoint(asio::ip::make_address_v4("10.77.0.2"), 53));
  });
  ASSERT_TRUE(silent_name_server);
  const testing::WaitLimit limit{1000ms};
  waits_seen = 0;
  exchange_waiting = count_wait;
  ffre = "---";
  const auto started = std::chrono::steady_clock::now();
  const std::string printed = testing::printed_by([] {
    conn_sub_server({"board.quorvel.invalid", 7000}, "index");
  });
  const auto waited = std::chrono::steady_clock::now() - started;
  exchange_waiting = nullptr;
  EXPECT_EQ(printed, "Connection error \n[Errno -3] Temporary failure in name resolution\n");
  EXPECT_GE(waited, 1000ms);
  EXPECT_LT(waited, 5s) << "the resolver's own time-out is 30 s";
  EXPECT_GT(waits_seen, 10) << "a slice at a time";
  EXPECT_EQ(ffre, "---");
}

TEST(LossyLink, EveryReplyReachesTheClientWhole) {
  std::string reply;
  for (int line = 1; line <= 61; ++line) {
    reply += "line " + std::to_string(line) +
             " of a reply that spans several segments: " + std::string(line % 7 + 1, '.') + "\n";
  }
  testing::Script script = testing::replying(reply);
  std::optional<testing::ScriptedBoard> server;
  on_the_far_side([&] { server.emplace(script, board_endpoint().address().to_string()); });
  ASSERT_TRUE(server);

  int whole = 0;
  for (int exchange = 0; exchange < 30; ++exchange) {
    ffre = "---";
    testing::printed_by([&] {
      conn_sub_server({board_endpoint().address().to_string(), server->port()}, "index");
    });
    EXPECT_EQ(errore, "");
    EXPECT_EQ(ffre.size(), reply.size()) << "exchange " << exchange;
    whole += ffre == reply ? 1 : 0;
  }
  EXPECT_EQ(whole, 30);
}

}  // namespace
}  // namespace quorvel
