// The one check of UTF-8 that both sides apply to what comes off the wire.
#pragma once

#include <string_view>

namespace quorvel {

// True when `bytes` is well-formed UTF-8: no overlong forms, no surrogates, no
// code points above U+10FFFF and no truncated sequences.
bool is_valid_utf8(std::string_view bytes);

}  // namespace quorvel
