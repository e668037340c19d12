// The result display rule against the plainest replacement there is: walk
// the reply byte by byte and swap each typing instruction where it starts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client.hpp"
#include "wire/contract.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view instruction = quorvel::typing_instruction;
  std::string expected = "result:\n";
  for (std::size_t i = 0; i < reply.size();) {
    if (reply.substr(i, instruction.size()) == instruction) {
      expected += "click on Post";
      i += instruction.size();
    } else {
      expected += reply[i];
      ++i;
    }
  }
  if (quorvel::result_text(reply) != expected) {
    std::abort();
  }
  return 0;
}
