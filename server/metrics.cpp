#include "metrics.hpp"

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/exposer.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quorvel::board {

namespace {

constexpr std::array<RequestKind, 3> kinds = {RequestKind::index, RequestKind::post,
                                              RequestKind::search};
// Each of RequestEnd::Kind's, in its order.
constexpr std::array<const char*, 4> outcomes = {"ok", "refused", "failed", "abandoned"};
static_assert(outcomes.size() == static_cast<std::size_t>(RequestEnd::Kind::abandoned) + 1);

// civetweb gives each connection a worker of its own from accepting to
// closing, and one that says nothing holds its worker until the request's
// timeout: with `workers` workers, an idle crowd of twice as many delays a
// scrape by two timeouts. A scraper sends its request as it connects, so
// the timeout leaves it room to spare.
constexpr int workers = 64;
constexpr auto request_timeout = std::chrono::milliseconds(300);

// Where a connection of the board's own reaches the exposer that listens on
// `listen` (HOST:PORT or [HOST]:PORT, as the options checked it): an
// address that stands for any is reached at the loopback of its family.
asio::ip::tcp::endpoint reachable_at(const std::string& listen, int port) {
  const bool bracketed = listen.starts_with('[');
  const std::string host =
      bracketed ? listen.substr(1, listen.rfind(']') - 1) : listen.substr(0, listen.rfind(':'));
  asio::ip::address address = asio::ip::make_address(host);
  if (address.is_unspecified()) {
    address = address.is_v6() ? asio::ip::address(asio::ip::address_v6::loopback())
                              : asio::ip::address(asio::ip::address_v4::loopback());
  }
  return {address, static_cast<unsigned short>(port)};
}

prometheus::MetricFamily family(const char* name, std::string help, prometheus::MetricType type) {
  return prometheus::MetricFamily{name, std::move(help), type, {}};
}

// Every reason label, "busy" first as it is the connections' own.
std::string refused_help() {
  std::string help = "Requests refused, by reason: busy";
  for (const RefusalWords& words : refusals) {
    help += std::string(", ") + words.label;
  }
  return help;
}

// What is read from the board at each scrape rather than counted: the kept
// count, the open connections, and the refusals, of which "busy" is the
// connections' own count.
class Live final : public prometheus::Collectable {
 public:
  Live(const Store& store, const Connections& connections)
      : store_(store), connections_(connections) {}

  std::vector<prometheus::MetricFamily> Collect() const override {
    auto posts = family("quorvel_board_posts", "Posts on the board, as its index counts them",
                        prometheus::MetricType::Gauge);
    posts.metric.emplace_back().gauge.value = static_cast<double>(store_.summary().posts);
    auto open = family("quorvel_board_connections_open", "Connections being served now",
                       prometheus::MetricType::Gauge);
    open.metric.emplace_back().gauge.value = connections_.open.load();
    auto refused =
        family("quorvel_board_refused_total", refused_help(), prometheus::MetricType::Counter);
    auto& busy = refused.metric.emplace_back();
    busy.label = {{"reason", "busy"}};
    busy.counter.value = static_cast<double>(connections_.turned_away.load());
    for (std::size_t i = 0; i < refusals.size(); ++i) {
      auto& counted = refused.metric.emplace_back();
      counted.label = {{"reason", refusals[i].label}};
      counted.counter.value =
          static_cast<double>(refusal_counts[i].load(std::memory_order_relaxed));
    }
    return {std::move(posts), std::move(open), std::move(refused)};
  }

  std::array<std::atomic<long long>, refusals.size()> refusal_counts{};  // by reason, busy aside

 private:
  const Store& store_;
  const Connections& connections_;
};

prometheus::MetricFamily gauge(const char* name, const char* help, double value) {
  auto made = family(name, help, prometheus::MetricType::Gauge);
  made.metric.emplace_back().gauge.value = value;
  return made;
}

// The process as the kernel sees it, under the names that Prometheus's own
// client libraries give it, so that dashboards made for other programs
// read it too: from /proc/self/stat, the file descriptors listed in
// /proc/self/fd and the open-files limit.
std::vector<prometheus::MetricFamily> process_families() {
  std::vector<prometheus::MetricFamily> families;
  std::ifstream stat_file("/proc/self/stat");
  std::string stat;
  std::getline(stat_file, stat);
  // The fields after the program's name, which may hold spaces and ends at
  // the last ')': the state is field 3, utime 14, stime 15, starttime 22,
  // vsize 23 and rss 24.
  std::istringstream fields(stat.substr(std::min(stat.size(), stat.rfind(')') + 1)));
  std::vector<std::string> field{"", "", ""};
  for (std::string word; fields >> word;) {
    field.push_back(word);
  }
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  if (field.size() > 24 && tick > 0) {
    families.push_back(family("process_cpu_seconds_total",
                              "CPU time used, user and system, in seconds",
                              prometheus::MetricType::Counter));
    families.back().metric.emplace_back().counter.value =
        (std::stod(field[14]) + std::stod(field[15])) / tick;
    families.push_back(gauge("process_virtual_memory_bytes", "Virtual memory size in bytes",
                             std::stod(field[23])));
    families.push_back(gauge("process_resident_memory_bytes", "Resident memory size in bytes",
                             std::stod(field[24]) * page));
    // Since the boot, which /proc/stat gives as btime, in seconds since 1970.
    std::ifstream system_stat("/proc/stat");
    for (std::string line; std::getline(system_stat, line);) {
      if (line.starts_with("btime ")) {
        families.push_back(gauge("process_start_time_seconds",
                                 "When the process started, in seconds since 1970",
                                 std::stod(line.substr(6)) + std::stod(field[22]) / tick));
      }
    }
  }
  std::error_code ec;
  double open = 0;
  for (std::filesystem::directory_iterator fd("/proc/self/fd", ec), end; !ec && fd != end;
       fd.increment(ec)) {
    ++open;
  }
  if (!ec) {
    families.push_back(gauge("process_open_fds", "Open file descriptors", open));
  }
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    families.push_back(gauge("process_max_fds", "The limit of open file descriptors",
                             static_cast<double>(limit.rlim_cur)));
  }
  return families;
}

// Whether the board can do its work, read at each scrape: its version, its
// store, the room it has and the process that it is.
class Health final : public prometheus::Collectable {
 public:
  Health(const Store& store, const DiskFloor* disk) : store_(store), disk_(disk) {}

  std::vector<prometheus::MetricFamily> Collect() const override {
    std::vector<prometheus::MetricFamily> families;
    auto build = family("quorvel_board_build_info", "The board's version, as a label; always 1",
                        prometheus::MetricType::Gauge);
    auto& version = build.metric.emplace_back();
    version.label = {{"version", QUORVEL_VERSION}};
    version.gauge.value = 1;
    families.push_back(std::move(build));
    families.push_back(gauge("quorvel_board_store_reachable",
                             "1 while the board can reach its store, 0 while it cannot",
                             store_.summary().unreachable ? 0 : 1));
    // The SQLite database's file system only: PostgreSQL's disk is the
    // database server's, which the board cannot see.
    if (disk_ != nullptr) {
      struct statvfs space {};
      if (::statvfs(disk_->folder().c_str(), &space) == 0) {
        families.push_back(
            gauge("quorvel_board_free_space_bytes",
                  "Free space that the board may use on the file system of its SQLite database",
                  static_cast<double>(space.f_bavail) * static_cast<double>(space.f_frsize)));
      }
    }
    families.push_back(gauge("quorvel_board_posting_stopped",
                             "1 while posts are refused for want of free space, else 0",
                             disk_ != nullptr && disk_->stopped() ? 1 : 0));
    auto process = process_families();
    std::move(process.begin(), process.end(), std::back_inserter(families));
    return families;
  }

 private:
  const Store& store_;
  const DiskFloor* disk_;
};

}  // namespace

