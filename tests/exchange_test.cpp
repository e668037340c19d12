#include "exchange.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <optional>
#include <stdexcept>

#include "exchange_support.hpp"
#include "scripted_board.hpp"
#include "wire/utf8.hpp"

namespace quorvel {
namespace {

using testing::in_parts;
using testing::of_kind;
using testing::ScriptedBoard;
using Kind = testing::Script::Kind;
using namespace std::chrono_literals;

std::string lines_for(unsigned short port) {
  return "Succesfully connected to ('127.0.0.1', " + std::to_string(port) +
         ")\nKilling connection...\n";
}

struct ExchangeCase {
  const char* name;
  testing::Script script;
  std::string request;
  std::optional<std::string> reply;  // nullopt: ffre must keep "---"
  bool throws_not_utf8 = false;
  std::string tail_after_connected;  // lines after "Succesfully connected", "" for the usual
};

void PrintTo(const ExchangeCase& scenario, std::ostream* os) { *os << scenario.name; }

class ExchangeTest : public ::testing::TestWithParam<ExchangeCase> {
 protected:
  // Long enough that a server which stays open is left by the silence rule
  // and not by the limit.
  void SetUp() override { ffre = "---"; }
  const testing::WaitLimit limit{1000ms};
};

TEST_P(ExchangeTest, LeavesReplyAndLines) {
  const ExchangeCase& scenario = GetParam();
  std::optional<ScriptedBoard> board;
  board.emplace(scenario.script);
  bool threw = false;
  const std::string printed = testing::printed_by([&] {
    try {
      conn_sub_server({"127.0.0.1", board->port()}, scenario.request);
    } catch (const std::range_error&) {
      threw = true;
    }
  });
  const unsigned short port = board->port();
  const auto requests = board->requests();
  board.reset();

  EXPECT_EQ(threw, scenario.throws_not_utf8);
  EXPECT_EQ(ffre, scenario.reply.value_or("---"));
  if (scenario.tail_after_connected.empty()) {
    EXPECT_EQ(printed, lines_for(port));
    EXPECT_EQ(errore, "");
  } else {
    EXPECT_EQ(printed, "Succesfully connected to ('127.0.0.1', " + std::to_string(port) + ")\n" +
                           scenario.tail_after_connected);
    EXPECT_NE(errore, "");
  }
  ASSERT_EQ(requests.size(), 1U);
  if (scenario.script.kind != Kind::reset_after_request) {
    EXPECT_EQ(requests[0], scenario.request) << "the server must get the request's exact bytes";
  }
}

ExchangeCase completed(const char* name, testing::Script script, std::string request,
                       std::string reply) {
  return {name, std::move(script), std::move(request), std::move(reply), false, ""};
}

ExchangeCase not_utf8(const char* name, testing::Script script) {
  return {name, std::move(script), "index", std::nullopt, true, ""};
}

ExchangeCase connection_error(const char* name, testing::Script script, std::string request,
                              const std::string& description) {
  return {name,
          std::move(script),
          std::move(request),
          std::nullopt,
          false,
          "Connection error \n" + description + "\n"};
}

INSTANTIATE_TEST_SUITE_P(
    Exchanges, ExchangeTest,
    ::testing::Values(
        completed("reply", testing::replying("the index"), "index", "the index"),
        completed("exact_bytes", testing::replying("ok"), "post_a b__c_\xc3\xa9 ", "ok"),
        completed("empty_request_sends_nothing", testing::replying("help"), "", "help"),
        completed("empty_reply", of_kind(Kind::close_without_reply), "index", ""),
        completed("request_larger_than_the_socket_buffers", testing::replying("ok"),
                  std::string(8 << 20, 'q'), "ok"),
        completed("longer_than_limit", testing::replying(std::string(5000, 'x')), "index",
                  std::string(4096, 'x')),
        completed("two_parts_20ms_apart", in_parts({"first half, ", "second half"}, 20ms), "index",
                  "first half, second half"),
        // Longer than any fixed pause short enough not to be felt, as when a
        // lost segment comes again after the retransmission time-out.
        completed("second_part_after_a_retransmission_time_out",
                  in_parts({"first half, ", "second half"}, 220ms), "index",
                  "first half, second half"),
        completed(
            "server_that_stays_open_after_its_reply",
            [] {
              auto script = in_parts({"first half, ", "second half"}, 20ms);
              script.kind = Kind::reply_and_stay_open;
              return script;
            }(),
            "index", "first half, second half"),
        completed("character_split_across_parts", in_parts({"caf\xc3", "\xa9"}, 20ms), "index",
                  "caf\xc3\xa9"),
        not_utf8("character_split_at_limit",
                 testing::replying(std::string(4095, 'a') + "\xc3\xa9 and more")),
        not_utf8("overlong_form", testing::replying("bad \xc0\xaf")),
        connection_error("reset_while_reading", of_kind(Kind::reset_after_request), "index",
                         "[Errno 104] Connection reset by peer"),
        connection_error("reply_time_out", of_kind(Kind::stay_silent), "index",
                         "[Errno 110] Connection timed out"),
        connection_error("empty_request_to_silent_server_times_out", of_kind(Kind::stay_silent), "",
                         "[Errno 110] Connection timed out")),
    [](const auto& info) { return std::string(info.param.name); });

class ExchangeFailureTest : public ::testing::Test {
 protected:
  void SetUp() override { ffre = "earlier reply"; }
  const testing::WaitLimit limit{300ms};
};

TEST_F(ExchangeFailureTest, RefusedConnectionWritesOnlyTheError) {
  EXPECT_EQ(testing::printed_by([] {
              conn_sub_server({"127.0.0.1", testing::closed_port()}, "index");
            }),
            "Connection error \n[Errno 111] Connection refused\n");
  EXPECT_EQ(ffre, "earlier reply");
  EXPECT_EQ(errore, "Connection refused");
}

// The limit runs from the connect's start and from the request's sending,
// not from each piece of a reply: whatever the server does, the exchange
// ends once the limit has passed, a slice or two later at most, with or
// without a window that waits a slice at a time. The margin also holds the
// delay of a loaded machine in waking the thread up.
TEST_F(ExchangeFailureTest, EndsOnceTheLimitHasPassedWhateverTheServerDoes) {
  constexpr auto margin = 2 * wait_slice + 100ms;
  // A listener whose queue is full drops new handshakes, so a connect hangs.
  asio::io_context context;
  asio::ip::tcp::acceptor full(context);
  full.open(asio::ip::tcp::v4());
  full.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
  full.listen(0);
  std::vector<asio::ip::tcp::socket> queued;
  for (int i = 0; i < 4; ++i) {
    // Started and never waited for: the handshakes only need to be in flight.
    queued.emplace_back(context).async_connect(full.local_endpoint(), [](std::error_code) {});
  }
  std::this_thread::sleep_for(50ms);
  // A byte every 10 ms, for ten times the limit.
  ScriptedBoard trickling(
      in_parts(std::vector<std::string>(exchange_wait_limit * 10 / 10ms, "d"), 10ms));
  const struct {
    const char* name;
    unsigned short port;
    std::string printed;
    const char* left_in_ffre;  // a regular expression
  } cases[] = {
      {"connect that hangs", full.local_endpoint().port(),
       "Connection error \n[Errno 110] Connection timed out\n", "earlier reply"},
      {"reply that trickles past the limit", trickling.port(), lines_for(trickling.port()),
       "d+"},  // what came in time
  };
  for (const bool framed : {false, true}) {
    exchange_waiting = framed ? +[] { return true; } : nullptr;
    for (const auto& c : cases) {
      ffre = "earlier reply";
      const auto started = std::chrono::steady_clock::now();
      const std::string printed = testing::printed_by([&] {
        conn_sub_server({"127.0.0.1", c.port}, "index");
      });
      const auto waited = std::chrono::steady_clock::now() - started;
      EXPECT_EQ(printed, c.printed) << c.name;
      EXPECT_GE(waited, exchange_wait_limit) << c.name;
      EXPECT_LT(waited, exchange_wait_limit + margin) << c.name << (framed ? ", framed" : "");
      EXPECT_THAT(ffre, ::testing::MatchesRegex(c.left_in_ffre)) << c.name;
    }
  }
  exchange_waiting = nullptr;
}

TEST_F(ExchangeFailureTest, PortOutOfRangeIsRefusedWithoutAttempt) {
  for (const long long port : {-1LL, 65536LL, 70000LL, std::numeric_limits<long long>::max()}) {
    const std::string printed = testing::printed_by([&] {
      EXPECT_THROW(conn_sub_server({"127.0.0.1", port}, "index"), std::out_of_range) << port;
    });
    EXPECT_EQ(printed, "") << port;
    EXPECT_EQ(ffre, "earlier reply");
  }
}

TEST_F(ExchangeFailureTest, UnresolvableHostIsAConnectionErrorBeforeThePortIsChecked) {
  const std::string printed = testing::printed_by([] {
    EXPECT_NO_THROW(conn_sub_server({"bad host", 70000}, "index"));
  });
  EXPECT_THAT(printed, ::testing::StartsWith("Connection error \n[Errno "));
  EXPECT_EQ(ffre, "earlier reply");
  EXPECT_NE(errore, "");
}

TEST(Utf8Check, AcceptsWellFormedAndRefusesMalformed) {
  struct Sample {
    const char* what;
    std::string bytes;
    bool valid;
  };
  const Sample samples[] = {
      {"empty", "", true},
      {"ascii with controls", std::string("a\0b\x01\x7f", 5), true},
      {"two-byte", "\xc3\xa9", true},
      {"three-byte", "\xe2\x82\xac", true},
      {"four-byte", "\xf0\x9f\x98\x80", true},
      {"largest code point", "\xf4\x8f\xbf\xbf", true},
      {"right-to-left override", "\xe2\x80\xae", true},
      {"overlong slash", "\xc0\xaf", false},
      {"overlong three-byte", "\xe0\x80\xaf", false},
      {"overlong four-byte", "\xf0\x80\x80\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"five-byte lead", "\xf8\x88\x80\x80\x80", false},
      {"lone continuation", "\x80", false},
      {"truncated two-byte", "\xc3", false},
      {"truncated four-byte", "\xf0\x9f\x98", false},
      {"bad continuation", "\xc3\x28", false},
      {"byte FF", "\xff", false},
  };
  for (const auto& sample : samples) {
    EXPECT_EQ(is_valid_utf8(sample.bytes), sample.valid) << sample.what;
  }
}

// Where a cut or a count of characters may fall: every byte of a character
// but its first is a continuation, and bytes that are not UTF-8 stand alone.
TEST(Utf8Check, TellsWhereACharacterStarts) {
  struct Sample {
    const char* what;
    char byte;
    bool starts;
  };
  const Sample samples[] = {
      {"NUL", '\x00', true},
      {"ASCII letter", 'a', true},
      {"DEL", '\x7f', true},
      {"lowest continuation", '\x80', false},
      {"two-byte's continuation", '\xa9', false},
      {"highest continuation", '\xbf', false},
      {"overlong lead", '\xc0', true},
      {"two-byte lead", '\xc3', true},
      {"three-byte lead", '\xe2', true},
      {"four-byte lead", '\xf0', true},
      {"byte FF", '\xff', true},
  };
  for (const auto& sample : samples) {
    EXPECT_EQ(starts_character(sample.byte), sample.starts) << sample.what;
  }
}

// Each character's code point and length; a byte that leads no well-formed
// character (overlong, a surrogate, past U+10FFFF, cut short, a stray
// continuation) is taken alone, so that a reader always moves on.
TEST(Utf8Check, ReadsEachCodePointAndTakesABadByteAlone) {
  const struct {
    const char* what;
    std::string_view text;
    std::size_t length;
    char32_t value;
    bool valid;
  } cases[] = {
      {"ASCII", "a", 1, U'a', true},
      {"two bytes", "\xc3\xa9!", 2, U'\u00e9', true},
      {"three bytes", "\xe2\x82\xac", 3, U'\u20ac', true},
      {"four bytes", "\xf0\x9f\x98\x80", 4, U'\U0001f600', true},
      {"overlong", "\xc0\x80", 1, 0xC0, false},
      {"surrogate", "\xed\xa0\x80", 1, 0xED, false},
      {"past U+10FFFF", "\xf4\x90\x80\x80", 1, 0xF4, false},
      {"cut short", "\xe2\x82", 1, 0xE2, false},
      {"stray continuation", "\x80", 1, 0x80, false},
  };
  for (const auto& c : cases) {
    const CodePoint read = next_code_point(c.text, 0);
    EXPECT_EQ(read.value, c.value) << c.what;
    EXPECT_EQ(read.length, c.length) << c.what;
    EXPECT_EQ(read.valid, c.valid) << c.what;
  }
  EXPECT_EQ(next_code_point("a\xe2\x82\xac", 1).value, U'\u20ac');
}

TEST(Utf8Check, CutsBeforeTheCharacterThatTheLimitSplits) {
  const std::string_view euros = "\xe2\x82\xac\xe2\x82\xac";  // two of three bytes each
  EXPECT_EQ(cut_at_character(euros, 6), euros);
  EXPECT_EQ(cut_at_character(euros, 5), euros.substr(0, 3));
  EXPECT_EQ(cut_at_character(euros, 3), euros.substr(0, 3));
  EXPECT_EQ(cut_at_character(euros, 2), "");
  EXPECT_EQ(cut_at_character("abc", 2), "ab");
}

}  // namespace
}  // namespace quorvel
