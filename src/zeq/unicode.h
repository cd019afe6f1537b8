// The few Unicode services the language front end needs: UTF-8 decoding and
// encoding, the character properties the lexer and the text rules test, and
// full lower-casing. Properties come from ICU, never from hand-made tables.
#pragma once

#include "types/utf8.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace zok {

// Substituted for every byte that does not start a valid UTF-8 sequence.
inline constexpr char32_t kReplacementChar = 0xFFFD;

// The script as code points; an invalid byte becomes U+FFFD.
std::u32string decode_utf8(std::string_view text);

// Decodes the code point starting at `pos` and moves `pos` past it (one byte
// for an invalid sequence, which yields U+FFFD).
char32_t next_code_point(std::string_view text, std::size_t& pos);

inline bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_letter(char32_t c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

// Unicode Alphabetic property.
bool is_alphabetic(char32_t c);
// Unicode numeric characters: general categories Nd, Nl and No.
bool is_numeric(char32_t c);
// Unicode White_Space property.
bool is_white_space(char32_t c);

// Full Unicode lower-casing with the root locale (one character may become
// several, as the Kelvin sign becomes "k" and U+0130 becomes "i" and a dot).
std::string to_lower_full(std::u32string_view word);

// The same for UTF-8 text (ASCII text takes a fast path).
std::string to_lower_full(std::string_view utf8);

// Whether `a` equals `b` when ASCII letters are compared without case.
bool ascii_iequals(std::string_view a, std::string_view b);

// `text` without its trailing Unicode white space.
std::string_view trim_end_white_space(std::string_view text);
// `text` without Unicode white space at either end.
std::string_view strip_white_space(std::string_view text);

}  // namespace zok
