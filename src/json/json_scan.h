// Eight-bytes-at-a-time tests for the string scans of the reader and the
// writer: a word with none of the bytes a scan stops at is skipped whole.
#pragma once

#include <cstdint>

namespace zok {

inline constexpr uint64_t kJsonWordOnes = 0x0101010101010101ULL;
inline constexpr uint64_t kJsonWordHighBits = 0x8080808080808080ULL;

// True when one of the 8 bytes is a quote, a backslash or below 0x20: the
// bytes a JSON string cannot hold as they are.
inline bool word_has_quote_backslash_or_control(uint64_t x) {
  const uint64_t quote = x ^ (kJsonWordOnes * '"');
  const uint64_t backslash = x ^ (kJsonWordOnes * '\\');
  const uint64_t t = ((quote - kJsonWordOnes) & ~quote) |
                     ((backslash - kJsonWordOnes) & ~backslash) |
                     ((x - kJsonWordOnes * 0x20) & ~x);
  return (t & kJsonWordHighBits) != 0;
}

// The same, or one of the bytes is not ASCII.
inline bool word_has_special_or_non_ascii(uint64_t x) {
  return word_has_quote_backslash_or_control(x) || (x & kJsonWordHighBits) != 0;
}

}  // namespace zok
