// How long a well-behaved client waits on a board that hostile clients
// attack, beside the same client on the same board alone: the client's
// own exchange, ten indexes, then a post, over and over for SECONDS each
// way.
// The hostile clients are those of the board's test (tests/hostile_clients.hpp).
// Then the same client again, while IDLE connections that send nothing are
// each opened again as soon as the board lets it go. The hostile and idle
// clients come from 127.0.0.2, the well-behaved one from 127.0.0.1.
//
//   hostile_load PORT SECONDS [IDLE]
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "exchange.hpp"
#include "hostile_clients.hpp"
#include "quiet_stdout.hpp"

namespace {

using steady = std::chrono::steady_clock;

struct Latencies {
  std::vector<double> index;  // milliseconds, of those served
  std::vector<double> post;
  long failures = 0;  // replies that were not the home text or "Stored post"
};

Latencies well_behaved_client(unsigned short port, std::chrono::duration<double> length) {
  Latencies measured;
  const QuietStdout quiet;
  const auto until = steady::now() + length;
  for (long n = 0; steady::now() < until; ++n) {
    const bool posting = n % 11 == 10;
    const std::string request =
        posting ? "post_good" + std::to_string(n) + "_article " + std::to_string(n) : "index";
    quorvel::ffre.clear();
    const auto start = steady::now();
    quorvel::conn_sub_server({"127.0.0.1", port}, request);
    const double took = std::chrono::duration<double, std::milli>(steady::now() - start).count();
    if (!quorvel::ffre.starts_with(posting ? "Stored post" : "QUORVEL board")) {
      ++measured.failures;  // a busy reply is quick, and would flatter the figures
    } else {
      (posting ? measured.post : measured.index).push_back(took);
    }
  }
  return measured;
}

// Connections that send nothing, `count` of them from 127.0.0.2, each opened
// again as soon as the board closes it, on a thread of their own, for the
// object's life.
class IdleFlood {
 public:
  IdleFlood(unsigned short port, int count)
      : where_(asio::ip::make_address_v4("127.0.0.1"), port), thread_([this, count] {
          for (int i = 0; i < count; ++i) {
            open();
          }
          while (flooding_) {
            context_.run_for(std::chrono::milliseconds(50));
          }
        }) {}
  IdleFlood(const IdleFlood&) = delete;
  IdleFlood& operator=(const IdleFlood&) = delete;
  ~IdleFlood() {
    flooding_ = false;
    thread_.join();
  }
  long reopened() const { return reopened_; }

 private:
  struct Idle {
    explicit Idle(asio::io_context& context)
        : socket(quorvel::testing::socket_from(context, "127.0.0.2")) {}
    asio::ip::tcp::socket socket;
    std::array<char, 256> unread{};
  };

  void open() {
    auto idle = std::make_shared<Idle>(context_);
    idle->socket.async_connect(where_, [this, idle](const std::error_code& failed) {
      if (failed) {
        reopen();
      } else {
        wait_for_close(idle);
      }
    });
  }
  void wait_for_close(const std::shared_ptr<Idle>& idle) {
    idle->socket.async_read_some(asio::buffer(idle->unread),
                                 [this, idle](const std::error_code& failed, std::size_t) {
                                   if (failed) {
                                     reopen();
                                   } else {
                                     wait_for_close(idle);
                                   }
                                 });
  }
  void reopen() {
    ++reopened_;
    if (flooding_) {
      open();
    }
  }

  asio::ip::tcp::endpoint where_;
  std::atomic<bool> flooding_{true};
  std::atomic<long> reopened_{0};
  asio::io_context context_{1};
  std::thread thread_;
};

void report(const char* what, const char* kind, std::vector<double> all) {
  std::sort(all.begin(), all.end());
  const auto at = [&](double q) {
    return all.empty() ? 0.0
                       : all[std::min(all.size() - 1, static_cast<std::size_t>(q * all.size()))];
  };
  std::printf("%-8s %-5s requests=%zu p50=%.3fms p99=%.3fms max=%.3fms\n", what, kind, all.size(),
              at(0.5), at(0.99), all.empty() ? 0.0 : all.back());
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: hostile_load PORT SECONDS [IDLE]\n");
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::stoi(argv[1]));
  const std::chrono::duration<double> length(std::stod(argv[2]));
  const int idle = argc == 4 ? std::stoi(argv[3]) : 10000;
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);

  const Latencies alone = well_behaved_client(port, length);
  Latencies attacked;
  {
    const quorvel::testing::HostileClients hostile(port);
    attacked = well_behaved_client(port, length);
  }
  Latencies idled;
  long reopened = 0;
  {
    const IdleFlood flood(port, idle);
    std::this_thread::sleep_for(std::chrono::seconds(1));  // for the flood to fill the board
    idled = well_behaved_client(port, length);
    reopened = flood.reopened();
  }
  report("alone", "index", alone.index);
  report("alone", "post", alone.post);
  report("attacked", "index", attacked.index);
  report("attacked", "post", attacked.post);
  report("idle", "index", idled.index);
  report("idle", "post", idled.post);
  std::printf(
      "not served (busy or failed): alone %ld, attacked %ld, idle %ld of %zu; %d idle "
      "connections let go and opened again %ld times\n",
      alone.failures, attacked.failures, idled.failures,
      idled.index.size() + idled.post.size() + static_cast<std::size_t>(idled.failures), idle,
      reopened);
  return 0;
}
