// The one reading of UTF-8 that both sides apply to what comes off the
// wire: its check, its code points, and where it may be cut.
#pragma once

#include <cstddef>
#include <string_view>

namespace quorvel {

// True when `bytes` is well-formed UTF-8: no overlong forms, no surrogates, no
// code points above U+10FFFF and no truncated sequences.
bool is_valid_utf8(std::string_view bytes);

// True when `byte` begins a character rather than continuing one (10xxxxxx):
// where UTF-8 may be cut without splitting a character, and what counts its
// characters. Bytes that are not UTF-8 each count as one.
constexpr bool starts_character(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0U) != 0x80U;
}

// The character that starts at byte `at` (< text.size()) of `text`: its
// code point and how many bytes it takes. A byte that begins no well-formed
// character is taken alone, as its own value, with `valid` false.
struct CodePoint {
  char32_t value;
  std::size_t length;
  bool valid;
};
CodePoint next_code_point(std::string_view text, std::size_t at);

// `text` cut to at most `limit` bytes, before the character that the limit
// would split.
std::string_view cut_at_character(std::string_view text, std::size_t limit);

}  // namespace quorvel
