#include "hostile_clients.hpp"

#include <algorithm>
#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <random>
#include <stdexcept>
#include <string_view>

namespace quorvel::testing {

rlim_t open_as_many_files_as_allowed() {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  return files.rlim_cur;
}

SlowPost::SlowPost(unsigned short port)
    : sender_([this, port] {
        asio::io_context context;
        asio::ip::tcp::socket peer(context);
        std::error_code failed;
        peer.connect({asio::ip::make_address_v4("127.0.0.1"), port}, failed);
        asio::write(peer, asio::buffer("post_held_" + std::string(std::size_t{32} * 1024, 'x')),
                    failed);
        while (sending_ && !failed) {
          asio::write(peer, asio::buffer(std::string_view("x")), failed);
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        read_to_end(peer, failed);
      }) {}

SlowPost::~SlowPost() {
  sending_ = false;
  sender_.join();
}

HostileClients::HostileClients(unsigned short port)
    : where_(asio::ip::make_address_v4("127.0.0.1"), port),
      from_(asio::ip::make_address_v4("127.0.0.2")) {
  if (open_as_many_files_as_allowed() < 2000U) {
    throw std::runtime_error("the hostile clients hold over a thousand sockets");
  }
  for (int i = 0; i < 1000; ++i) {
    silent_.push_back(socket_from(context_, from_));
    silent_.back().connect(where_);
  }
  for (int i = 0; i < 50; ++i) {
    auto& peer = half_open_.emplace_back(socket_from(context_, from_));
    peer.connect(where_);
    asio::write(peer, asio::buffer(std::string_view(i % 2 == 0 ? "index" : "post_half_open")));
    peer.shutdown(asio::ip::tcp::socket::shutdown_send);  // and never reads the reply
  }
  for (int i = 0; i < 20; ++i) {
    attackers_.emplace_back([this] {  // slowloris: a post a byte at a time
      asio::io_context own;
      asio::ip::tcp::socket peer = socket_from(own, from_);
      std::error_code failed;
      peer.connect(where_, failed);
      asio::write(peer, asio::buffer(std::string_view("post_slow_")), failed);
      while (attacking_ && !failed) {
        asio::write(peer, asio::buffer(std::string_view("s")), failed);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  garbage_.resize(std::size_t{10} << 20);
  std::mt19937 random(7);
  std::generate(garbage_.begin(), garbage_.end(), [&] { return static_cast<char>(random()); });
  for (const std::string_view start : {"", "post_"}) {
    attackers_.emplace_back([this, start] {  // 10 MiB of garbage
      std::string garbage_from(garbage_);
      garbage_from.replace(0, start.size(), start);
      asio::io_context own;
      asio::ip::tcp::socket peer = socket_from(own, from_);
      std::error_code failed;
      peer.connect(where_, failed);
      write_within(peer, garbage_from, failed);
    });
  }
  attackers_.emplace_back([this] {  // a flood that goes on for as long as the board reads it
    asio::io_context own;
    const std::string flood(64 << 10, 'f');
    while (attacking_) {
      asio::ip::tcp::socket peer = socket_from(own, from_);
      std::error_code failed;
      peer.connect(where_, failed);
      while (attacking_ && !failed) {
        write_within(peer, flood, failed);
      }
    }
  });
  attackers_.emplace_back([this] {  // posts reset halfway
    asio::io_context own;
    while (attacking_) {
      asio::ip::tcp::socket peer = socket_from(own, from_);
      std::error_code failed;
      peer.connect(where_, failed);
      asio::write(peer, asio::buffer(std::string_view("post_reset_cut")), failed);
      peer.set_option(asio::socket_base::linger(true, 0), failed);
      peer.close(failed);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
}

HostileClients::~HostileClients() {
  attacking_ = false;
  for (auto& attacker : attackers_) {
    attacker.join();
  }
}

}  // namespace quorvel::testing
