#include "wire/bounded.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <vector>

namespace quorvel {

namespace {

using steady = std::chrono::steady_clock;

// One lookup handed to the system's resolver, which fills it in on a thread
// of its own.
struct Lookup {
  std::string host;
  addrinfo hints{};
  gaicb request{};
};

// Lookups given up on while the resolver may still be writing to them: they
// are freed once it has finished. Never destroyed, since the resolver's
// thread may outlive the program's static objects.
std::vector<std::unique_ptr<Lookup>>& abandoned_lookups() {
  static auto* lookups = new std::vector<std::unique_ptr<Lookup>>;
  return *lookups;
}

void free_finished_abandoned_lookups() {
  std::erase_if(abandoned_lookups(), [](const std::unique_ptr<Lookup>& lookup) {
    if (::gai_error(&lookup->request) == EAI_INPROGRESS) {
      return false;
    }
    ::freeaddrinfo(lookup->request.ar_result);
    return true;
  });
}

}  // namespace

LookedUp look_up(const std::string& host, steady::time_point deadline, WaitHook waiting) {
  LookedUp looked_up;
  const auto failed = [&looked_up](int status) {
    looked_up.status = status;
    looked_up.system_error = status == EAI_SYSTEM ? errno : 0;
    return std::move(looked_up);
  };
  // A dotted address needs no resolver, and handing it to one costs a
  // thread switch that would show in every exchange.
  addrinfo numeric{};
  numeric.ai_family = AF_INET;
  numeric.ai_socktype = SOCK_STREAM;
  numeric.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (!host.empty() && ::getaddrinfo(host.c_str(), nullptr, &numeric, &found) == 0) {
    looked_up.addresses.reset(found);
    return looked_up;
  }
  free_finished_abandoned_lookups();
  auto lookup = std::make_unique<Lookup>();
  lookup->host = host;
  lookup->hints.ai_family = AF_INET;
  lookup->hints.ai_socktype = SOCK_STREAM;
  lookup->request.ar_name = host.empty() ? nullptr : lookup->host.c_str();
  lookup->request.ar_request = &lookup->hints;
  gaicb* requests[] = {&lookup->request};
  if (const int started = ::getaddrinfo_a(GAI_NOWAIT, requests, 1, nullptr); started != 0) {
    return failed(started);
  }
  int status = ::gai_error(&lookup->request);
  while (status == EAI_INPROGRESS) {
    const auto now = steady::now();
    const bool given_up = now >= deadline || (waiting && !waiting());
    if (given_up) {
      status = now >= deadline ? EAI_AGAIN : EAI_CANCELED;
      if (::gai_cancel(&lookup->request) != EAI_CANCELED) {
        abandoned_lookups().push_back(std::move(lookup));
      } else {
        ::freeaddrinfo(lookup->request.ar_result);
      }
      return failed(status);
    }
    const auto wait = std::min<steady::duration>(
        deadline - now, waiting ? steady::duration(wait_slice) : deadline - now);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
    const timespec slice{static_cast<time_t>(seconds.count()),
                         static_cast<long>(std::chrono::nanoseconds(wait - seconds).count())};
    ::gai_suspend(requests, 1, &slice);
    status = ::gai_error(&lookup->request);
  }
  looked_up.addresses.reset(lookup->request.ar_result);
  return status == 0 ? std::move(looked_up) : failed(status);
}

}  // namespace quorvel
