#include "metrics.hpp"

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/exposer.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <array>
#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace quorvel::board {

namespace {

constexpr std::array<RequestKind, 3> kinds = {RequestKind::index, RequestKind::post,
                                              RequestKind::search};
constexpr std::array<const char*, 4> outcomes = {"ok", "refused", "failed", "abandoned"};

// The reasons of the log's "refused: …", each as the label it is counted
// under; "busy" comes from the connections, and any other is "other".
struct Reason {
  std::string_view logged;
  const char* label;
};
constexpr std::array<Reason, 9> reasons = {{
    {"post limit", "post_limit"},
    {"disk", "disk"},
    {"too large", "oversize"},
    {"not UTF-8", "not_utf8"},
    {"NUL", "nul"},
    {"no name", "no_name"},
    {"no article", "no_article"},
    {"too costly", "too_costly"},
    {"", "other"},
}};

std::size_t outcome_of(std::string_view outcome) {
  for (std::size_t i = 0; i < outcomes.size() - 1; ++i) {
    if (outcome.starts_with(outcomes[i])) {
      return i;
    }
  }
  return outcomes.size() - 1;
}

std::size_t reason_of(std::string_view outcome) {
  outcome.remove_prefix(std::min(outcome.size(), std::string_view("refused: ").size()));
  for (std::size_t i = 0; i < reasons.size() - 1; ++i) {
    if (outcome == reasons[i].logged) {
      return i;
    }
  }
  return reasons.size() - 1;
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
                          "not_utf8, nul, no_name, no_article, too_costly, other",
                          prometheus::MetricType::Counter);
    auto& busy = refused.metric.emplace_back();
    busy.label = {{"reason", "busy"}};
    busy.counter.value = static_cast<double>(connections_.turned_away.load());
    for (std::size_t i = 0; i < reasons.size(); ++i) {
      auto& counted = refused.metric.emplace_back();
      counted.label = {{"reason", reasons[i].label}};
      counted.counter.value = static_cast<double>(refusals[i].load(std::memory_order_relaxed));
    }
    return {std::move(posts), std::move(open), std::move(refused)};
  }

  std::array<std::atomic<long long>, reasons.size()> refusals{};  // by reason, busy aside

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
  asio::ip::address host;                        // where the exposer listens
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
  std::string host = listen.substr(0, listen.rfind(':'));
  if (host.starts_with('[')) {
    host = host.substr(1, host.size() - 2);
  }
  s.host = asio::ip::make_address(host);
  s.exposer->RegisterCollectable(s.registry);
  s.exposer->RegisterCollectable(s.live);
  served = &s;
}

// CivetWeb's listener sees that it is to stop only when its poll of the
// port ends, two seconds after it began, or when a connection comes: the
// board's own connections, until it has stopped, keep the stop within the
// board's 2 s.
Metrics::~Metrics() {
  served = nullptr;
  std::atomic<bool> stopped{false};
  std::thread knocker([&stopped, at = asio::ip::tcp::endpoint(state_->host, port())] {
    asio::io_context context;
    while (!stopped) {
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

void count_request(RequestKind kind, std::string_view outcome, double seconds) {
  Metrics::State* const s = served;
  if (s == nullptr) {
    return;
  }
  const auto k = static_cast<std::size_t>(kind);
  const std::size_t o = outcome_of(outcome);
  s->requests[k][o]->Increment();
  s->seconds[k]->Observe(seconds);
  if (outcomes[o] == std::string_view("refused")) {
    s->live->refusals[reason_of(outcome)].fetch_add(1, std::memory_order_relaxed);
  } else if (outcomes[o] == std::string_view("failed")) {
    s->store_errors->Increment();
  }
}

}  // namespace quorvel::board
