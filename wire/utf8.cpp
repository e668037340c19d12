#include "wire/utf8.hpp"

#include <utf8.h>

namespace quorvel {

bool is_valid_utf8(std::string_view bytes) { return utf8::is_valid(bytes.begin(), bytes.end()); }

}  // namespace quorvel
