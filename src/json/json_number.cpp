/*
 * Turns numbers into text that reads back to the same value. Floats go through shortest_decimal,
 * which splits them into sign, digits and a decimal exponent; the writers then lay those out
 * positionally or in scientific form. Integers skip that step and are printed straight from a
 * stack buffer.
 */
#include "json/json_number.h"

#include "types/fatal.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace zok {

namespace {

// Positional notation for exponents in this range, scientific outside it.
constexpr int kMinPositionalExponent = -5;
constexpr int kMaxPositionalExponent = 15;

// The exponent is the place of the first digit. Digits 125 with exponent 1 give 12.5; digits 12
// with exponent 3 are filled up to 1200.0; digits 12 with exponent -3 get two zeros after the
// point, 0.0012.
void append_positional(const ShortestDecimal& d, std::string& out) {
  if (d.negative) out.push_back('-');
  if (d.exponent >= 0) {
    const int int_digits = d.exponent + 1;
    if (d.count <= int_digits) {
      out.append(d.digits, static_cast<std::size_t>(d.count));
      out.append(static_cast<std::size_t>(int_digits - d.count), '0');
      out.append(".0");
    } else {
      out.append(d.digits, static_cast<std::size_t>(int_digits));
      out.push_back('.');
      out.append(d.digits + int_digits, static_cast<std::size_t>(d.count - int_digits));
    }
  } else {
    out.append("0.");
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out.append(d.digits, static_cast<std::size_t>(d.count));
  }
}

}  // namespace

// Splits -0.0012, printed as -1.2e-03, into negative, digits 12 and exponent -3. The value must be
// finite.
ShortestDecimal shortest_decimal(double value) {
  // "nan" and "inf" hold no exponent: the scan below would run past them.
  ZOK_ASSERT(std::isfinite(value));
  ShortestDecimal d;
  // Scientific form of the shortest round trip: [-]D[.DDD]e(+|-)XX.
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') {
    d.negative = true;
    ++p;
  }
  for (; p < r.ptr && *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.count++] = *p;
  }
  ++p;  // 'e'
  const bool negative_exponent = *p == '-';
  ++p;
  int e = 0;
  for (; p < r.ptr; ++p) e = e * 10 + (*p - '0');
  d.exponent = negative_exponent ? -e : e;
  // Zero keeps exponent 0 and its sign, so negative zero comes out as -0.0.
  if (d.count == 1 && d.digits[0] == '0') d.exponent = 0;
  return d;
}

// 1e15 is still written as 1000000000000000.0, while 1e16 becomes 1e+16; likewise 0.00001 stays
// positional and a tenth of it becomes 1e-6.
void append_json_float(double value, std::string& out) {
  const ShortestDecimal d = shortest_decimal(value);
  if (d.exponent >= kMinPositionalExponent && d.exponent <= kMaxPositionalExponent) {
    append_positional(d, out);
    return;
  }
  if (d.negative) out.push_back('-');
  out.push_back(d.digits[0]);
  if (d.count > 1) {
    out.push_back('.');
    out.append(d.digits + 1, static_cast<std::size_t>(d.count - 1));
  }
  out.push_back('e');
  out.push_back(d.exponent < 0 ? '-' : '+');
  char exp[8];
  const auto r = std::to_chars(exp, exp + sizeof exp, std::abs(d.exponent));
  out.append(exp, r.ptr);
}

namespace {

// Room for the 20 digits of 2^64 - 1, or '-' and the 19 of -2^63.
constexpr std::size_t kMaxIntegerChars = 20;

// The buffer fits the longest 64-bit value, so to_chars cannot run out of room and its error code
// is not looked at.
template <typename Int>
void append_integer(Int value, std::string& out) {
  char buf[kMaxIntegerChars];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

}  // namespace

void append_decimal(int64_t value, std::string& out) { append_integer(value, out); }
void append_decimal(uint64_t value, std::string& out) { append_integer(value, out); }

// Uses no exponent whatever the size, so the text can grow long: 1e300 takes 301 digits before the
// point.
void append_positional_float(double value, std::string& out) {
  append_positional(shortest_decimal(value), out);
}

}  // namespace zok
