// How often a well-behaved client is told that the board is busy while a
// crowd of ADDRESSES addresses fills it with posts left in silence: each of
// their CONNECTIONS connections sends "post_x_" and then nothing, and is
// opened again as soon as the board closes it. The client asks for the
// index over and over for SECONDS, from 127.0.0.1. With "proxy", every
// connection begins with a PROXY header, which names the crowd's addresses
// (198.18.1.1 on) and the client's own (198.51.100.1), for a board with
// --proxy-protocol that believes this machine; without, the crowd comes
// from 127.0.1.1 on.
//
//   silence_flood PORT SECONDS ADDRESSES CONNECTIONS [proxy]
#include <array>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "hostile_clients.hpp"
#include "plain_client.hpp"

namespace {

using steady = std::chrono::steady_clock;

std::string header(const std::string& client) {
  return "PROXY TCP4 " + client + " 10.0.0.11 40000 1000\r\n";
}

// The crowd, on a thread of its own, for the object's life.
class Crowd {
 public:
  Crowd(unsigned short port, int addresses, int connections, bool proxy)
      : where_(asio::ip::make_address_v4("127.0.0.1"), port) {
    for (int a = 0; a < addresses; ++a) {
      // The a-th address of the /16, from .1.1 on.
      std::string last_two = std::to_string(a / 250 + 1);
      last_two += '.';
      last_two += std::to_string(a % 250 + 1);
      const std::string source = proxy ? "127.0.0.1" : "127.0." + last_two;
      const std::string named = "198.18." + last_two;
      const std::string request = (proxy ? header(named) : "") + "post_x_";
      for (int c = 0; c < connections; ++c) {
        open(source, request);
      }
    }
    thread_ = std::thread([this] {
      while (going_) {
        context_.run_for(std::chrono::milliseconds(50));
      }
    });
  }
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;
  ~Crowd() {
    going_ = false;
    thread_.join();
  }
  long opened() const { return opened_; }

 private:
  struct Held {
    Held(asio::io_context& context, const std::string& from)
        : socket(quorvel::testing::socket_from(context, std::string_view(from))) {}
    asio::ip::tcp::socket socket;
    std::array<char, 256> unread{};
  };

  void open(const std::string& source, const std::string& request) {
    if (!going_) {
      return;
    }
    ++opened_;
    std::shared_ptr<Held> held;
    try {
      held = std::make_shared<Held>(context_, source);
    } catch (const std::exception&) {
      return;  // out of descriptors here: one fewer in the crowd
    }
    held->socket.async_connect(where_,
                               [this, held, source, request](const std::error_code& failed) {
                                 if (failed) {
                                   open(source, request);
                                   return;
                                 }
                                 std::error_code ignored;
                                 asio::write(held->socket, asio::buffer(request), ignored);
                                 wait_for_close(held, source, request);
                               });
  }

  void wait_for_close(const std::shared_ptr<Held>& held, const std::string& source,
                      const std::string& request) {
    held->socket.async_read_some(
        asio::buffer(held->unread),
        [this, held, source, request](const std::error_code& failed, std::size_t) {
          if (failed) {
            open(source, request);
          } else {
            wait_for_close(held, source, request);
          }
        });
  }

  asio::ip::tcp::endpoint where_;
  std::atomic<bool> going_{true};
  std::atomic<long> opened_{0};
  asio::io_context context_{1};
  std::thread thread_;
};

}  // namespace

int main(int argc, char* argv[]) try {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: silence_flood PORT SECONDS ADDRESSES CONNECTIONS [proxy]\n");
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::stoi(argv[1]));
  const std::chrono::duration<double> length(std::stod(argv[2]));
  const int addresses = std::stoi(argv[3]);
  const int connections = std::stoi(argv[4]);
  const bool proxy = argc == 6 && std::string_view(argv[5]) == "proxy";
  quorvel::testing::open_as_many_files_as_allowed();
  const Crowd crowd(port, addresses, connections, proxy);
  std::this_thread::sleep_for(std::chrono::seconds(1));  // for the crowd to fill the board
  const std::string request = (proxy ? header("198.51.100.1") : "") + "index";
  long asked = 0;
  long busy = 0;
  long other = 0;
  const auto until = steady::now() + length;
  while (steady::now() < until) {
    const auto asking = quorvel::testing::plain_exchange(
        {asio::ip::make_address_v4("127.0.0.1"), port}, request, quorvel::testing::left_open());
    ++asked;
    if (asking.reply.starts_with("The board is busy")) {
      ++busy;
    } else if (!asking.reply.starts_with("QUORVEL board")) {
      ++other;
    }
  }
  std::printf(
      "addresses=%d connections=%d%s asked=%ld busy=%ld (%.2f%%) unanswered=%ld crowd "
      "opened=%ld\n",
      addresses, connections, proxy ? " through headers" : "", asked, busy,
      100.0 * static_cast<double>(busy) / static_cast<double>(asked), other, crowd.opened());
  return 0;
} catch (const std::exception& failure) {
  std::fprintf(stderr, "silence_flood: %s\n", failure.what());
  return 1;
}
