// The board's reading of a request: its kind, and for a post a name and an
// article that put back together give the request again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::board;
  const std::string_view request(reinterpret_cast<const char*>(data), size);
  const RequestKind kind = classify(request);
  const RequestKind expected = request == "index"                          ? RequestKind::index
                               : request.starts_with(quorvel::post_prefix) ? RequestKind::post
                                                                           : RequestKind::search;
  if (kind != expected) {
    std::abort();
  }
  if (kind != RequestKind::post) {
    return 0;
  }
  const Post post = split_post(request);
  if (post.name.find('_') != std::string::npos) {
    std::abort();
  }
  const bool separated =
      request.substr(quorvel::post_prefix.size()).find('_') != std::string_view::npos;
  const std::string rebuilt =
      std::string(quorvel::post_prefix) + post.name + (separated ? "_" + post.article : "");
  if (rebuilt != request || (!separated && !post.article.empty())) {
    std::abort();
  }
  return 0;
}
