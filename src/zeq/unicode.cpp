/*
 * Decodes UTF-8 into code points, tests their properties and lower-cases words. Malformed input
 * shows up as U+FFFD instead of an error, and the trimming functions rely on this to stop at
 * broken bytes. Letter and digit tests answer ASCII without ICU. Lower-casing goes through UTF-32
 * to UTF-16, the form ICU works on, and back to UTF-8; UTF-8 input that is pure ASCII skips that
 * trip.
 */
#include "zeq/unicode.h"

#include "types/utf8.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <vector>

namespace zok {

char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const char32_t c = utf8_next(text, pos);
  return c == kUtf8Invalid ? kReplacementChar : c;
}

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  // A code point takes at least one byte, so the byte count is enough room.
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      out.push_back(b);
      ++pos;
    } else {
      out.push_back(next_code_point(text, pos));
    }
  }
  return out;
}

bool is_alphabetic(char32_t c) {
  if (c < 0x80) return is_ascii_letter(c);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_numeric(char32_t c) {
  if (c < 0x80) return is_ascii_digit(c);
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) != 0;
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

std::string to_lower_full(std::u32string_view word) {
  // Words of keyword length fit the stack buffers; longer ones allocate.
  constexpr std::size_t kStackUnits = 32;
  // A lower-cased UTF-16 unit becomes at most three units.
  constexpr std::size_t kLowerGrowth = 3;
  UChar small_in[kStackUnits];
  UChar small_out[kStackUnits * kLowerGrowth];
  std::vector<UChar> big_in;
  std::vector<UChar> big_out;
  UChar* in = small_in;
  UChar* out_units = small_out;
  // A code point may need two UTF-16 units, so 16 of them still fit the stack buffer (16 * 2 = 32)
  // and 17 switch to the vectors.
  if (word.size() * 2 > kStackUnits) {
    big_in.resize(word.size() * 2);
    big_out.resize(word.size() * 2 * kLowerGrowth);
    in = big_in.data();
    out_units = big_out.data();
  }
  int32_t n_in = 0;
  for (char32_t c : word) {
    if (c < 0x10000) {
      in[n_in++] = static_cast<UChar>(c);
    } else {
      // Splits into a surrogate pair. 0xD7C0 is 0xD800 less 0x10000 >> 10, so U+10400 gives 0xD7C0
      // + 0x41 = 0xD801, then 0xDC00.
      in[n_in++] = static_cast<UChar>(0xD7C0 + (c >> 10));
      in[n_in++] = static_cast<UChar>(0xDC00 | (c & 0x3FF));
    }
  }
  const auto capacity = static_cast<int32_t>(n_in * kLowerGrowth);
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = u_strToLower(out_units, capacity, in, n_in, "", &status);
  std::string out;
  // A failed conversion yields an empty string, which callers cannot tell from an empty word.
  if (U_FAILURE(status)) return out;
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U16_NEXT(out_units, i, n, c);
    append_utf8(out, static_cast<char32_t>(c));
  }
  return out;
}

std::string to_lower_full(std::string_view utf8) {
  bool ascii = true;
  for (char ch : utf8) {
    if (static_cast<unsigned char>(ch) >= 0x80) ascii = false;
  }
  // The decoded temporary lives until the end of this full expression, so the view stays valid
  // during the call.
  if (!ascii) return to_lower_full(std::u32string_view(decode_utf8(utf8)));
  std::string out(utf8);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch | 0x20);
  }
  return out;
}

// Lengths are compared in bytes, and bytes outside A-Z must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x | 0x20);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y | 0x20);
    if (x != y) return false;
  }
  return true;
}

std::string_view strip_white_space(std::string_view text) {
  // Trimming the end first means text of nothing but white space is already empty when the loop
  // starts.
  text = trim_end_white_space(text);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t next = start;
    if (!is_white_space(next_code_point(text, next))) break;
    start = next;
  }
  return text.substr(start);
}

std::string_view trim_end_white_space(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    // Goes back over continuation bytes, to a span of at most four. For "a" and U+00A0 (bytes C2
    // A0) it stops at C2, decodes both bytes and cuts them off together.
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
           end - start < 4) {
      --start;
    }
    std::size_t probe = start;
    const char32_t c = next_code_point(text, probe);
    if (probe != end) {
      // Not one well-formed character ending here: keep it.
      break;
    }
    if (!is_white_space(c)) break;
    end = start;
  }
  return text.substr(0, end);
}

}  // namespace zok
