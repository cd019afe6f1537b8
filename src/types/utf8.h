// Strict UTF-8 reading: no overlong forms, no surrogates, nothing above
// U+10FFFF. Shared by the value decoder, the key decoder and the texts.
#pragma once

#include <cstddef>
#include <string_view>

namespace zok {

bool utf8_valid(std::string_view bytes);

// Reads the code point at `pos` and advances `pos` past it. On a malformed
// sequence advances by one byte and answers -1.
char32_t utf8_next(std::string_view bytes, std::size_t& pos);
inline constexpr char32_t kUtf8Invalid = static_cast<char32_t>(-1);

}  // namespace zok
