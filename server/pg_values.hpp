// The text forms of the PostgreSQL values that the board sends as
// parameters and reads from results: arrays of texts and of ids, and
// positions in the write-ahead log. Pure, so tested alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol.hpp"

namespace quorvel::board::pg {

// Each post's `text`, as a text[] literal: each one quoted, its quotes and backslashes
// escaped, so that no text reads as a NULL, a separator or a brace.
std::string text_array(const std::vector<Post>& batch, std::string Post::*text);

// `ids` as a bigint[] literal: "{7,8,9}".
std::string id_array(const std::vector<long long>& ids);

// The ids of a bigint[] as PostgreSQL writes it: "{7,8,9}".
std::optional<std::vector<long long>> parsed_ids(std::string_view array);

// A position in the write-ahead log, as pg_lsn writes it: two hexadecimal
// halves, "16/B374D848".
std::optional<std::uint64_t> parsed_position(std::string_view text);
std::string position_text(std::uint64_t position);

}  // namespace quorvel::board::pg