struct Metrics::State {
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  std::array<std::array<prometheus::Counter*, outcomes.size()>, kinds.size()> requests{};
  std::array<prometheus::Histogram*, kinds.size()> seconds{};
  prometheus::Counter* store_errors = nullptr;
  prometheus::Counter* health_checks = nullptr;
  std::shared_ptr<Live> live;
  std::shared_ptr<Health> health;
  std::unique_ptr<prometheus::Exposer> exposer;  // last, so that it stops before the rest goes
  asio::ip::tcp::endpoint exposer_at;            // where the board reaches it to stop it
};

Metrics::Metrics(const std::string& listen, const Store& store, const Connections& connections,
                 const DiskFloor* disk)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  auto& requests = prometheus::BuildCounter()
                       .Name("quorvel_board_requests_total")
                       .Help("Requests answered or abandoned, by kind and outcome")
                       .Register(*s.registry);
  auto& seconds = prometheus::BuildHistogram()
                      .Name("quorvel_board_request_seconds")
                      .Help("Time from a connection's accepting to its close, by kind")
                      .Register(*s.registry);
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    const std::string kind = kind_name(kinds[k]);
    for (std::size_t o = 0; o < outcomes.size(); ++o) {
      s.requests[k][o] = &requests.Add({{"kind", kind}, {"outcome", outcomes[o]}});
    }
    s.seconds[k] = &seconds.Add({{"kind", kind}}, prometheus::Histogram::BucketBoundaries{
                                                      0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                      0.25, 0.5, 1, 2.5, 5, 10});
  }
  s.store_errors =
      &prometheus::BuildCounter()
           .Name("quorvel_board_store_errors_total")
           .Help("Requests that the store failed: unreachable, or a failed read or commit")
           .Register(*s.registry)
           .Add({});
  s.health_checks = &prometheus::BuildCounter()
                         .Name("quorvel_board_health_checks_total")
                         .Help("A proxy's health checks, answered and not counted as requests")
                         .Register(*s.registry)
                         .Add({});
  s.live = std::make_shared<Live>(store, connections);
  s.health = std::make_shared<Health>(store, disk);
  try {
    s.exposer = std::make_unique<prometheus::Exposer>(
        std::vector<std::string>{"listening_ports", listen, "num_threads", std::to_string(workers),
                                 "request_timeout_ms", std::to_string(request_timeout.count())});
  } catch (const std::exception& failure) {
    throw std::runtime_error("cannot serve metrics on " + listen + ": " + failure.what());
  }
  s.exposer->RegisterCollectable(s.registry);
  s.exposer->RegisterCollectable(s.live);
  s.exposer->RegisterCollectable(s.health);
  s.exposer_at = reachable_at(listen, port());
}

