// What the tests need around the client's exchange: a port where nothing
// listens, a wait limit that is put back afterwards, and the diagnostic
// lines an exchange writes, kept out of the test's own output.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "exchange.hpp"
#include "plain_client.hpp"

namespace quorvel::testing {

// Sets how long an exchange may wait for as long as it lives, then puts back
// whatever was set before.
class WaitLimit {
 public:
  explicit WaitLimit(std::chrono::milliseconds limit) : previous_(exchange_wait_limit) {
    exchange_wait_limit = limit;
  }
  WaitLimit(const WaitLimit&) = delete;
  WaitLimit& operator=(const WaitLimit&) = delete;
  ~WaitLimit() { exchange_wait_limit = previous_; }

 private:
  std::chrono::milliseconds previous_;
};

// Runs `step` and returns what it wrote to standard output.
template <typename Step>
std::string printed_by(Step&& step) {
  ::testing::internal::CaptureStdout();
  step();
  return ::testing::internal::GetCapturedStdout();
}

}  // namespace quorvel::testing
