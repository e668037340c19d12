// A board stand-in for benchmarks: a thread on 127.0.0.1 with an ephemeral
// port that reads each request once, writes a fixed reply and closes, as
// fast as it can, so that what is measured is the client's side.
#pragma once

#include <array>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <string>
#include <thread>

class LoopbackServer {
 public:
  explicit LoopbackServer(std::string reply)
      : acceptor_(context_, {asio::ip::make_address_v4("127.0.0.1"), 0}),
        reply_(std::move(reply)),
        thread_([this] { serve(); }) {}
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  ~LoopbackServer() {
    stopping_ = true;
    // A connection of our own wakes the blocking accept so it sees the flag;
    // it must close before the join, or the server waits for its request.
    {
      asio::ip::tcp::socket waker(context_);
      std::error_code ignored;
      waker.connect(acceptor_.local_endpoint(), ignored);
    }
    thread_.join();
  }

  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  void serve() {
    std::array<char, 4096> request{};
    while (!stopping_) {
      asio::ip::tcp::socket peer(context_);
      std::error_code failed;
      acceptor_.accept(peer, failed);
      if (failed) {
        continue;
      }
      peer.read_some(asio::buffer(request), failed);
      if (!failed && !reply_.empty()) {
        asio::write(peer, asio::buffer(reply_), failed);
      }
      peer.close(failed);
    }
  }

  asio::io_context context_;
  asio::ip::tcp::acceptor acceptor_;
  std::string reply_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};
