// The board's metrics as a monitoring system meets them: a real Prometheus
// scraping them while a crowd holds connections to them and says nothing,
// their text as promtool reads it, and a stop that the exposer does not
// hold up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <asio/ip/tcp.hpp>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "hostile_clients.hpp"
#include "plain_client.hpp"
#include "running_board.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::BoardTest;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using steady = std::chrono::steady_clock;

// The port in the log's "metrics at http://127.0.0.1:PORT/metrics", or 0.
unsigned short metrics_port(const std::string& log) {
  const std::string before = "metrics at http://127.0.0.1:";
  const auto at = log.find(before);
  return at == std::string::npos
             ? 0
             : static_cast<unsigned short>(std::stoi(log.substr(at + before.size())));
}

// What a plain HTTP GET of `target` on 127.0.0.1:`port` gets, head and body.
std::string http_get(unsigned short port, const std::string& target) {
  return testing::plain_exchange({asio::ip::make_address_v4("127.0.0.1"), port},
                                 "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n",
                                 testing::left_open())
      .reply;
}

// `count` connections to 127.0.0.1:`port` that never send a byte, each
// opened again as soon as the other side closes it, from construction to
// destruction: a crowd that holds what it can of a server's workers.
class IdleCrowd {
 public:
  IdleCrowd(unsigned short port, int count)
      : holder_([this, port, count] {
          asio::io_context context;
          const asio::ip::tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), port);
          std::vector<asio::ip::tcp::socket> idle;
          for (int i = 0; i < count; ++i) {
            idle.emplace_back(context).connect(at);
          }
          opened_ = true;
          std::vector<pollfd> watched(idle.size());
          while (!ending_) {
            for (std::size_t i = 0; i < idle.size(); ++i) {
              watched[i] = {idle[i].native_handle(), POLLIN, 0};
            }
            if (::poll(watched.data(), watched.size(), 20) <= 0) {
              continue;
            }
            for (std::size_t i = 0; i < idle.size(); ++i) {
              if (watched[i].revents != 0) {
                idle[i] = asio::ip::tcp::socket(context);
                std::error_code failed;
                idle[i].connect(at, failed);
                ++reopened_;
              }
            }
          }
        }) {
    // The crowd is there before the test goes on: it connects on loopback,
    // which the tests' own limit bounds.
    const auto until = steady::now() + 10s;
    while (!opened_ && steady::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(opened_) << "the idle crowd did not connect within 10 s";
  }
  IdleCrowd(const IdleCrowd&) = delete;
  IdleCrowd& operator=(const IdleCrowd&) = delete;
  ~IdleCrowd() {
    ending_ = true;
    holder_.join();
  }

  // How many of its connections the other side has closed so far.
  long reopened() const { return reopened_; }

 private:
  std::atomic<bool> opened_{false};
  std::atomic<bool> ending_{false};
  std::atomic<long> reopened_{0};
  std::thread holder_;
};

// A Prometheus server scraping 127.0.0.1:`target` every second, each
// scrape given up after a second, as the job "board"; stopped with the
// object.
class Prometheus {
 public:
  Prometheus(const std::filesystem::path& folder, unsigned short target)
      : folder_(folder), port_(testing::closed_port()) {
    std::filesystem::create_directories(folder_);
    std::ofstream(folder_ / "prometheus.yml")
        << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
           "scrape_configs:\n  - job_name: board\n    static_configs:\n"
           "      - targets: ['127.0.0.1:"
        << target << "']\n";
    pid_ = testing::spawn({"prometheus", "--config.file=" + (folder_ / "prometheus.yml").string(),
                           "--storage.tsdb.path=" + (folder_ / "data").string(),
                           "--web.listen-address=127.0.0.1:" + std::to_string(port_)},
                          folder_);
  }
  Prometheus(const Prometheus&) = delete;
  Prometheus& operator=(const Prometheus&) = delete;
  ~Prometheus() {
    kill(pid_, SIGTERM);
    testing::wait_exit(pid_);
  }

  // The single number that the instant query `query` gives now, or -1
  // while Prometheus has none (or does not answer yet).
  double number(const std::string& query) const {
    std::string escaped;
    for (const char c : query) {
      static constexpr std::string_view hex = "0123456789ABCDEF";
      escaped += std::isalnum(static_cast<unsigned char>(c)) != 0
                     ? std::string(1, c)
                     : std::string{'%', hex[static_cast<unsigned char>(c) >> 4U],
                                   hex[static_cast<unsigned char>(c) & 15U]};
    }
    const std::string reply = http_get(port_, "/api/v1/query?query=" + escaped);
    // The result's "value":[time,"number"].
    const auto value = reply.find("\"value\":[");
    const auto quote = value == std::string::npos ? value : reply.find(",\"", value);
    return quote == std::string::npos ? -1 : std::stod(reply.substr(quote + 2));
  }

