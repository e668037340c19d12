#include "wire/utf8.hpp"

#include <utf8.h>

namespace quorvel {

bool is_valid_utf8(std::string_view bytes) { return utf8::is_valid(bytes.begin(), bytes.end()); }

CodePoint next_code_point(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80U) {
    return {lead, 1, true};
  }
  const CodePoint alone{lead, 1, false};
  // The length that the lead byte announces, the bits it brings, and the
  // least code point of that length: anything below is an overlong form.
  std::size_t length = 0;
  char32_t value = 0;
  char32_t least = 0;
  if ((lead & 0xE0U) == 0xC0U) {
    length = 2;
    value = lead & 0x1FU;
    least = 0x80;
  } else if ((lead & 0xF0U) == 0xE0U) {
    length = 3;
    value = lead & 0x0FU;
    least = 0x800;
  } else if ((lead & 0xF8U) == 0xF0U) {
    length = 4;
    value = lead & 0x07U;
    least = 0x10000;
  } else {
    return alone;
  }
  if (text.size() - at < length) {
    return alone;
  }
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xC0U) != 0x80U) {
      return alone;
    }
    value = (value << 6U) | (next & 0x3FU);
  }
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return alone;
  }
  return {value, length, true};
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
