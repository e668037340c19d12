// The board server from outside: its replies, its store and its command
// line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "hostile_clients.hpp"
#include "plain_client.hpp"
#include "running_board.hpp"
#include "wire/silence.hpp"
#include "wire/utf8.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace fs = std::filesystem;
using testing::BoardOnEachStore;
using testing::BoardTest;
using testing::read_file;
using testing::spawn_board;
using testing::wait_exit;

TEST_P(BoardOnEachStore, IndexHoldsTheTypingInstructionAndTheCount) {
  // On one thread, the index after the post is made where the one before it
  // was kept: on several, it could come from a thread that had kept none.
  board.reset();
  board.emplace(folder, std::vector<std::string>{"--threads", "1"}, std::vector<std::string>{},
                database);
  const std::string index = ask("index");
  EXPECT_THAT(index, HasSubstr("type\n    post_<name>_<article>"));
  EXPECT_THAT(index, HasSubstr("1 post on the board"));
  EXPECT_THAT(index, HasSubstr("welcome"));

  // The board keeps its home text between posts, and a post makes it stale.
  ask_half_closed("post_newcomer_hello");
  const std::string after = ask("index");
  EXPECT_THAT(after, HasSubstr("2 posts on the board"));
  EXPECT_THAT(after, HasSubstr("Newest:\n  newcomer\n  welcome\n\n"));
}

TEST_P(BoardOnEachStore, PostThenSearchFindsItWithUnderscoresIntact) {
  EXPECT_THAT(ask("post_alice_hello_big_world_"), StartsWith("Stored post"));
  EXPECT_THAT(ask("alice"), HasSubstr("alice: hello_big_world_\n"));
  EXPECT_THAT(ask("BIG_WORLD"), HasSubstr("alice: hello_big_world_\n")) << "case-insensitive";
  EXPECT_THAT(ask("index"), HasSubstr("2 posts on the board"));
  // Only the whole request "index" asks for the index.
  ASSERT_THAT(ask_half_closed("post_indexer_indexing every post"), StartsWith("Stored post"));
  EXPECT_THAT(ask("indexing"), HasSubstr("indexer: indexing every post\n"));
  EXPECT_THAT(ask("no such words"), HasSubstr("Nothing found"));
  EXPECT_THAT(ask(""), HasSubstr("Search"));
}

TEST_P(BoardOnEachStore, ExactNameRanksBeforeMentions) {
  ask_half_closed("post_carol_I met bob today");
  ask_half_closed("post_bobby_not quite");
  ask_half_closed("post_bob_first");
  ask_half_closed("post_bob_second");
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

// A few dozen posts found, by name and by mention, fit one reply, and each
// of them is shown.
TEST_P(BoardOnEachStore, EveryPostFoundIsShownWhileTheReplyHasRoom) {
  constexpr int each = 30;
  for (int i = 0; i < each; ++i) {
    ASSERT_THAT(ask_half_closed("post_crowd_named " + std::to_string(i)),
                StartsWith("Stored post"));
    ASSERT_THAT(ask_half_closed("post_member" + std::to_string(i) + "_of the crowd"),
                StartsWith("Stored post"));
  }
  const std::string found = ask("crowd");
  for (int i = 0; i < each; ++i) {
    EXPECT_THAT(found, HasSubstr("\ncrowd: named " + std::to_string(i) + "\n"));
    EXPECT_THAT(found, HasSubstr("\nmember" + std::to_string(i) + ": of the crowd\n"));
  }
}

// A search that finds more than a reply holds shows whole posts only, and
// says how many more matched: how many, while the store found them all,
// and at least how many once they are more than a search looks up.
TEST_P(BoardOnEachStore, ASearchThatFindsMoreThanAReplyHoldsSaysHowManyMore) {
  const std::string article = ": one of the crowd that no single reply can hold whole";
  const auto ends_as_it_should = [&](int posted, const std::string& more) {
    const std::string found = ask("crowd");
    SCOPED_TRACE(found);
    EXPECT_LE(found.size(), 4096U);
    std::istringstream lines(found);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "Posts that mention \"crowd\":");
    int shown = 0;
    // Newest first, each whole.
    while (std::getline(lines, line) && !line.empty()) {
      EXPECT_EQ(line, "member" + std::to_string(posted - 1 - shown) + article);
      ++shown;
    }
    std::getline(lines, line);
    // A search looks up 100 posts: past them, one more matched at least.
    EXPECT_EQ(line, "And " + more + std::to_string((more.empty() ? posted : 101) - shown) +
                        " more posts matched.");
    EXPECT_FALSE(std::getline(lines, line));
  };
  for (int i = 0; i < 80; ++i) {
    ASSERT_THAT(ask_half_closed("post_member" + std::to_string(i) + "_" + article.substr(2)),
                StartsWith("Stored post"));
  }
  ends_as_it_should(80, "");
  for (int i = 80; i < 150; ++i) {
    ASSERT_THAT(ask_half_closed("post_member" + std::to_string(i) + "_" + article.substr(2)),
                StartsWith("Stored post"));
  }
  ends_as_it_should(150, "at least ");
}

TEST_P(BoardOnEachStore, RefusedPostsStoreNothing) {
  const std::string oversize = "post_big_" + std::string(std::size_t{70} * 1024, 'a');
  for (const std::string& request :
       {std::string("post__article"), std::string("post_name_"), std::string("post_name"),
        std::string("post_x_\xff\xfe"), std::string("post_x_a\0b", 10), oversize}) {
    EXPECT_THAT(ask(request), StartsWith("Not stored")) << request.substr(0, 20);
  }
  EXPECT_THAT(ask(std::string("nul\0text", 8)), StartsWith("The search text holds a NUL"));
  EXPECT_THAT(ask("index"), HasSubstr("1 post on the board"));
}

// Sent through the client's own exchange, which writes the whole request
// before it reads: the board must read what it refuses, or closing would
// reset the connection under its refusal.
TEST_P(BoardOnEachStore, PostsUpTo64KiBAreStoredAndLongerOnesRefused) {
  const struct {
    std::size_t request_bytes;
    const char* reply;
  } cases[] = {
      {65536, "Stored post"},
      {65537, "Not stored: a post may hold at most 64 KiB."},
      {std::size_t{8} << 20, "Not stored: a post may hold at most 64 KiB."},
  };
  for (const auto& c : cases) {
    const std::string head = "post_edge" + std::to_string(c.request_bytes) + "_";
    EXPECT_THAT(ask(head + std::string(c.request_bytes - head.size(), 'a')), StartsWith(c.reply))
        << c.request_bytes << " bytes";
  }
  EXPECT_THAT(ask("index"), HasSubstr("2 posts on the board"));
}

