// quorvel-board: the board server that QUORVEL talks to. One request per
// connection: it reads the request, answers, and closes.
#include <cstdio>
#include <exception>
#include <string_view>
#include <variant>

#include "options.hpp"
#include "remove.hpp"
#include "serve.hpp"

int main(int argc, char* argv[]) {
  // Fully buffered: the log decides when its lines go out.
  std::setvbuf(stderr, nullptr, _IOFBF, 1 << 16);
  try {
    if (argc > 1 && std::string_view(argv[1]) == "remove") {
      const auto parsed = quorvel::board::parse_removal(argc, argv);
      if (const int* code = std::get_if<int>(&parsed)) {
        return *code;
      }
      return quorvel::board::remove_posts(std::get<quorvel::board::Removal>(parsed));
    }
    const auto parsed = quorvel::board::parse_options(argc, argv);
    if (const int* code = std::get_if<int>(&parsed)) {
      return *code;
    }
    if (std::get<quorvel::board::Options>(parsed).check) {
      return 0;
    }
    quorvel::board::raise_open_files_limit();
    return quorvel::board::run(std::get<quorvel::board::Options>(parsed),
                               [argc, argv] { return quorvel::board::parse_options(argc, argv); });
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "quorvel-board: %s\n", failure.what());
    return 1;
  }
}
