// The floor for the board's load benchmark: the least an Asio server can do
// per connection (accept, read once, write a constant 100-byte reply,
// close), on THREADS threads (default 1) made the way the board makes its
// own: a reactor and a listening socket on the shared port for each.
// Prints its port, then serves until killed.
//
//   floor_board [THREADS]
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using asio::ip::tcp;

constexpr std::string_view reply =
    "QUORVEL floor board: a constant reply of exactly one hundred "
    "bytes.................................\n";
static_assert(reply.size() == 100);

asio::awaitable<void> answer(tcp::socket peer) {
  std::array<char, 4096> request{};
  co_await peer.async_read_some(asio::buffer(request), asio::use_awaitable);
  co_await asio::async_write(peer, asio::buffer(reply), asio::use_awaitable);
}

asio::awaitable<void> accept_all(tcp::acceptor& acceptor) {
  for (;;) {
    tcp::socket peer = co_await acceptor.async_accept(asio::use_awaitable);
    asio::co_spawn(acceptor.get_executor(), answer(std::move(peer)), asio::detached);
  }
}

}  // namespace

// A number or address that does not read, or a socket that does not open,
// ends the run with its reason.
int main(int argc, char* argv[]) try {
  const int threads = argc > 1 ? std::stoi(argv[1]) : 1;
  using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), 0);
  for (int i = 0; i < threads; ++i) {
    auto& context = contexts.emplace_back(std::make_unique<asio::io_context>(1));
    auto& acceptor = acceptors.emplace_back(std::make_unique<tcp::acceptor>(*context));
    acceptor->open(where.protocol());
    acceptor->set_option(ReusePort(true));
    acceptor->bind(where);
    acceptor->listen(asio::socket_base::max_listen_connections);
    where = acceptor->local_endpoint();
    asio::co_spawn(*context, accept_all(*acceptor), asio::detached);
  }
  std::printf("%u\n", static_cast<unsigned>(where.port()));
  std::fflush(stdout);
  std::vector<std::thread> running;
  running.reserve(contexts.size());
  for (auto& context : contexts) {
    running.emplace_back([&context] { context->run(); });
  }
  for (auto& thread : running) {
    thread.join();
  }
} catch (const std::exception& failure) {
  std::fprintf(stderr, "floor_board: %s\n", failure.what());
  return 1;
}
