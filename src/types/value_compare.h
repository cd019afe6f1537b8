// Comparing values: loose equality (filters' = and !=, check constraints),
// ordering against a literal (filters' <, >, <=, >=; an incomparable pair
// satisfies none) and the order of ORDER BY, MIN and MAX.
//
// compare_values is NOT a strict weak order (NaN is equal to every number,
// kinds that differ compare by display text): sort with stable_merge_sort
// (types/merge_sort.h), never std::sort.
#pragma once

#include "types/value.h"

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zok {

bool values_equal_loose(const Value& a, const Value& b);

// `value` is the stored field, `operand` the literal or parameter; none when
// the pair is incomparable.
std::optional<std::weak_ordering> compare_value_literal(const Value& value, const Value& operand);

std::weak_ordering compare_values(const Value& a, const Value& b);

// The text grammars the comparisons read numbers with.
// Integer: optional "+" or "-", one or more ASCII digits, nothing else, within
// the signed 64-bit range.
std::optional<int64_t> parse_i64_text(std::string_view text);
// Double: optional sign, then digits with an optional point and fraction
// (".5" and "5." but not "."), an optional exponent ("e"/"E", optional sign,
// digits); or inf, infinity, nan in any letter case. Nothing around it.
// Magnitudes beyond the double range read as infinity, below it as zero.
std::optional<double> parse_f64_text(std::string_view text);

// The double truncated toward zero to a signed 64-bit integer, saturating at
// the ends of the range; NaN gives 0.
int64_t f64_to_i64_saturating(double d);

}  // namespace zok
