// Load on a running quorvel-board: C clients on loopback, each doing one
// exchange after another for T seconds, then requests per second and the
// latency spread.
//
//   board_load PORT KIND CLIENTS SECONDS [HOST [SOURCES]]
//
// With SOURCES, client c sends from 127.0.0.(2 + c % SOURCES), so that the
// board sees that many client addresses.
//
// KIND is index, search, post, client-post, post-then-index, word, words,
// far-rare, costly-BYTES, z-BYTES, paragraph-BYTES or
// closed-paragraph-BYTES. A word client searches for one word of the big
// board's posts, a words client for two of them together, whose every run
// of three characters is common there, and a far-rare client for 20 of
// its syllables, whose runs of three characters are all common, and then a
// word that no post holds, past the first 32 runs of three characters. A costly-BYTES client
// searches for " bi" repeated to BYTES bytes: every run of three characters
// in it is common on the big board. A z-BYTES client searches for "z"
// repeated BYTES times, which costs seconds on a board that holds many
// long posts of it. A paragraph-BYTES client searches for words of
// the big board's posts to BYTES bytes, as a user who pastes a paragraph
// does, without closing; a closed-paragraph-BYTES client sends the same
// search and closes its sending side, so that the board knows at once that
// it is whole: that is the query's own cost. A search
// client looks for the texts below in turn: words and a name of the big
// board's posts, two words together, a word that no post holds, and a text
// of two letters, which has no trigram to look up. A post client closes its
// sending side after the request, so the board knows at once that the post
// is complete: this measures the store. A client-post client sends as QUORVEL
// does, without closing, so the board waits until no retransmission can
// still be coming: this measures what a user waits for. Its articles are
// 3,000 bytes, a few segments each, so that a lossy link can cut them. A
// post-then-index client posts as a post client does, then asks for the
// index, and only the index is timed: it shows what a board that has just
// changed costs to read.
#include <algorithm>
#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "board_words.hpp"
#include "plain_client.hpp"
#include "quantile.hpp"

using steady = std::chrono::steady_clock;

// A number or address that does not read, or a socket that does not open,
// ends the run with its reason.
int main(int argc, char* argv[]) try {
  if (argc < 5 || argc > 7) {
    std::fprintf(
        stderr,
        "usage: board_load PORT index|search|post|client-post|post-then-index|word|words|far-rare|"
        "costly-BYTES|z-BYTES|"
        "[closed-]paragraph-BYTES "
        "CLIENTS SECONDS [HOST [SOURCES]]\n");
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::stoi(argv[1]));
  const std::string kind = argv[2];
  const int clients = std::stoi(argv[3]);
  const auto length = std::chrono::duration<double>(std::stod(argv[4]));
  const asio::ip::tcp::endpoint board(asio::ip::make_address_v4(argc >= 6 ? argv[5] : "127.0.0.1"),
                                      port);
  const int sources = argc == 7 ? std::stoi(argv[6]) : 0;
  const bool posting = kind == "post" || kind == "client-post";
  using quorvel::bench::word;
  std::string costly;
  const bool closed = kind.starts_with("closed-");
  if (kind.starts_with("costly-")) {
    const auto bytes = std::stoul(kind.substr(7));
    while (costly.size() < bytes) {
      costly += " bi";
    }
    costly.resize(bytes);
  } else if (kind == "word") {
    costly = word(7);
  } else if (kind == "words") {
    costly = word(10) + " " + word(11);
  } else if (kind == "far-rare") {
    // "ba be bi bo bu da de …": each run of three characters is in a fifth
    // of the posts or more.
    for (std::size_t s = 0; costly.size() < 60; ++s) {
      costly += std::string{"bdfgklmnprst"[s / 5 % 12], "aeiou"[s % 5], ' '};
    }
    costly += "zqxjv";
  } else if (kind.starts_with("z-")) {
    costly.assign(std::stoul(kind.substr(2)), 'z');
  } else if (const auto at = kind.find("paragraph-"); at != std::string::npos) {
    const auto bytes = std::stoul(kind.substr(at + 10));
    for (std::size_t w = 100; costly.size() < bytes; w += 37) {
      costly += word(w % quorvel::bench::word_count) + " ";
    }
    costly.resize(bytes);
  }
  const std::vector<std::string> searches = {
      word(7),   word(4242) + "0", word(10) + " " + word(11), word(19999),
      "welcome", "zqxzqx",         word(123).substr(0, 2),
  };

  // One exchange; the reply, or empty after a failure.
  const auto exchange = [&board](asio::io_context& context, const std::string& request,
                                 bool half_close, int source = -1) {
    quorvel::testing::Asking how;
    how.half_close = half_close;
    if (source >= 0) {
      how.from = asio::ip::address_v4(0x7f000002U + static_cast<unsigned>(source));
    }
    const quorvel::testing::Asked asked =
        quorvel::testing::plain_exchange(context, board, request, how);
    return asked.failed ? std::string() : asked.reply;
  };

  std::atomic<bool> running{true};
  std::atomic<long> failures{0};
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(clients));
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      asio::io_context context;
      long n = 0;
      while (running.load(std::memory_order_relaxed)) {
        const std::string post =
            "post_load" + std::to_string(c) + "_article number " + std::to_string(n);
        std::string request = kind == "index" || kind == "post-then-index" ? std::string("index")
                              : kind == "search" ? searches[(c + n) % searches.size()]
                              : !costly.empty()  ? costly
                                                 : post;
        if (kind == "client-post") {
          request.resize(3000, '.');
        }
        ++n;
        if (kind == "post-then-index" && !exchange(context, post, true).starts_with("Stored")) {
          ++failures;
          continue;
        }
        const auto start = steady::now();
        const std::string reply =
            exchange(context, request, kind == "post" || closed, sources > 0 ? c % sources : -1);
        if (reply.empty() || (posting && !reply.starts_with("Stored"))) {
          ++failures;
          continue;
        }
        latencies[static_cast<std::size_t>(c)].push_back(
            std::chrono::duration<double, std::milli>(steady::now() - start).count());
      }
    });
  }
  std::this_thread::sleep_for(length);
  running = false;
  for (auto& thread : threads) {
    thread.join();
  }
  std::vector<double> all;
  for (const auto& some : latencies) {
    all.insert(all.end(), some.begin(), some.end());
  }
  std::sort(all.begin(), all.end());
  const auto at = [&](double q) { return quorvel::bench::quantile(all, q); };
  std::printf("%-6s clients=%d requests/s=%.0f p50=%.3fms p99=%.3fms max=%.3fms failures=%ld\n",
              kind.c_str(), clients, static_cast<double>(all.size()) / length.count(), at(0.5),
              at(0.99), all.empty() ? 0.0 : all.back(), failures.load());
  return 0;
} catch (const std::exception& failure) {
  std::fprintf(stderr, "board_load: %s\n", failure.what());
  return 1;
}
