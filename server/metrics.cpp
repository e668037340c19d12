#include "metrics.hpp"

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/exposer.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <array>
#include <atomic>
#include <stdexcept>

namespace quorvel::board {

namespace {

constexpr std::array<RequestKind, 3> kinds = {RequestKind::index, RequestKind::post,
                                              RequestKind::search};
// Each of RequestEnd::Kind's, in its order.
constexpr std::array<const char*, 4> outcomes = {"ok", "refused", "failed", "abandoned"};
static_assert(outcomes.size() == static_cast<std::size_t>(RequestEnd::Kind::abandoned) + 1);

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
    s.exposer = std::make_unique<prometheus::Exposer>(listen, 1);
  } catch (const std::exception& failure) {
    throw std::runtime_error("cannot serve metrics on " + listen + ": " + failure.what());
  }
  s.exposer->RegisterCollectable(s.registry);
  s.exposer->RegisterCollectable(s.live);
  served = &s;
}

Metrics::~Metrics() { served = nullptr; }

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
