// Clients that misbehave in every way at once against a board on
// 127.0.0.1, from their construction to their destruction: a thousand
// silent connections, requests half-closed and never read, posts sent a
// byte at a time, 10 MiB of garbage, a flood that goes on for as long as the
// board reads it, and posts reset halfway, all from one address of their
// own (127.0.0.2). The board's test and its benchmark both set them on a
// board beside a well-behaved client on 127.0.0.1.
#pragma once

#include <sys/resource.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

// Its users drive the board with the plain clients beside these.
#include "plain_client.hpp"

namespace quorvel::testing {

// Raises how many files this process may hold open to its hard limit, and
// returns the limit.
rlim_t open_as_many_files_as_allowed();

// A post sent a byte at a time, which holds its slot until it is told to
// stop, then ends as a whole post. Its first 32 KiB come at once: a board
// more than half full puts out a connection that delivers less than 1 KB a
// second after its first second, and this one stays above that for half a
// minute, longer than any test holds it.
class SlowPost {
 public:
  explicit SlowPost(unsigned short port);
  SlowPost(const SlowPost&) = delete;
  SlowPost& operator=(const SlowPost&) = delete;
  ~SlowPost();

 private:
  std::atomic<bool> sending_{true};
  std::thread sender_;
};

class HostileClients {
 public:
  explicit HostileClients(unsigned short port);
  HostileClients(const HostileClients&) = delete;
  HostileClients& operator=(const HostileClients&) = delete;
  ~HostileClients();

 private:
  asio::ip::tcp::endpoint where_;
  asio::ip::address from_;
  std::atomic<bool> attacking_{true};
  asio::io_context context_;
  std::vector<asio::ip::tcp::socket> silent_;
  std::vector<asio::ip::tcp::socket> half_open_;
  std::string garbage_;
  std::vector<std::thread> attackers_;
};

}  // namespace quorvel::testing
