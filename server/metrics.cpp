#include "metrics.hpp"

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/exposer.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <array>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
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

prometheus::MetricFamily family(const char* name, const char* help, prometheus::MetricType type) {
  return prometheus::MetricFamily{name, help, type, {}};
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
    auto refused = family("quorvel_board_refused_total",
                          "Requests refused, by reason: busy, post_limit, disk, oversize, "
                          "not_utf8, nul, no_name, no_article, too_costly",
                          prometheus::MetricType::Counter);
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

}  // namespace

struct Metrics::State {
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  std::array<std::array<prometheus::Counter*, outcomes.size()>, kinds.size()> requests{};
  std::array<prometheus::Histogram*, kinds.size()> seconds{};
  prometheus::Counter* store_errors = nullptr;
  std::shared_ptr<Live> live;
  std::unique_ptr<prometheus::Exposer> exposer;  // last, so that it stops before the rest goes
  asio::ip::tcp::endpoint exposer_at;            // where the board reaches it to stop it
};

namespace {

Metrics::State* served = nullptr;  // set while a Metrics lives, read by every thread

}  // namespace

Metrics::Metrics(const std::string& listen, const Store& store, const Connections& connections)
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
  s.live = std::make_shared<Live>(store, connections);
  try {
    s.exposer = std::make_unique<prometheus::Exposer>(
        std::vector<std::string>{"listening_ports", listen, "num_threads", std::to_string(workers),
                                 "request_timeout_ms", std::to_string(request_timeout.count())});
  } catch (const std::exception& failure) {
    throw std::runtime_error("cannot serve metrics on " + listen + ": " + failure.what());
  }
  s.exposer->RegisterCollectable(s.registry);
  s.exposer->RegisterCollectable(s.live);
  s.exposer_at = reachable_at(listen, port());
  served = &s;
}

Metrics::~Metrics() {
  served = nullptr;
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

void count_request(RequestKind kind, const RequestEnd& end, double seconds) {
  Metrics::State* const s = served;
  if (s == nullptr) {
    return;
  }
  const auto k = static_cast<std::size_t>(kind);
  s->requests[k][static_cast<std::size_t>(end.kind)]->Increment();
  s->seconds[k]->Observe(seconds);
  switch (end.kind) {
    case RequestEnd::Kind::refused:
      s->live->refusal_counts[static_cast<std::size_t>(end.refusal)].fetch_add(
          1, std::memory_order_relaxed);
      break;
    case RequestEnd::Kind::failed:
      s->store_errors->Increment();
      break;
    case RequestEnd::Kind::ok:
    case RequestEnd::Kind::abandoned:
      break;
  }
}

}  // namespace quorvel::board
