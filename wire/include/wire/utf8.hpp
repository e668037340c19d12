// The one check of UTF-8 that both sides apply to what comes off the wire.
#pragma once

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

}  // namespace quorvel
