// Port parsing: either a number that reads back from the text, or
// std::invalid_argument and nothing else.
#include <cctype>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>

#include "client.hpp"

namespace {

// What the text must be to parse: blanks, an optional sign, digits, blanks.
bool looks_like_a_number(const std::string& text, std::string& sign, std::string& digits) {
  const auto blank = [](char ch) { return std::isspace(static_cast<unsigned char>(ch)) != 0; };
  std::size_t first = 0;
  std::size_t last = text.size();
  while (first < last && blank(text[first])) {
    ++first;
  }
  while (last > first && blank(text[last - 1])) {
    --last;
  }
  if (first < last && (text[first] == '+' || text[first] == '-')) {
    sign = text.substr(first, 1);
    ++first;
  }
  digits = text.substr(first, last - first);
  if (digits.empty()) {
    return false;
  }
  for (char ch : digits) {
    if (ch < '0' || ch > '9') {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string sign;
  std::string digits;
  const bool number = text.empty() || looks_like_a_number(text, sign, digits);
  long long parsed = 0;
  try {
    parsed = quorvel::parse_port(text);
  } catch (const std::invalid_argument&) {
    if (number) {
      std::abort();
    }
    return 0;
  }
  if (!number) {
    std::abort();
  }
  if (text.empty()) {
    if (parsed != 1000) {
      std::abort();
    }
    return 0;
  }
  long long magnitude = 0;
  const auto [end, failed] =
      std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (failed == std::errc::result_out_of_range) {
    magnitude = std::numeric_limits<long long>::max();
  }
  if (parsed != (sign == "-" ? -magnitude : magnitude)) {
    std::abort();
  }
  return 0;
}
