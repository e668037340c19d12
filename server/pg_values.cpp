#include "pg_values.hpp"

#include <array>
#include <charconv>
#include <cstdio>
#include <system_error>

namespace quorvel::board::pg {

std::string text_array(const std::vector<Post>& batch, std::string Post::*text) {
  std::string array = "{";
  for (const Post& post : batch) {
    if (array.size() > 1) {
      array += ',';
    }
    array += '"';
    for (const char c : post.*text) {
      if (c == '"' || c == '\\') {
        array += '\\';
      }
      array += c;
    }
    array += '"';
  }
  return array + "}";
}

std::string id_array(const std::vector<long long>& ids) {
  std::string array = "{";
  for (const long long id : ids) {
    if (array.size() > 1) {
      array += ',';
    }
    array += std::to_string(id);
  }
  return array + "}";
}

std::optional<std::vector<long long>> parsed_ids(std::string_view array) {
  if (array.size() < 2 || array.front() != '{' || array.back() != '}') {
    return std::nullopt;
  }
  std::vector<long long> ids;
  const char* at = array.data() + 1;
  const char* const end = array.data() + array.size() - 1;
  while (at < end) {
    long long id = 0;
    const auto [next, error] = std::from_chars(at, end, id);
    if (error != std::errc() || (next != end && *next != ',')) {
      return std::nullopt;
    }
    ids.push_back(id);
    at = next == end ? end : next + 1;
  }
  return ids;
}

std::optional<std::uint64_t> parsed_position(std::string_view text) {
  const auto slash = text.find('/');
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  if (slash == std::string_view::npos ||
      std::from_chars(text.data(), text.data() + slash, high, 16).ptr != text.data() + slash ||
      std::from_chars(text.data() + slash + 1, text.data() + text.size(), low, 16).ptr !=
          text.data() + text.size()) {
    return std::nullopt;
  }
  return (high << 32U) | low;
}

std::string position_text(std::uint64_t position) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%llX/%llX",
                static_cast<unsigned long long>(position >> 32U),
                static_cast<unsigned long long>(position & 0xffffffffU));
  return text.data();
}

}  // namespace quorvel::board::pg
