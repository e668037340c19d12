#include "scripted_board.hpp"

#include <poll.h>

#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "plain_client.hpp"

namespace quorvel::testing {

using asio::ip::tcp;

Script replying(std::string text) {
  Script script;
  script.parts.push_back(std::move(text));
  return script;
}

Script in_parts(std::vector<std::string> parts, std::chrono::milliseconds gap) {
  Script script;
  script.parts = std::move(parts);
  script.gap = gap;
  return script;
}

Script of_kind(Script::Kind kind) {
  Script script;
  script.kind = kind;
  return script;
}

ScriptedBoard::ScriptedBoard(Script script, const std::string& address)
    : acceptor_(context_, tcp::endpoint(asio::ip::make_address_v4(address), 0)),
      endpoint_(acceptor_.local_endpoint()),
      script_(std::move(script)),
      thread_([this] { serve(); }) {}

ScriptedBoard::~ScriptedBoard() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // A connection of our own wakes the blocking accept so it sees the flag.
  std::error_code ignored;
  tcp::socket waker(context_);
  waker.connect(endpoint_, ignored);
  thread_.join();
}

void ScriptedBoard::set_script(Script script) {
  const std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

std::vector<std::string> ScriptedBoard::requests() const {
  std::unique_lock lock(mutex_);
  answered_.wait_for(lock, std::chrono::seconds(5),
                     [this] { return requests_.size() == static_cast<std::size_t>(connections_); });
  return requests_;
}

int ScriptedBoard::connections() const {
  const std::lock_guard lock(mutex_);
  return connections_;
}

int ScriptedBoard::overlaps() const {
  const std::lock_guard lock(mutex_);
  return overlaps_;
}

void ScriptedBoard::serve() {
  for (;;) {
    tcp::socket peer(context_);
    std::error_code failed;
    acceptor_.accept(peer, failed);
    Script script;
    {
      const std::lock_guard lock(mutex_);
      if (stopping_) {
        return;
      }
      ++connections_;
      script = script_;
    }
    if (!failed) {
      answer(peer, script);
    }
  }
}

void ScriptedBoard::answer(tcp::socket& peer, const Script& script) {
  std::error_code ignored;
  std::string request;
  // Everything the client sent is read after the reply: the client sends its
  // whole request before it reads, and closes once it has read.
  const auto read_request_to_end = [&] { request += testing::read_to_end(peer, ignored); };
  // A client that has given up makes a write fail; the rest of a slow
  // reply would only keep the next connection waiting.
  // Looked at just before the last part goes, while the client can only
  // be waiting for it.
  const auto note_waiting_connection = [&] {
    pollfd listening{acceptor_.native_handle(), POLLIN, 0};
    if (poll(&listening, 1, 0) == 1) {
      const std::lock_guard lock(mutex_);
      ++overlaps_;
    }
  };
  const auto write_parts = [&] {
    for (std::size_t i = 0; i < script.parts.size(); ++i) {
      if (i > 0) {
        std::this_thread::sleep_for(script.gap);
      }
      if (i + 1 == script.parts.size()) {
        note_waiting_connection();
      }
      std::error_code write_failed;
      asio::write(peer, asio::buffer(script.parts[i]), write_failed);
      if (write_failed) {
        break;
      }
    }
  };
  switch (script.kind) {
    case Script::Kind::reply:
      write_parts();
      peer.shutdown(tcp::socket::shutdown_send, ignored);
      read_request_to_end();
      break;
    case Script::Kind::reply_and_stay_open:
      write_parts();
      read_request_to_end();
      break;
    case Script::Kind::close_without_reply:
      peer.shutdown(tcp::socket::shutdown_send, ignored);
      read_request_to_end();
      break;
    case Script::Kind::reset_after_request: {
      request.resize(65536);
      request.resize(peer.read_some(asio::buffer(request), ignored));
      peer.set_option(asio::socket_base::linger(true, 0), ignored);
      break;
    }
    case Script::Kind::stay_silent:
      read_request_to_end();
      break;
  }
  peer.close(ignored);
  const std::lock_guard lock(mutex_);
  requests_.push_back(std::move(request));
  answered_.notify_all();
}

}  // namespace quorvel::testing
