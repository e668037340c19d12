// The floor for the board's load benchmark: the least an Asio server can do
// per connection on one thread (accept, read once, write a constant 100-byte
// reply, close). Prints its port, then serves until killed.
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstdio>
#include <string_view>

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

int main() {
  asio::io_context context{1};
  tcp::acceptor acceptor(context, {asio::ip::make_address_v4("127.0.0.1"), 0});
  std::printf("%u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
  std::fflush(stdout);
  asio::co_spawn(context, accept_all(acceptor), asio::detached);
  context.run();
}
