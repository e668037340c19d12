#include "wire/utf8.hpp"

#include <utf8.h>

namespace quorvel {

bool is_valid_utf8(std::string_view bytes) { return utf8::is_valid(bytes.begin(), bytes.end()); }

CodePoint next_code_point(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80U) {
    return {lead, 1, true};
  }
  // The length that the lead byte announces; 0 for a byte that leads none.
  const std::size_t length = (lead >> 5U) == 0x6U    ? 2
                             : (lead >> 4U) == 0xEU  ? 3
                             : (lead >> 3U) == 0x1EU ? 4
                                                     : 0;
  const std::string_view encoded = text.substr(at, length);
  if (length == 0 || encoded.size() < length || !utf8::is_valid(encoded.begin(), encoded.end())) {
    return {lead, 1, false};
  }
  auto it = encoded.begin();
  return {utf8::unchecked::next(it), length, true};
}

std::string_view cut_at_character(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) {
    return text;
  }
  std::size_t end = limit;
  // Step back over continuation bytes to the start of the character that
  // the limit splits, and end before it.
  while (end > 0 && !starts_character(text[end])) {
    --end;
  }
  return text.substr(0, end);
}

}  // namespace quorvel
