// How long a well-behaved client waits on a board that hostile clients
// attack, beside the same client on the same board alone: the client's
// own exchange, ten indexes, then a post, over and over for SECONDS each
// way.
// The hostile clients are those of the board's test (tests/support/hostile_clients.hpp).
// Then the same client again, while IDLE connections that send nothing are
// each opened again as soon as the board lets it go, then while as many
// trickle posts a byte every 100 ms. The hostile and idle
// clients come from 127.0.0.2, the well-behaved one from 127.0.0.1.
//
//   hostile_load PORT SECONDS [IDLE]
#include <algorithm>
#include <array>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "exchange.hpp"
#include "hostile_clients.hpp"
#include "quantile.hpp"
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

// Connections from 127.0.0.2, `count` of them, that send nothing, or that
// trickle a post a byte every 100 ms, each opened again as soon as the
// board closes it, on a thread of their own, for the object's life.
class Flood {
 public:
  enum class Kind { idle, trickling };

  Flood(unsigned short port, int count, Kind kind)
      : where_(asio::ip::make_address_v4("127.0.0.1"), port), kind_(kind), thread_([this, count] {
          if (kind_ == Kind::idle) {
            for (int i = 0; i < count; ++i) {
              open();
            }
          } else {
            open(count - 1);
          }
          while (flooding_) {
            context_.run_for(std::chrono::milliseconds(50));
          }
        }) {}
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;
  ~Flood() {
    flooding_ = false;
    thread_.join();
  }
  long reopened() const { return reopened_; }

 private:
  struct Held {
    explicit Held(asio::io_context& context)
        : socket(quorvel::testing::socket_from(context, "127.0.0.2")), tick(context) {}
    asio::ip::tcp::socket socket;
    asio::steady_timer tick;
    std::array<char, 256> unread{};
  };

  // Opens one, then `more` after it, one at a time: posts opened all at once
  // would come faster than the board reads them, and would bump each other
  // out of the room for connections that have sent nothing yet.
  void open(int more = 0) {
    auto held = std::make_shared<Held>(context_);
    held->socket.async_connect(where_, [this, held, more](const std::error_code& failed) {
      if (more > 0) {
        open(more - 1);
      }
      if (failed) {
        reopen();
        return;
      }
      if (kind_ == Kind::trickling) {
        std::error_code ignored;
        held->socket.write_some(asio::buffer(std::string_view("post_trickle_")), ignored);
        trickle(held);
      }
      wait_for_close(held);
    });
  }
  static void trickle(const std::shared_ptr<Held>& held) {
    held->tick.expires_after(std::chrono::milliseconds(100));
    held->tick.async_wait([held](const std::error_code& cancelled) {
      std::error_code failed;
      if (!cancelled) {
        held->socket.write_some(asio::buffer(std::string_view("x")), failed);
      }
      if (!cancelled && !failed) {
        trickle(held);
      }
    });
  }
  void wait_for_close(const std::shared_ptr<Held>& held) {
    held->socket.async_read_some(asio::buffer(held->unread),
                                 [this, held](const std::error_code& failed, std::size_t) {
                                   if (failed) {
                                     held->tick.cancel();
                                     reopen();
                                   } else {
                                     wait_for_close(held);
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
  Kind kind_;
  std::atomic<bool> flooding_{true};
  std::atomic<long> reopened_{0};
  asio::io_context context_{1};
  std::thread thread_;
};

void report(const char* what, const char* kind, std::vector<double> all) {
  std::sort(all.begin(), all.end());
  const auto at = [&](double q) { return quorvel::bench::quantile(all, q); };
  std::printf("%-8s %-5s requests=%zu p50=%.3fms p99=%.3fms max=%.3fms\n", what, kind, all.size(),
              at(0.5), at(0.99), all.empty() ? 0.0 : all.back());
}

}  // namespace

// A number or address that does not read, or a socket that does not open,
// ends the run with its reason.
int main(int argc, char* argv[]) try {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: hostile_load PORT SECONDS [IDLE]\n");
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::stoi(argv[1]));
  const std::chrono::duration<double> length(std::stod(argv[2]));
  const int idle = argc == 4 ? std::stoi(argv[3]) : 10000;
  quorvel::testing::open_as_many_files_as_allowed();

  const Latencies alone = well_behaved_client(port, length);
  Latencies attacked;
  {
    const quorvel::testing::HostileClients hostile(port);
    attacked = well_behaved_client(port, length);
  }
  // The idle, then the trickling connections.
  Latencies held[2];
  long reopened[2] = {0, 0};
  for (const auto kind : {Flood::Kind::idle, Flood::Kind::trickling}) {
    const auto at = static_cast<std::size_t>(kind);
    const Flood flood(port, idle, kind);
    std::this_thread::sleep_for(std::chrono::seconds(1));  // for the flood to fill the board
    held[at] = well_behaved_client(port, length);
    reopened[at] = flood.reopened();
  }
  report("alone", "index", alone.index);
  report("alone", "post", alone.post);
  report("attacked", "index", attacked.index);
  report("attacked", "post", attacked.post);
  report("idle", "index", held[0].index);
  report("idle", "post", held[0].post);
  report("trickle", "index", held[1].index);
  report("trickle", "post", held[1].post);
  const auto asked = [](const Latencies& l) {
    return l.index.size() + l.post.size() + static_cast<std::size_t>(l.failures);
  };
  std::printf(
      "not served (busy or failed): alone %ld, attacked %ld, idle %ld of %zu, trickle %ld of "
      "%zu; %d idle connections let go and opened again %ld times, %d trickling ones %ld "
      "times\n",
      alone.failures, attacked.failures, held[0].failures, asked(held[0]), held[1].failures,
      asked(held[1]), idle, reopened[0], idle, reopened[1]);
  return 0;
} catch (const std::exception& failure) {
  std::fprintf(stderr, "hostile_load: %s\n", failure.what());
  return 1;
}
