// Posters that keep posting to two boards through a database's faults, and
// write down what each post was answered, for bench/patroni_failover.sh.
//
//   failover_posters PORT_A PORT_B POSTERS SECONDS PREFIX
//
// Half the posters post to the board on PORT_A, half to PORT_B, one post
// after the other, each under a name of its own (PREFIX, the poster, the
// post's number). Each line of the output is one post: the milliseconds
// since the start when its reply came, its name, and the reply's first
// words. A poster whose post was not answered "Stored" waits 50 ms before
// its next.
#include <array>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plain_client.hpp"

int main(int argc, char* argv[]) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: failover_posters PORT_A PORT_B POSTERS SECONDS PREFIX\n");
    return 2;
  }
  const std::array<unsigned short, 2> ports = {static_cast<unsigned short>(std::stoi(argv[1])),
                                               static_cast<unsigned short>(std::stoi(argv[2]))};
  const int posters = std::stoi(argv[3]);
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::seconds(std::stoi(argv[4]));
  const std::string prefix = argv[5];
  std::mutex output;
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(posters));
  for (int poster = 0; poster < posters; ++poster) {
    threads.emplace_back([&, poster] {
      asio::io_context context;
      const asio::ip::tcp::endpoint board{asio::ip::make_address_v4("127.0.0.1"),
                                          ports[static_cast<std::size_t>(poster % 2)]};
      for (int n = 0; std::chrono::steady_clock::now() < end; ++n) {
        const std::string name = prefix + "p" + std::to_string(poster) + "n" + std::to_string(n);
        const std::string reply =
            quorvel::testing::plain_exchange(context, board, "post_" + name + "_a post").reply;
        const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
        // The reply's kind: its first three words are enough to tell them.
        std::string kind;
        int words = 0;
        for (const char c : reply) {
          if (c == '\n' || (c == ' ' && ++words == 3)) {
            break;
          }
          kind += c == ' ' ? '_' : c;
        }
        const std::lock_guard lock(output);
        std::printf("%lld %s %s\n", static_cast<long long>(at), name.c_str(),
                    kind.empty() ? "(none)" : kind.c_str());
        // A poster told no, or not told, tries again a moment later, as a
        // person would sooner still: the count of posts stays that of tries.
        if (!reply.starts_with("Stored post")) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  return 0;
}
