/*
 * Checks and reads UTF-8 through one shared classifier, sequence_length, so validation and
 * decoding agree on what is well formed. utf8_valid walks a whole string and stops at the first
 * bad sequence, while utf8_next decodes one code point and steps a single byte past a bad one. No
 * state is kept between calls; the caller holds the position.
 */
#include "types/utf8.h"

#include <cstdint>
#include <cstring>

namespace zok {
namespace {

inline bool is_cont(uint8_t b) { return (b & 0xC0) == 0x80; }

// Length of the well-formed sequence at p (n bytes left), 0 when malformed.
inline std::size_t sequence_length(const uint8_t* p, std::size_t n) {
  // Reads p[0] unconditionally, so n must be at least 1.
  const uint8_t b0 = p[0];
  if (b0 < 0x80) return 1;
  if (b0 < 0xC2) return 0;  // continuation byte or overlong 2-byte lead
  if (b0 < 0xE0) return n >= 2 && is_cont(p[1]) ? 2 : 0;
  if (b0 < 0xF0) {
    if (n < 3 || !is_cont(p[1]) || !is_cont(p[2])) return 0;
    if (b0 == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (b0 == 0xED && p[1] >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (b0 < 0xF5) {
    if (n < 4 || !is_cont(p[1]) || !is_cont(p[2]) || !is_cont(p[3])) return 0;
    if (b0 == 0xF0 && p[1] < 0x90) return 0;   // overlong
    if (b0 == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

bool utf8_valid(std::string_view bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Most stored text is ASCII: skip it eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      // A set top bit marks a non-ASCII byte somewhere in the word; i stays put and the code below
      // steps up to it.
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = sequence_length(p + i, n - i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

char32_t utf8_next(std::string_view bytes, std::size_t& pos) {
  // Requires pos < bytes.size(), because the lead byte is read without a check. Callers loop on
  // that condition.
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data()) + pos;
  const std::size_t len = sequence_length(p, bytes.size() - pos);
  char32_t c;
  switch (len) {
    case 1: c = p[0]; break;
    case 2: c = (char32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F); break;
    case 3: c = (char32_t(p[0] & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F); break;
    case 4:
      c = (char32_t(p[0] & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
          (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
      break;
    default:
      ++pos;
      return kUtf8Invalid;
  }
  pos += len;
  return c;
}

}  // namespace zok
