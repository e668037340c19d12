// The words that the big board's posts are made of, and that its searches
// look for: made up from syllables, so that the benchmark needs no word list
// and gives the same board on every run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::bench {

inline constexpr std::size_t word_count = 20000;

// Word `n` of the vocabulary: 2 or 3 syllables of a consonant and a vowel,
// so that runs of three letters are about as varied as in a real language.
inline std::string word(std::size_t n) {
  constexpr std::string_view consonants = "bcdfghjklmnprstvwz";
  constexpr std::string_view vowels = "aeiou";
  std::uint64_t mix = (static_cast<std::uint64_t>(n) + 1) * 0x9E3779B97F4A7C15ULL;
  std::string text;
  const int syllables = 2 + static_cast<int>(mix % 2);
  mix /= 2;
  for (int i = 0; i < syllables; ++i) {
    text += consonants[mix % consonants.size()];
    mix /= consonants.size();
    text += vowels[mix % vowels.size()];
    mix /= vowels.size();
  }
  return text;
}

}  // namespace quorvel::bench
