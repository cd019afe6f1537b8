// Printed forms of numbers: 64-bit integers in decimal, and 64-bit floats.
//
// Floats: both start from the shortest decimal digit string that reads back as the
// same double. The JSON form switches to scientific notation outside
// 1e-5 <= |x| < 1e16; the positional form never does (for texts that are
// lexed again by a grammar without exponents).
#pragma once

#include <cstdint>
#include <string>

namespace zok {

// Plain decimal digits, a leading '-' on negatives.
void append_decimal(int64_t value, std::string& out);
void append_decimal(uint64_t value, std::string& out);

struct ShortestDecimal {
  bool negative = false;
  char digits[24] = {};  // significant digits, no leading zero (just "0" for zero)
  int count = 0;
  int exponent = 0;  // decimal exponent of the first digit: value in [10^e, 10^(e+1))
};

// `value` must be finite.
ShortestDecimal shortest_decimal(double value);

// 1.0, 0.00001, 1000000000000000.0, 1e+16, 1e-6, 2.5e-10, -0.0.
void append_json_float(double value, std::string& out);

// Plain positional notation, ".0" on whole values: 1e21 is
// "1000000000000000000000.0", 1e-7 is "0.0000001".
void append_positional_float(double value, std::string& out);

}  // namespace zok
