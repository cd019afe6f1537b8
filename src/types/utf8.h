// Strict UTF-8 reading: no overlong forms, no surrogates, nothing above
// U+10FFFF. Shared by the value decoder, the key decoder and the texts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zok {

bool utf8_valid(std::string_view bytes);

// Reads the code point at `pos` and advances `pos` past it. On a malformed
// sequence advances by one byte and answers -1.
char32_t utf8_next(std::string_view bytes, std::size_t& pos);
inline constexpr char32_t kUtf8Invalid = static_cast<char32_t>(-1);

// Appends the UTF-8 form of a code point (no check: callers pass valid ones).
inline void append_utf8(std::string& out, char32_t c) {
  char b[4];
  std::size_t n = 0;
  if (c < 0x80) {
    b[n++] = static_cast<char>(c);
  } else if (c < 0x800) {
    b[n++] = static_cast<char>(0xC0 | (c >> 6));
    b[n++] = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    b[n++] = static_cast<char>(0xE0 | (c >> 12));
    b[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    b[n++] = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    b[n++] = static_cast<char>(0xF0 | (c >> 18));
    b[n++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    b[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    b[n++] = static_cast<char>(0x80 | (c & 0x3F));
  }
  out.append(b, n);
}

}  // namespace zok