Metrics::~Metrics() {
  // civetweb's accepting thread looks at its stop flag only when a
  // connection comes or after polling for two seconds: one knocks until
  // the exposer has stopped, so that the board does not wait out the poll.
  std::atomic<bool> stopped{false};
  std::thread knocker([&stopped, at = state_->exposer_at] {
    asio::io_context context;
    while (!stopped.load()) {
      asio::ip::tcp::socket knock(context);
      std::error_code ignored;
      knock.connect(at, ignored);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  state_->exposer.reset();
  stopped = true;
  knocker.join();
}

int Metrics::port() const {
  const auto ports = state_->exposer->GetListeningPorts();
  return ports.empty() ? 0 : ports.front();
}

void Metrics::count_request(RequestKind kind, const RequestEnd& end, double seconds) {
  State* const s = state_.get();
  const auto k = static_cast<std::size_t>(kind);
  s->requests[k][static_cast<std::size_t>(end.kind)]->Increment();
  s->seconds[k]->Observe(seconds);
  switch (end.kind) {
    case RequestEnd::Kind::refused:
      count_refusal(end.refusal);
      break;
    case RequestEnd::Kind::failed:
      s->store_errors->Increment();
      break;
    case RequestEnd::Kind::ok:
    case RequestEnd::Kind::abandoned:
      break;
  }
}

void Metrics::count_health_check() { state_->health_checks->Increment(); }

void Metrics::count_refusal(Refusal refusal) {
  state_->live->refusal_counts[static_cast<std::size_t>(refusal)].fetch_add(
      1, std::memory_order_relaxed);
}

}  // namespace quorvel::board
