// A board server for tests: a thread on 127.0.0.1 with an ephemeral port
// that treats every connection as its script says and records each request
// byte for byte.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::testing {

struct Script {
  enum class Kind {
    reply,                // write `parts`, `gap` apart, then close
    close_without_reply,  // close at once, sending nothing
    reset_after_request,  // read the request, then reset the connection
    stay_silent,          // never answer; wait for the client to give up
    reply_and_stay_open,  // write `parts`, `gap` apart, then wait for the client to close
  };
  Kind kind = Kind::reply;
  std::vector<std::string> parts;
  std::chrono::milliseconds gap{0};
};

Script replying(std::string text);
// Writes `parts`, `gap` apart, then closes.
Script in_parts(std::vector<std::string> parts, std::chrono::milliseconds gap);
// Does what `kind` says, with nothing to write.
Script of_kind(Script::Kind kind);

class ScriptedBoard {
 public:
  // Listens on an ephemeral port of `address`, an IPv4 address of this host.
  explicit ScriptedBoard(Script script, const std::string& address = "127.0.0.1");
  ScriptedBoard(const ScriptedBoard&) = delete;
  ScriptedBoard& operator=(const ScriptedBoard&) = delete;
  ~ScriptedBoard();

  unsigned short port() const { return endpoint_.port(); }
  void set_script(Script script);
  // The requests received so far, once every accepted connection is done
  // with: the client may finish before the board has read to the end.
  std::vector<std::string> requests() const;
  int connections() const;
  // How many replies found another connection already waiting to be
  // accepted: a client that sent a request while its last one was still
  // unanswered.
  int overlaps() const;

 private:
  void serve();
  void answer(asio::ip::tcp::socket& peer, const Script& script);

  asio::io_context context_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::endpoint endpoint_;
  mutable std::mutex mutex_;
  mutable std::condition_variable answered_;
  Script script_;
  std::vector<std::string> requests_;
  int connections_ = 0;
  int overlaps_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace quorvel::testing