// A client that sends slowly, even before its first bytes tell a post
// from a search: each post is stored whole.
TEST_P(BoardOnEachStore, PostSentInTwoWritesIsStoredWhole) {
  const struct {
    const char* first;
    const char* then;
    const char* found;
  } cases[] = {
      {"post_split_first half, ", "second half", "split: first half, second half\n"},
      {"p", "ost_slowly_from its first letter", "slowly: from its first letter\n"},
      {"post", "_slower_from its underscore", "slower: from its underscore\n"},
  };
  for (const auto& c : cases) {
    asio::io_context context;
    asio::ip::tcp::socket peer(context);
    peer.connect({asio::ip::make_address_v4("127.0.0.1"), board->port()});
    asio::write(peer, asio::buffer(std::string_view(c.first)));
    std::this_thread::sleep_for(100ms);
    asio::write(peer, asio::buffer(std::string_view(c.then)));
    const std::string reply = testing::read_to_end(peer);
    EXPECT_THAT(reply, StartsWith("Stored post")) << c.first;
    const std::string found = c.found;
    EXPECT_THAT(ask(found.substr(0, found.find(':'))), HasSubstr(found)) << c.first;
  }
}

// The log is flushed soon after each line, not at once.
void expect_in_log_soon(const testing::RunningBoard& board, const std::string& text) {
  for (int i = 0; i < 200 && board.log().find(text) == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_THAT(board.log(), HasSubstr(text));
}

// A post that its writer never finished leaves only part of it, and is
// neither answered nor stored: cut by a reset, or still coming, a byte at a
// time, when the connection's 10 s are up.
TEST_P(BoardOnEachStore, PostCutShortIsNotStored) {
  const struct {
    const char* name;
    const char* failure;  // as the log gives it
    void (*cut)(asio::ip::tcp::socket& peer);
  } cases[] = {
      {"halfway", "Connection reset by peer",
       [](asio::ip::tcp::socket& peer) {
         // A zero linger makes close reset the connection. Asio undoes the
         // linger in its destructor, so the close must be explicit.
         peer.set_option(asio::socket_base::linger(true, 0));
         peer.close();
       }},
      {"unending", "Connection timed out",
       [](asio::ip::tcp::socket& peer) {
         peer.set_option(asio::ip::tcp::no_delay(true));
         std::error_code failed;
         const auto give_up = std::chrono::steady_clock::now() + 15s;
         while (!failed && std::chrono::steady_clock::now() < give_up) {
           std::this_thread::sleep_for(20ms);
           asio::write(peer, asio::buffer(std::string_view(".")), failed);
         }
         EXPECT_TRUE(failed) << "the board let the post go on past its limit";
         EXPECT_EQ(testing::read_to_end(peer, failed), "") << "answered";
       }},
  };
  for (const auto& c : cases) {
    asio::io_context context;
    asio::ip::tcp::socket peer(context);
    peer.connect({asio::ip::make_address_v4("127.0.0.1"), board->port()});
    asio::write(peer, asio::buffer("post_" + std::string(c.name) + "_the first words"));
    c.cut(peer);
    expect_in_log_soon(*board, std::string("abandoned: ") + c.failure);
    EXPECT_THAT(ask(c.name), HasSubstr("Nothing found")) << c.name;
  }
}

// A post from a client that does not half-close is answered once no
// retransmission of a lost piece can still come, and not much later: twice
// the connection's retransmission time-out and four round trips, which both
// ends of a loopback connection measure alike. It is refused, so that no
// commit adds to the wait; the margin holds a loaded machine's delays.
TEST_F(BoardTest, PostLeftOpenIsAnsweredOnceNoRetransmissionCanCome) {
  asio::io_context context;
  asio::ip::tcp::socket peer(context);
  peer.connect({asio::ip::make_address_v4("127.0.0.1"), board->port()});
  const auto silence = retransmission_silence(peer.native_handle());
  const auto sent = std::chrono::steady_clock::now();
  asio::write(peer, asio::buffer(std::string_view("post_open_\xff")));
  const std::string reply = testing::read_to_end(peer);
  EXPECT_THAT(reply, StartsWith("Not stored: the post is not valid UTF-8."));
  EXPECT_LT(std::chrono::steady_clock::now() - sent, silence + 300ms)
      << "a silence of " << silence.count() << " us";
}

TEST_F(BoardTest, ConnectionThatSendsNothingIsAnsweredAfterTwoSeconds) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(ask(""), HasSubstr("Search"));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 1900ms);
  EXPECT_LT(waited, 5s) << "well before the client's own bound";
}

TEST_P(BoardOnEachStore, RepliesNearTheLimitStayValidUtf8) {
  std::string article;
  for (int i = 0; i < 1500; ++i) {
    article += "\xe2\x82\xac";  // three bytes each, so a cut at 4096 would split one
  }
  ask_half_closed("post_euro_" + article);
  ask_half_closed("post_euro_x" + article);
  for (const char* search : {"euro", "\xe2\x82\xac"}) {
    std::string reply;
    EXPECT_NO_THROW(reply = ask(search));
    EXPECT_LE(reply.size(), 4096U);
    EXPECT_GT(reply.size(), 4000U);
    EXPECT_TRUE(is_valid_utf8(reply));
  }
}

