// What a monitoring system scrapes from the board: Prometheus text at
// /metrics, served by prometheus-cpp's exposer on an address of its own.
#pragma once

#include <memory>
#include <string>

#include "answers.hpp"
#include "connection.hpp"
#include "disk_floor.hpp"
#include "protocol.hpp"
#include "store.hpp"

namespace quorvel::board {

class Metrics {
 public:
  // Serves /metrics on `listen` (an IP address and a port, such as
  // 127.0.0.1:10100 or [::1]:10100) from threads of its own, reading the kept
  // count of `store` and the connections of `connections` at each scrape,
  // with the board's health (`disk` is none for PostgreSQL). Throws
  // std::runtime_error when it cannot listen. It must outlive every thread
  // that counts into it.
  Metrics(const std::string& listen, const Store& store, const Connections& connections,
          const DiskFloor* disk);
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;
  ~Metrics();

  // The port it listens on.
  int port() const;

  // Counts one request of `kind` that ended as `end` says after `seconds`.
  // Safe to call from any thread.
  void count_request(RequestKind kind, const RequestEnd& end, double seconds);

  // Counts one health check of a proxy, answered and not counted as a request.
  void count_health_check();

  // Counts one connection refused before it made a request, as `refusal`
  // says. Safe to call from any thread.
  void count_refusal(Refusal refusal);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quorvel::board
