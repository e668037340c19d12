// One exchange with conn_sub_server next to its floor: the least a blocking
// exchange can do on POSIX sockets (socket, connect, send, recv until the
// end, close), against the same loopback server with the same request and
// reply. The ratio is printed for each reply size.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>

#include "exchange.hpp"
#include "loopback_server.hpp"
#include "quiet_stdout.hpp"

namespace {

constexpr std::string_view request = "index";

std::size_t floor_exchange(unsigned short port, char* reply) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0 ||
      ::send(s, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
    ::close(s);
    throw std::runtime_error("floor exchange failed");
  }
  std::size_t received = 0;
  while (received < quorvel::reply_limit) {
    const ssize_t n = ::recv(s, reply + received, quorvel::reply_limit - received, 0);
    if (n <= 0) {
      break;
    }
    received += static_cast<std::size_t>(n);
  }
  ::close(s);
  return received;
}

void Floor(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  LoopbackServer server(std::string(size, 'r'));
  const unsigned short port = server.port();
  char reply[quorvel::reply_limit];
  for ([[maybe_unused]] auto _ : state) {
    if (floor_exchange(port, reply) != size) {
      state.SkipWithError("short reply");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void Quorvel(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  LoopbackServer server(std::string(size, 'r'));
  const unsigned short port = server.port();
  const QuietStdout quiet;
  for ([[maybe_unused]] auto _ : state) {
    quorvel::conn_sub_server({"127.0.0.1", port}, request);
    if (quorvel::ffre.size() != size || !quorvel::errore.empty()) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// Runs both, floor first, size by size, and prints QUORVEL's median time
// over the floor's for each size.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") {
        continue;
      }
      const long size = std::stol(run.run_name.args);
      (run.run_name.function_name == "Floor" ? floor_ : quorvel_)[size] = run.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [size, time] : quorvel_) {
      if (floor_.contains(size)) {
        std::printf("ratio %4ld-byte reply: %.3f x the floor (target 1.2)\n", size,
                    time / floor_[size]);
      }
    }
  }

 private:
  std::map<long, double> floor_;
  std::map<long, double> quorvel_;
};

}  // namespace

int main(int argc, char** argv) {
  for (const long size : {0L, 100L, 4096L}) {
    using Exchange = void (*)(benchmark::State&);
    for (const auto& [name, run] : {std::pair<std::string, Exchange>{"Floor", Floor},
                                    std::pair<std::string, Exchange>{"Quorvel", Quorvel}}) {
      benchmark::RegisterBenchmark(name.c_str(), run)
          ->Arg(size)
          ->UseRealTime()
          ->Repetitions(5)
          ->ReportAggregatesOnly(true);
    }
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