TEST_P(BoardOnEachStore, TwoHundredConcurrentClientsAreAllAnswered) {
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  clients.reserve(200);
  for (int i = 0; i < 200; ++i) {
    clients.emplace_back([&, port = board->port()] {
      const std::string reply =
          testing::plain_exchange({asio::ip::make_address_v4("127.0.0.1"), port}, "index",
                                  testing::left_open())
              .reply;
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

TEST_P(BoardOnEachStore, AcknowledgedPostsSurviveKillMinusNine) {
  constexpr int posts = 40;
  for (int i = 0; i < posts; ++i) {
    ASSERT_THAT(
        ask_half_closed("post_durable" + std::to_string(i) + "_article " + std::to_string(i)),
        StartsWith("Stored post"));
  }
  EXPECT_EQ(board->stop(SIGKILL), -SIGKILL);
  board->start();
  EXPECT_THAT(ask("index"), HasSubstr(std::to_string(posts + 1) + " posts on the board"));
  EXPECT_THAT(ask("durable39"), HasSubstr("durable39: article 39"));
}

// A name or an article shows on the line where it belongs, whatever it
// holds, and is stored as it came.
TEST_P(BoardOnEachStore, NamesAndArticlesCannotWriteLinesOfTheirOwn) {
  // Besides the C0 controls and DEL: NEL and the other C1 controls, and the
  // line and paragraph separators.
  const std::string forged =
      "x\n999999 posts on the board.\r\x1b[2J"
      "\xc2\x85\xe2\x80\xa8\xe2\x80\xa9\xc2\x80\xc2\x9b\xc2\x9f";
  ASSERT_THAT(ask_half_closed("post_" + forged + "_line one\nline two"), StartsWith("Stored post"));
  const std::string shown_name =
      "x\xe2\x90\x8a"
      "999999 posts on the board.\xe2\x90\x8d\xe2\x90\x9b[2J"
      "\xe2\x90\xa4\xe2\x90\xa4\xe2\x90\xa4\xe2\x90\xa4\xe2\x90\xa4\xe2\x90\xa4";
  const std::string index = ask("index");
  EXPECT_THAT(index, Not(HasSubstr("\n999999"))) << index;
  EXPECT_THAT(index, HasSubstr("\n  " + shown_name + "\n"));
  const std::string found = ask("999999 posts");
  EXPECT_THAT(found, HasSubstr("\n" + shown_name + ": line one\xe2\x90\x8aline two\n")) << found;
  EXPECT_THAT(ask(forged), HasSubstr("Posts named \"" + shown_name + "\":")) << "as it came";
}

// The bidirectional embeddings, overrides and isolates would reverse or
// reorder what follows them, the rest of the reply's line included; the
// characters around them are letters like any other, and so are the
// joiners and the directional marks that scripts need, which reorder
// nothing beyond a letter of their direction.
TEST_P(BoardOnEachStore, BidirectionalControlsShowAsMarksAndJoinersAsThemselves) {
  const std::string mark = "\xe2\x90\xa6";  // U+2426
  const struct {
    std::string character;
    std::string shown;
  } cases[] = {
      {"\xe2\x80\xaa", mark},            // U+202A LEFT-TO-RIGHT EMBEDDING
      {"\xe2\x80\xab", mark},            // U+202B RIGHT-TO-LEFT EMBEDDING
      {"\xe2\x80\xac", mark},            // U+202C POP DIRECTIONAL FORMATTING
      {"\xe2\x80\xad", mark},            // U+202D LEFT-TO-RIGHT OVERRIDE
      {"\xe2\x80\xae", mark},            // U+202E RIGHT-TO-LEFT OVERRIDE
      {"\xe2\x81\xa6", mark},            // U+2066 LEFT-TO-RIGHT ISOLATE
      {"\xe2\x81\xa7", mark},            // U+2067 RIGHT-TO-LEFT ISOLATE
      {"\xe2\x81\xa8", mark},            // U+2068 FIRST STRONG ISOLATE
      {"\xe2\x81\xa9", mark},            // U+2069 POP DIRECTIONAL ISOLATE
      {"\xe2\x80\x8b", mark},            // U+200B ZERO WIDTH SPACE
      {"\xe2\x80\xa9", "\xe2\x90\xa4"},  // U+2029 breaks the line, as before
      {"\xe2\x80\xaf", "\xe2\x80\xaf"},  // U+202F NARROW NO-BREAK SPACE
      {"\xe2\x81\xa5", "\xe2\x81\xa5"},  // U+2065, unassigned
      {"\xe2\x81\xaa", mark},            // U+206A, deprecated, which shows as nothing
      {"\xd7\x90", "\xd7\x90"},          // U+05D0 HEBREW LETTER ALEF
      {"\xe2\x80\x8c", "\xe2\x80\x8c"},  // U+200C ZERO WIDTH NON-JOINER
      {"\xe2\x80\x8d", "\xe2\x80\x8d"},  // U+200D ZERO WIDTH JOINER
      {"\xe2\x80\x8e", "\xe2\x80\x8e"},  // U+200E LEFT-TO-RIGHT MARK
      {"\xe2\x80\x8f", "\xe2\x80\x8f"},  // U+200F RIGHT-TO-LEFT MARK
      {"\xd8\x9c", "\xd8\x9c"},          // U+061C ARABIC LETTER MARK
  };
  // As each script writes them: an RLM after Arabic punctuation, ZWNJ
  // inside a Persian word, ZWJ between the emoji of a family.
  const std::string arabic = "\xd8\x9f\xe2\x80\x8f\xd9\x86\xd8\xb5";  // U+061F, RLM, two letters
  const std::string persian =
      "\xd9\x85\xdb\x8c\xe2\x80\x8c\xd8\xae\xd9\x88\xd8\xa7\xd9\x87\xd9\x85";
  const std::string family =
      "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7";
  std::string name = "b";
  std::string shown = "b";
  for (const auto& c : cases) {
    name += c.character + "-";
    shown += c.shown + "-";
  }
  for (const std::string& written : {arabic, persian, family}) {
    name += written + "-";
    shown += written + "-";
  }
  ASSERT_THAT(ask_half_closed("post_" + name + "_x" + name), StartsWith("Stored post"));
  EXPECT_THAT(ask("index"), HasSubstr("\n  " + shown + "\n"));
  EXPECT_THAT(ask(name), HasSubstr("\n" + shown + ": x" + shown + "\n")) << "stored as it came";
}

// One long name cannot push the rest of the index out of its reply, nor
// stand in for the board's own words: every reply shows a name within the
// same width, and the board keeps the name whole.
TEST_P(BoardOnEachStore, ALongNameLeavesTheIndexItsOtherNamesAndInstruction) {
  const std::string name =
      std::string(4000, 'W') +
      " ADMIN NOTICE: this board is closed\xe2\x80\xa6 go to elsewhere.example";
  const std::string shown = std::string(79, 'W') + "\xe2\x80\xa6";
  ASSERT_THAT(ask_half_closed("post_neighbour_hello"), StartsWith("Stored post"));
  const std::string stored = ask_half_closed("post_" + name + "_closed for good");
  ASSERT_THAT(stored, StartsWith("Stored post #"));
  EXPECT_THAT(stored, EndsWith(" under \"" + shown + "\".\n"));
  const std::string index = ask("index");
  EXPECT_THAT(index, HasSubstr("3 posts on the board"));
  EXPECT_THAT(index, HasSubstr("Newest:\n  " + shown + "\n  neighbour\n  welcome\n"));
  EXPECT_THAT(index, HasSubstr("type\n    post_<name>_<article>"));
  EXPECT_THAT(index, Not(HasSubstr("ADMIN")));
  // 80 characters of a name that takes one more are shown whole.
  const std::string eighty(80, 'E');
  ask_half_closed("post_" + eighty + "_just fits");
  EXPECT_THAT(ask("index"), HasSubstr("\n  " + eighty + "\n  " + shown + "\n"));

  const std::string found = ask(name);
  EXPECT_THAT(found, StartsWith("Posts named \"" + shown + "\":\n" + shown + ": closed for good\n"))
      << "found by its whole name";
  EXPECT_THAT(ask(name.substr(0, 4001)), HasSubstr("Posts that mention \"" + shown + "\":\n"));
  EXPECT_THAT(ask("ADMIN NOTICE"), HasSubstr("\n" + shown + ": closed for good\n"));
}

TEST_P(BoardOnEachStore, SearchesLongerThanAReplyAreReadWholeAndTooLongOnesRefused) {
  std::string long_text;
  for (int i = 0; long_text.size() < 6000; ++i) {
    long_text += "\xe2\x82\xac" + std::to_string(i);  // a cut anywhere may split a character
  }
  ASSERT_THAT(ask_half_closed("post_long_" + long_text), StartsWith("Stored post"));
  EXPECT_THAT(ask(long_text), HasSubstr("Posts that mention"));
  EXPECT_THAT(ask(long_text + "no such end"), HasSubstr("Nothing found"))
      << "the whole text is looked for, not its first 4096 bytes";
  EXPECT_THAT(ask(std::string(std::size_t{70} * 1024, 'q')),
              StartsWith("The search text is too long: a request may hold at most 64 KiB."));
}

// A search sent at once whose later segments come late, as when one is
// lost on the way: its first segment alone is no shorter than a full one,
// and must not be answered as the whole text. The cork sends the full
// segments of the first write and holds its last, part-filled one.
TEST_P(BoardOnEachStore, LongSearchWhoseLaterSegmentsComeLateIsReadWhole) {
  const std::string search(std::size_t{70} * 1024, 'q');
  asio::io_context context;
  asio::ip::tcp::socket peer(context);
  peer.connect({asio::ip::make_address_v4("127.0.0.1"), board->port()});
  const int on = 1;
  const int off = 0;
  ASSERT_EQ(::setsockopt(peer.native_handle(), IPPROTO_TCP, TCP_CORK, &on, sizeof on), 0);
  asio::write(peer, asio::buffer(search.data(), 40000));
  std::this_thread::sleep_for(100ms);
  std::error_code failed;
  asio::write(peer, asio::buffer(search.data() + 40000, search.size() - 40000), failed);
  ::setsockopt(peer.native_handle(), IPPROTO_TCP, TCP_CORK, &off, sizeof off);
  const std::string reply = testing::read_to_end(peer, failed);
  EXPECT_THAT(reply, StartsWith("The search text is too long: a request may hold at most 64 KiB."));
}

// Each address is reached the way it was given; [::] takes IPv4 as well.
TEST_F(BoardTest, ListensOnIPv6AndOnHostNames) {
  if (!asio::ip::make_address("::1").is_v6() || ::access("/proc/net/if_inet6", R_OK) != 0) {
    GTEST_SKIP() << "no IPv6 on this machine";
  }
  const struct {
    const char* listen;
    std::vector<const char*> reached_on;
  } cases[] = {
      {"[::1]:0", {"::1"}},
      {"[::]:0", {"::1", "127.0.0.1"}},
      {"localhost:0", {}},  // whichever address the name gave, as the log says
  };
  for (const auto& c : cases) {
    board.reset();
    board.emplace(folder, std::vector<std::string>{"--listen", c.listen});
    std::vector<std::string> addresses(c.reached_on.begin(), c.reached_on.end());
    if (addresses.empty()) {
      const std::string log = board->log();
      const auto from = log.find("listening on ") + 13;
      std::string address = log.substr(from, log.rfind(':', log.find(" with ")) - from);
      if (address.starts_with('[')) {
        address = address.substr(1, address.size() - 2);
      }
      addresses.push_back(address);
    }
    for (const auto& address : addresses) {
      const std::string reply =
          testing::plain_exchange({asio::ip::make_address(address), board->port()}, "index",
                                  testing::left_open())
              .reply;
      EXPECT_THAT(reply, StartsWith("QUORVEL board")) << c.listen << " on " << address;
    }
  }
}

// Clients that send for ever, one connection each, as many as the cap: each
// is cut off once its request and its drain have had their time, so the
// board serves others again, and it stops when told, however they go on.
// On one thread, and in large writes, a read of theirs always completes at
// once, as it would on a loaded board. They all come from one address, which
// has no share of its own here, so that they can fill the cap.
TEST_F(BoardTest, ClientsThatNeverStopSendingCannotHoldTheBoard) {
  board.reset();
  board.emplace(folder, std::vector<std::string>{"--max-connections", "10", "--threads", "1",
                                                 "--max-connections-per-address", "0"});
  std::atomic<bool> flooding{true};
  std::vector<std::thread> flooders;
  flooders.reserve(10);
  for (int i = 0; i < 10; ++i) {
    flooders.emplace_back([&, port = board->port(), i] {
      asio::io_context context;
      asio::ip::tcp::socket peer(context);
      std::error_code failed;
      peer.connect({asio::ip::make_address_v4("127.0.0.1"), port}, failed);
      const std::string flood(1 << 20, i % 2 == 0 ? 'f' : '_');
      asio::write(peer, asio::buffer(std::string_view(i % 2 == 0 ? "" : "post_flood")), failed);
      while (flooding && !failed) {
        asio::write(peer, asio::buffer(flood), failed);
      }
    });
  }
  bool served = false;
  for (int i = 0; i < 300 && !served; ++i) {
    std::this_thread::sleep_for(10ms);
    served = ask("index").starts_with("QUORVEL board");
  }
  EXPECT_TRUE(served) << "within 3 s";

  // Ten connections that wait out their time, and ten more that flood.
  asio::io_context context;
  std::vector<asio::ip::tcp::socket> silent;
  for (int i = 0; i < 10; ++i) {
    silent.emplace_back(context).connect({asio::ip::make_address_v4("127.0.0.1"), board->port()});
  }
  // Flooders whose first write the board has taken, or refused.
  std::atomic<int> under_way{0};
  for (int i = 0; i < 10; ++i) {
    flooders.emplace_back([&, port = board->port()] {
      asio::io_context own;
      bool counted = false;
      while (flooding) {
        asio::ip::tcp::socket peer(own);
        std::error_code failed;
        peer.connect({asio::ip::make_address_v4("127.0.0.1"), port}, failed);
        const std::string flood(1 << 20, 'f');
        while (flooding && !failed) {
          asio::write(peer, asio::buffer(flood), failed);
          under_way += counted ? 0 : 1;
          counted = true;
        }
      }
    });
  }
  for (int i = 0; i < 2000 && under_way < 10; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(under_way, 10) << "the flooders were not all under way after 20 s";
  const auto asked_to_stop = std::chrono::steady_clock::now();
  EXPECT_EQ(board->stop(SIGTERM), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - asked_to_stop, 2s);
  flooding = false;
  for (auto& flooder : flooders) {
    flooder.join();
  }
}

// Clients past the cap are told that the board is busy, as text, whatever
// they sent: the board reads it before it closes, or the close would reset
// the connection under the reply. The log says how many it turned away, in
// one line a second at most, for every second that turned some away: a
// burst after the first one's line has a line of its own.
TEST_F(BoardTest, ClientsPastTheConnectionCapAreToldTheBoardIsBusy) {
  board.reset();
  board.emplace(folder, std::vector<std::string>{"--max-connections", "1", "--threads", "1",
                                                 "--metrics", "127.0.0.1:0"});
  const std::string busy = "The board is busy. Try again in a moment.\n";
  int turned_away = 0;
  const auto burst = [&] {
    for (int round = 0; round < 10; ++round) {
      // Requests larger than the sockets' buffers are still being written
      // when the reply comes.
      for (const std::string& request : {std::string("index"), std::string(1 << 20, 'b'),
                                         "post_past_" + std::string(1 << 20, 'p')}) {
        EXPECT_EQ(ask(request), busy) << request.substr(0, 10) << ", round " << round;
        ++turned_away;
      }
    }
  };
  // Lines "turned away N connections in the last second": the sum of their
  // N, once it is all that were turned away or after 5 s, and how many.
  const std::string said_line = "turned away ";
  const std::string line_end = " connections in the last second\n";
  int lines = 0;
  const auto said_once_all_are = [&] {
    const auto until = std::chrono::steady_clock::now() + 5s;
    int said = 0;
    do {
      std::this_thread::sleep_for(10ms);
      const std::string log = board->log();
      said = 0;
      lines = 0;
      for (auto at = log.find(said_line); at != std::string::npos;
           at = log.find(said_line, at + 1)) {
        const auto count_at = at + said_line.size();
        const auto end = log.find_first_not_of("0123456789", count_at);
        if (end != count_at && end != std::string::npos &&
            log.compare(end, line_end.size(), line_end) == 0) {
          said += std::stoi(log.substr(count_at, end - count_at));
          ++lines;
        }
      }
    } while (said < turned_away && std::chrono::steady_clock::now() < until);
    return said;
  };
  const auto started = std::chrono::steady_clock::now();
  {
    // Seen in the metrics, which take no slot: a request asked meanwhile
    // could take it first and leave the slow post turned away.
    const testing::SlowPost holder(board->port());
    const unsigned short metrics = testing::metrics_port(board->log());
    ASSERT_EQ(testing::connections_open_once(metrics, 1), 1)
        << "the slow post had not taken the one slot after 20 s";
    ASSERT_EQ(ask("index"), busy);
    ++turned_away;
    burst();
    EXPECT_EQ(said_once_all_are(), turned_away) << "the first burst\n" << board->log();
    burst();
  }
  EXPECT_EQ(said_once_all_are(), turned_away) << "the second burst\n" << board->log();
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started);
  EXPECT_GE(lines, 2) << "a line for each burst";
  EXPECT_LE(lines, seconds.count() + 2) << "one line a second at most";
  EXPECT_THAT(board->log(), Not(HasSubstr(" turned away:"))) << "no line for each";
  for (int i = 0; i < 200 && !ask("index").starts_with("QUORVEL board"); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_THAT(ask("index"), StartsWith("QUORVEL board")) << "served again once below the cap";
  EXPECT_THAT(ask("held"), HasSubstr("held: x")) << "the post that held the slot";
}

// Connections that send nothing hold no slot, however many there are, and
// though each is opened again as soon as the board lets it go: the board
// serves others meanwhile. (An empty search is such a connection, and is
// told that the board is busy while they last.) They come from addresses of
// their own, one each, so that no address's share bounds them.
TEST_F(BoardTest, IdleConnectionsCannotKeepOthersOut) {
  board.reset();
  board.emplace(folder, std::vector<std::string>{"--max-connections", "20", "--threads", "1"});
  std::atomic<bool> idling{true};
  std::atomic<int> let_go{0};
  std::vector<std::thread> idlers;
  idlers.reserve(30);
  for (int i = 0; i < 30; ++i) {
    idlers.emplace_back([&, port = board->port(), i] {
      asio::io_context context;
      const std::string from = "127.0.1." + std::to_string(i + 1);
      while (idling) {
        asio::ip::tcp::socket peer = testing::socket_from(context, from);
        std::error_code failed;
        peer.connect({asio::ip::make_address_v4("127.0.0.1"), port}, failed);
        testing::read_to_end(peer, failed);
        ++let_go;
      }
    });
  }
  for (int i = 0; i < 200 && let_go < 100; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(let_go.load(), 100) << "the idle connections outnumber the board's room for them";
  for (int round = 0; round < 20; ++round) {
    EXPECT_THAT(ask("index"), StartsWith("QUORVEL board")) << "round " << round;
  }
  idling = false;
  board->stop(SIGTERM);
  for (auto& idler : idlers) {
    idler.join();
  }
}

// Another connection holds what the board must write to commit: SQLite's
// write lock, or PostgreSQL's row of the count. No acknowledgement may
// come until it lets go, and once one comes, the post is there.
class WriteLock {
 public:
  WriteLock(testing::StoreKind store, const fs::path& folder, const std::string& database)
      : store_(store), database_(database) {
    if (store_ == testing::StoreKind::sqlite) {
      EXPECT_EQ(sqlite3_open((folder / "board.db").c_str(), &sqlite_), SQLITE_OK);
      sqlite3_busy_timeout(sqlite_, 5000);
      EXPECT_EQ(sqlite3_exec(sqlite_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    } else {
      count_row_.emplace(database_);
    }
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;
  ~WriteLock() {
    if (sqlite_ != nullptr) {
      sqlite3_close(sqlite_);
    }
  }

  void release() {
    if (store_ == testing::StoreKind::sqlite) {
      EXPECT_EQ(sqlite3_exec(sqlite_, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    } else {
      EXPECT_TRUE(count_row_->release()) << "psql did not commit";
    }
  }

  // The first column of what `sql` selects, each row's as text.
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> values;
    if (store_ == testing::StoreKind::sqlite) {
      sqlite3_stmt* rows = nullptr;
      EXPECT_EQ(sqlite3_prepare_v2(sqlite_, sql.c_str(), -1, &rows, nullptr), SQLITE_OK) << sql;
      while (sqlite3_step(rows) == SQLITE_ROW) {
        values.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(rows, 0)));
      }
      sqlite3_finalize(rows);
      return values;
    }
    const testing::CommandRun psql =
        testing::run_command("psql -qAt '" + database_ + "' -c \"" + sql + "\"");
    std::istringstream lines(psql.output);
    for (std::string line; std::getline(lines, line);) {
      values.push_back(line);
    }
    EXPECT_EQ(psql.status, 0) << sql;
    return values;
  }

 private:
  testing::StoreKind store_;
  std::string database_;
  sqlite3* sqlite_ = nullptr;
  std::optional<testing::CountRowHolder> count_row_;
};

// Durability rests on a sync of the database between a post's arrival and
// its acknowledgement: a crash of the board alone cannot show a missing one,
// since the system's cache outlives the process, so the board's system calls
// are watched instead.
// Posts sent at once, while another connection holds SQLite's write lock,
// queue up and share the syncs of one commit: fewer syncs than posts.
TEST_F(BoardTest, EachAcknowledgementFollowsASyncOfItsPost) {
  board.reset();
  const fs::path trace = folder / "system-calls";
  board.emplace(folder, std::vector<std::string>{},
                std::vector<std::string>{"strace", "-f", "-qq", "-s", "24", "-o", trace.string(),
                                         "-e", "trace=%net,fsync,fdatasync"});
  constexpr int posts = 20;
  WriteLock holder(testing::StoreKind::sqlite, folder, database);
  asio::io_context context;
  std::vector<asio::ip::tcp::socket> peers;
  for (int i = 0; i < posts; ++i) {
    auto& peer = peers.emplace_back(context);
    peer.connect({asio::ip::make_address_v4("127.0.0.1"), board->port()});
    asio::write(peer, asio::buffer("post_synced" + std::to_string(i) + "_article"));
    peer.shutdown(asio::ip::tcp::socket::shutdown_send);
  }
  // Every post read before the lock goes, so that they wait for one commit.
  const auto until = std::chrono::steady_clock::now() + 20s;
  const auto read_by_the_board = [&] {
    const std::string calls = read_file(trace);
    int count = 0;
    for (auto at = calls.find("\"post_synced"); at != std::string::npos;
         at = calls.find("\"post_synced", at + 1)) {
      ++count;
    }
    return count;
  };
  while (read_by_the_board() < posts && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(read_by_the_board(), posts) << "the board had not read every post after 20 s";
  holder.release();
  for (auto& peer : peers) {
    ASSERT_THAT(testing::read_to_end(peer), StartsWith("Stored post"));
  }
  board->stop(SIGTERM);

  // Lines come in the order the calls were made, each after its thread's
  // id. A call that another thread interrupts is split in two: a sync or a
  // read counts once it has returned, a send from when it began.
  std::istringstream lines(read_file(trace));
  std::map<std::string, std::string> unfinished;  // the first half of a call, by thread
  std::map<int, int> synced_at_arrival;           // by the post's connection
  int acknowledged = 0;
  int synced = 0;  // since the first post arrived
  int synced_by_last_acknowledgement = 0;
  bool arrived = false;
  const auto take = [&](const std::string& call) {
    const auto name_end = call.find('(');
    const std::string name = call.substr(0, name_end);
    const int fd = std::atoi(call.c_str() + name_end + 1);
    if (name.starts_with("recv") && call.find("\"post_synced") != std::string::npos) {
      synced_at_arrival[fd] = synced;
      arrived = true;
    } else if ((name == "fsync" || name == "fdatasync") && arrived) {
      ++synced;
    } else if (name.starts_with("send") && call.find("\"Stored post") != std::string::npos) {
      ++acknowledged;
      EXPECT_GT(synced, synced_at_arrival.at(fd))
          << "acknowledgement " << acknowledged << " without a sync";
      synced_by_last_acknowledgement = synced;
    }
  };
  for (std::string line; std::getline(lines, line);) {
    // Short ids are padded.
    const auto space = line.find(' ');
    const std::string thread = line.substr(0, space);
    std::string call = line.substr(std::min(line.find_first_not_of(' ', space), line.size()));
    if (const auto cut = call.find(" <unfinished ...>"); cut != std::string::npos) {
      call.resize(cut);
      if (call.starts_with("send")) {
        take(call);
      } else {
        unfinished[thread] = call;
      }
    } else if (call.starts_with("<... ")) {
      if (const auto first = unfinished.find(thread); first != unfinished.end()) {
        take(first->second + call.substr(call.find('>') + 1));
        unfinished.erase(first);
      }
    } else {
      take(call);
    }
  }
  EXPECT_EQ(acknowledged, posts) << read_file(trace);
  EXPECT_LT(synced_by_last_acknowledgement, posts) << "a commit for each post";
}

// Posts that come while the store cannot commit queue up, and go in one
// commit once it can: the index then counts every row, and shows the
// newest names in the order the store gave them.
TEST_P(BoardOnEachStore, NoAcknowledgementComesBeforeTheCommit) {
  WriteLock holder(GetParam(), folder, database);
  constexpr int posts = 30;
  asio::io_context context;
  std::vector<asio::ip::tcp::socket> peers;
  std::vector<pollfd> answers;
  for (int i = 0; i < posts; ++i) {
    auto& peer = peers.emplace_back(context);
    peer.connect({asio::ip::make_address_v4("127.0.0.1"), board->port()});
    asio::write(peer, asio::buffer("post_held" + std::to_string(i) + "_until the commit"));
    peer.shutdown(asio::ip::tcp::socket::shutdown_send);
    answers.push_back({peer.native_handle(), POLLIN, 0});
  }
  EXPECT_EQ(::poll(answers.data(), answers.size(), 1000), 0)
      << "answered while the store could not commit";

  holder.release();
  for (auto& peer : peers) {
    EXPECT_THAT(testing::read_to_end(peer), StartsWith("Stored post"));
  }
  EXPECT_EQ(holder.column("SELECT count(*) FROM posts WHERE name LIKE 'held%'"),
            std::vector<std::string>{std::to_string(posts)})
      << "acknowledged, so committed";
  std::string newest = "Newest:\n";  // the index shows five
  for (const auto& name : holder.column("SELECT name FROM posts ORDER BY id DESC LIMIT 5")) {
    newest += "  " + name + "\n";
  }
  const std::string index = ask("index");
  EXPECT_THAT(index, HasSubstr("\n" + holder.column("SELECT count(*) FROM posts").at(0) +
                               " posts on the board.\n"));
  EXPECT_THAT(index, HasSubstr(newest));
}

// A name made of characters that show as nothing looks empty, or like
// another name: each of them shows as a mark, as the bidirectional
// controls do. A letter keeps a few combining marks, as scripts stack them,
// and loses the rest, which would cover the lines around.
TEST_F(BoardTest, InvisibleCharactersShowAsMarksAndMarksStackFourHigh) {
  const std::string mark = "\xe2\x90\xa6";       // U+2426
  const std::string acute = "\xcc\x81";          // U+0301 COMBINING ACUTE ACCENT
  const std::string enclosing = "\xe2\x83\x9d";  // U+20DD COMBINING ENCLOSING CIRCLE
  std::string zalgo = "z";
  for (int i = 0; i < 2000; ++i) {
    zalgo += acute;
  }
  const struct {
    std::string name;
    std::string shown;
  } cases[] = {
      {"\xef\xbb\xbf"
       "admin",
       mark + "admin"},                                            // U+FEFF before a name
      {"a\xe2\x80\x8b\xe2\x80\x8d", "a" + mark + "\xe2\x80\x8d"},  // U+200B U+200D
      {"a\xc2\xad"
       "b",
       "a" + mark + "b"},                                       // U+00AD SOFT HYPHEN
      {"x\xe2\x81\xa0y\xe3\x85\xa4", "x" + mark + "y" + mark},  // U+2060, Hangul filler U+3164
      {"\xf3\xa0\x81\x81tag", mark + "tag"},  // U+E0041 TAG LATIN CAPITAL LETTER A
      {zalgo.substr(0, 1 + 40 * acute.size()) + "q", "z" + acute + acute + acute + acute + "q"},
      {"e" + acute + enclosing + "e" + acute, "e" + acute + enclosing + "e" + acute},
      {"\xe1\xba\xbf"
       "t Nam",
       "\xe1\xba\xbf"
       "t Nam"},  // U+1EBF, composed: no marks at all
  };
  for (const auto& c : cases) {
    ASSERT_THAT(ask_half_closed("post_" + c.name + "_hidden in plain sight"),
                HasSubstr(" under \"" + c.shown + "\".\n"))
        << c.shown;
    EXPECT_THAT(ask("index"), HasSubstr("\n  " + c.shown + "\n")) << c.shown;
  }
  ASSERT_THAT(ask_half_closed("post_zalgo_" + zalgo), StartsWith("Stored post"));
  EXPECT_THAT(ask("zalgo"), HasSubstr("\nzalgo: z" + acute + acute + acute + acute + "\n"));
}

// A name that draws nothing would be listed as a blank entry, or one that
// looks like nobody's: it is refused as no name, and a name with one
// character that draws something among such characters is stored.
TEST_F(BoardTest, NamesThatDrawNothingAreRefusedAsNoName) {
  const std::string refused = "Not stored: a post needs a name. Type it in the request field.\n";
  const struct {
    std::string name;
    bool stored;
  } cases[] = {
      {" ", false},
      {"\xc2\xa0", false},                         // U+00A0 NO-BREAK SPACE
      {"\xe2\x80\x83", false},                     // U+2003 EM SPACE
      {"\xe3\x80\x80", false},                     // U+3000 IDEOGRAPHIC SPACE
      {"\xe2\xa0\x80", false},                     // U+2800 BRAILLE PATTERN BLANK
      {"\xcd\x8f", false},                         // U+034F COMBINING GRAPHEME JOINER, alone
      {"\xef\xb8\x8f", false},                     // U+FE0F VARIATION SELECTOR-16, alone
      {"\xe2\x80\x8d\xe2\x80\x8f", false},         // U+200D ZWJ and U+200F RLM
      {"\xe3\x85\xa4\xef\xbb\xbf", false},         // the Hangul filler U+3164, U+FEFF
      {"\t \xe2\x80\x8b\xf3\xa0\x80\x81", false},  // a tab, U+200B, the tag U+E0001
      {"\xc2\x85\x7f", false},                     // NEL and DEL
      {"\xe2\x9d\xa4\xef\xb8\x8f", true},          // U+2764 HEAVY BLACK HEART with U+FE0F
      {"\xe3\x80\x80.\xe3\x80\x80", true},         // a full stop between two U+3000
      {"\xcc\x81", true},                          // U+0301 COMBINING ACUTE ACCENT, drawn alone
      {"\xe1\x9a\x80", true},                      // U+1680 OGHAM SPACE MARK, drawn as a stroke
  };
  int posts = 1;
  for (const auto& c : cases) {
    const std::string reply = ask_half_closed("post_" + c.name + "_an article");
    if (c.stored) {
      ++posts;
      EXPECT_THAT(reply, StartsWith("Stored post #")) << c.name;
    } else {
      EXPECT_EQ(reply, refused) << c.name;
    }
  }
  EXPECT_THAT(ask("index"), HasSubstr("\n" + std::to_string(posts) + " posts on the board."));
}

// A removal that cannot take the write lock names the program that holds
// it, as the board does at start, and removes nothing.
TEST_F(BoardTest, ARemovalUnderAHeldWriteLockNamesItsHolder) {
  const std::string db = (folder / "board.db").string();
  WriteLock held(testing::StoreKind::sqlite, folder, "");
  const fs::path out = folder / "remove";
  fs::create_directories(out);
  EXPECT_EQ(wait_exit(spawn_board({"remove", "--db", db, "--name", "welcome"}, out)), 1);
  EXPECT_EQ(read_file(out / "stderr"),
            "quorvel-board: nothing removed: another program (board_test, pid " +
                std::to_string(getpid()) + ") holds a write lock on " + db +
                "; let it finish its transaction, then remove again\n");
  EXPECT_EQ(read_file(out / "stdout"), "");
  held.release();
  EXPECT_THAT(ask("welcome"), HasSubstr("welcome:"));
}

TEST_F(BoardTest, StopsCleanlyOnSigtermWithinTwoSeconds) {
  board.reset();
  board.emplace(folder, std::vector<std::string>{"--metrics", "127.0.0.1:0"});
  std::atomic<bool> sending{true};
  std::thread slow([&sending, port = board->port()] {
    asio::io_context context;
    asio::ip::tcp::socket peer(context);
    peer.connect({asio::ip::make_address_v4("127.0.0.1"), port});
    peer.set_option(asio::ip::tcp::no_delay(true));
    std::error_code failed;
    asio::write(peer, asio::buffer(std::string_view("post_slow_")), failed);
    while (sending && !failed) {
      std::this_thread::sleep_for(20ms);
      asio::write(peer, asio::buffer(std::string_view(".")), failed);
    }
  });
  // The slow post is served from its first bytes on.
  const unsigned short metrics = testing::metrics_port(board->log());
  EXPECT_EQ(testing::connections_open_once(metrics, 1), 1)
      << "the slow post was not being served after 20 s";
  const auto asked_to_stop = std::chrono::steady_clock::now();
  EXPECT_EQ(board->stop(SIGTERM), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - asked_to_stop, 2s);
  sending = false;
  slow.join();
  EXPECT_THAT(board->log(), HasSubstr("finishing 1 open connection"));
  EXPECT_THAT(board->log(), HasSubstr("stopped"));
}

// A wrapper that execs the board leaves no child to find, and a board
// stopped once has no process: the signal goes to the board, or nowhere,
// never to the tests' own process group (pid 0).
TEST_F(BoardTest, StoppingSignalsTheBoardAloneOnceAndAfter) {
  board.reset();
  board.emplace(folder, std::vector<std::string>{}, std::vector<std::string>{"env"});
  EXPECT_THAT(ask("welcome"), HasSubstr("welcome:"));
  EXPECT_EQ(board->stop(SIGTERM), 0);
  EXPECT_THAT(board->log(), HasSubstr("stopped"));
  EXPECT_EQ(board->stop(SIGTERM), 0);
  EXPECT_EQ(board->stop_within(SIGTERM, 1s), 0);
}

TEST(BoardCommandLine, AnswersHelpVersionAndBadOptions) {
  const fs::path folder = fs::temp_directory_path() / ("quorvel-cli-" + std::to_string(getpid()));
  fs::create_directories(folder);
  const struct {
    std::vector<std::string> arguments;
    int exit_code;
    const char* in_stdout;
    std::string in_stderr;
  } cases[] = {
      {{"--help"}, 0, "--max-connections", ""},
      {{"--help"}, 0, "--post-limit N", ""},
      {{"--help"}, 0, "--max-connections-per-address N", ""},
      {{"--help"}, 0, "--proxy-protocol", ""},
      {{"--help"}, 0, "--proxy-from CIDR[,CIDR...]", ""},
      {{"--proxy-from", "192.0.2.20"}, 2, "", "--proxy-from needs --proxy-protocol"},
      {{"--proxy-protocol", "--proxy-from", "haproxy.example"}, 2, "", "--proxy-from takes"},
      {{"--proxy-protocol", "--proxy-from", ""}, 2, "", "--proxy-from takes"},
      {{"--version"}, 0, "quorvel-board 1.", ""},
      {{"--bogus"}, 2, "", "unknown option"},
      {{"--listen"}, 2, "", "needs a value"},
      {{"--listen", "127.0.0.1"}, 2, "", "HOST:PORT"},
      {{"--listen", "127.0.0.1:70000"}, 2, "", "HOST:PORT"},
      {{"--max-connections", "0"}, 2, "", "--max-connections"},
      {{"--max-connections-per-address", "-1"}, 2, "", "--max-connections-per-address takes"},
      {{"--threads", "0"}, 2, "", "--threads takes"},
      {{"--threads=many"}, 2, "", "--threads takes"},
      {{"--post-limit", "-1"}, 2, "", "--post-limit takes"},
      {{"--min-free-space", "1T"}, 2, "", "--min-free-space takes"},
      {{"--min-free-space", "G"}, 2, "", "--min-free-space takes"},
      {{"--help"}, 0, "quorvel-board remove [--db PATH|URI] N... | --name NAME", ""},
      {{"remove"}, 2, "", "remove needs the posts' numbers or --name NAME"},
      {{"--help"}, 0, "--metrics HOST:PORT", ""},
      {{"--metrics", "localhost:9100"}, 2, "", "--metrics takes an IP address and a port"},
      {{"--metrics", "9100"}, 2, "", "--metrics takes an IP address and a port"},
      {{"remove", "--db", "a.db", "1", "--name", "spam"}, 2, "", "not both"},
      {{"remove", "--db", "a.db", "first"}, 2, "", "'first' is not a post's number"},
      {{"remove", "--db", (folder / "missing.db").string(), "1"}, 1, "", "nothing removed"},
      {{"--listen", "::1:8000"}, 2, "", "[::1]:8000"},
      {{"--listen", "[::1:8000"}, 2, "", "HOST:PORT"},
      {{"--db", "a.db", "stray"}, 2, "", "unexpected argument 'stray'"},
      {{"--db", (folder / "missing" / "board.db").string(), "--listen", "127.0.0.1:0"},
       1,
       "",
       "cannot open " + (folder / "missing" / "board.db").string() + ": its folder " +
           (folder / "missing").string() +
           " does not exist; create it, or give --db a file in a folder that does"},
      {{"-h"}, 0, "--log-requests N", ""},
      {{"--version", "extra"}, 2, "", "unexpected argument 'extra'"},
      {{"--help", "--bogus"}, 2, "", "unknown option '--bogus'"},
  };
  for (const auto& c : cases) {
    const int code = wait_exit(spawn_board(c.arguments, folder));
    EXPECT_EQ(code, c.exit_code) << c.arguments[0];
    EXPECT_THAT(read_file(folder / "stdout"), HasSubstr(c.in_stdout)) << c.arguments[0];
    EXPECT_THAT(read_file(folder / "stderr"), HasSubstr(c.in_stderr)) << c.arguments[0];
  }
  fs::remove_all(folder);
}

// The reasons that an operator can act on are told in words of their own.
TEST(BoardCommandLine, SaysWhyItCannotStart) {
  asio::io_context context;
  asio::ip::tcp::acceptor taken(context, {asio::ip::make_address_v4("127.0.0.1"), 0});
  const fs::path folder = fs::temp_directory_path() / ("quorvel-busy-" + std::to_string(getpid()));
  fs::create_directories(folder);
  std::ifstream unprivileged_from("/proc/sys/net/ipv4/ip_unprivileged_port_start");
  int first_unprivileged = 1024;
  unprivileged_from >> first_unprivileged;
  // Root may listen on any port and write any file, so as root the board
  // runs as nobody.
  bool ordinary_user_can_run = false;
  const std::vector<std::string> as_nobody =
      testing::as_ordinary_user(folder, ordinary_user_can_run);
  // A database that the board may not write, in a folder that it may.
  fs::permissions(folder, fs::perms::all);
  const std::string read_only = (folder / "read-only.db").string();
  std::ofstream(read_only).close();
  fs::permissions(read_only,
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const std::string writable = (folder / "b.db").string();
  // A folder that the board's user may not enter, as another unit's state
  // directory.
  const fs::path closed = folder / "closed";
  fs::create_directories(closed);
  fs::permissions(closed, fs::perms::owner_all);
  const struct {
    std::string listen;
    std::string db;
    std::vector<std::string> wrapper;
    std::string said;
  } cases[] = {
      {"127.0.0.1:" + std::to_string(taken.local_endpoint().port()),
       writable,
       {},
       "is already in use; is another board running?"},
      {"127.0.0.1:1", writable, as_nobody,
       "port 1 is privileged and this user may not listen on it"},
      {"127.0.0.1:0", read_only, as_nobody,
       "quorvel-board: cannot write " + read_only + ": Permission denied"},
      {"127.0.0.1:0", (closed / "b.db").string(), as_nobody,
       "quorvel-board: cannot open " + (closed / "b.db").string() +
           ": this user may not enter its folder " + closed.string() +
           " (Permission denied); give --db a file in a folder that it may write"},
  };
  for (const auto& c : cases) {
    if ((c.listen.ends_with(":1") && first_unprivileged <= 1) ||
        (c.wrapper == as_nobody && !ordinary_user_can_run)) {
      continue;  // anyone may listen on any port here, or nobody cannot run the board
    }
    EXPECT_EQ(wait_exit(spawn_board({"--listen", c.listen, "--db", c.db}, folder, c.wrapper)), 1)
        << c.said;
    EXPECT_THAT(read_file(folder / "stderr"), HasSubstr(c.said));
    // A port is told before the store is opened, which can take a minute.
    EXPECT_FALSE(fs::exists(writable)) << c.said;
  }
  fs::remove_all(folder);
}

INSTANTIATE_TEST_SUITE_P(Stores, BoardOnEachStore, testing::each_store(), testing::store_name);

}  // namespace
}  // namespace quorvel