  std::string log() const { return testing::read_file(folder_ / "stderr"); }

 private:
  std::filesystem::path folder_;
  unsigned short port_;
  pid_t pid_ = 0;
};

// One idle connection used to hold the exposer's only worker for its 30 s
// request timeout, and a Prometheus saw the board down at nearly every
// scrape. A hundred of them, each opened again as soon as it is closed,
// leave every scrape answered within its second.
TEST_F(BoardTest, PrometheusScrapesTheMetricsBesideAnIdleCrowd) {
  if (testing::run_command("command -v prometheus >/dev/null").status != 0) {
    GTEST_SKIP() << "no prometheus here";
  }
  board.reset();
  board.emplace(folder, std::vector<std::string>{"--metrics", "127.0.0.1:0"});
  const unsigned short port = metrics_port(board->log());
  ASSERT_NE(port, 0) << board->log();
  const IdleCrowd crowd(port, 100);
  const Prometheus prometheus(folder / "prometheus", port);

  constexpr int scrapes = 5;
  const std::string scraped = "count_over_time(up[1m])";
  const auto until = steady::now() + 60s;
  while (prometheus.number(scraped) < scrapes && steady::now() < until) {
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_GE(prometheus.number(scraped), scrapes)
      << "Prometheus made no " << scrapes << " scrapes within 60 s\n"
      << prometheus.log();
  // Both over the same minute: a scrape that comes between the two queries
  // is counted in both, as up or down.
  EXPECT_EQ(prometheus.number("count_over_time(up[1m]) - sum_over_time(up[1m])"), 0)
      << "scrapes that found the board down";
  EXPECT_GT(crowd.reopened(), 0) << "the exposer never closed an idle connection";
}

// What the board serves at /metrics is Prometheus's text format as its own
// checker reads it, after requests of every kind and outcome.
TEST_F(BoardTest, TheMetricsPassPromtoolsCheck) {
  if (testing::run_command("command -v promtool >/dev/null").status != 0) {
    GTEST_SKIP() << "no promtool here";
  }
  board.reset();
  board.emplace(folder, std::vector<std::string>{"--metrics", "127.0.0.1:0"});
  const unsigned short port = metrics_port(board->log());
  ASSERT_NE(port, 0) << board->log();
  ASSERT_THAT(ask("index"), StartsWith("QUORVEL board"));
  ASSERT_THAT(ask_half_closed("post_checked_hello"), StartsWith("Stored post"));
  ASSERT_THAT(ask_half_closed("post__nameless"), StartsWith("Not stored:"));
  ASSERT_THAT(ask("hello"), HasSubstr("checked: hello"));
  const std::string reply = http_get(port, "/metrics");
  ASSERT_THAT(reply, StartsWith("HTTP/1.1 200 OK"));
  std::ofstream(folder / "metrics.txt") << reply.substr(reply.find("\r\n\r\n") + 4);
  const auto checked = testing::run_command("promtool check metrics < '" +
                                            (folder / "metrics.txt").string() + "' 2>&1");
  EXPECT_EQ(checked.status, 0) << checked.output;
  EXPECT_EQ(checked.output, "");
}

// The exposer once stopped only two seconds after the last connection to
// it, on top of the grace that open connections have: past the board's
// documented 2 s when Prometheus, scraping once a second, scraped it
// during the grace.
TEST_F(BoardTest, ABoardScrapedWhileItStopsStopsWithinTwoSeconds) {
  board.reset();
  board.emplace(folder, std::vector<std::string>{"--metrics", "127.0.0.1:0"});
  const unsigned short port = metrics_port(board->log());
  ASSERT_NE(port, 0) << board->log();
  const testing::SlowPost coming(board->port());
  const auto until = steady::now() + 10s;
  while (http_get(port, "/metrics").find("quorvel_board_connections_open 1") == std::string::npos &&
         steady::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_THAT(http_get(port, "/metrics"), HasSubstr("quorvel_board_connections_open 1"))
      << "the slow post took no slot within 10 s";
  std::thread scraper([this, port] {
    const auto signalled_by = steady::now() + 10s;
    while (board->log().find("finishing 1 open connection") == std::string::npos &&
           steady::now() < signalled_by) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_THAT(http_get(port, "/metrics"), HasSubstr("quorvel_board_connections_open 1"))
        << "scraped at the signal";
    std::this_thread::sleep_for(1s);  // Prometheus's cadence, within the grace of 1.5 s
    EXPECT_THAT(http_get(port, "/metrics"), HasSubstr("quorvel_board_connections_open 1"))
        << "scraped a second later";
  });
  EXPECT_EQ(board->stop_within(SIGTERM, 2s), 0) << board->log();
  scraper.join();
}

}  // namespace
}  // namespace quorvel
