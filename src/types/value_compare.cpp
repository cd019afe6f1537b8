/*
 * Compares values of possibly different kinds in three ways, each with its own rules.
 * values_equal_loose answers equality and lets a scalar match its text form. compare_value_literal
 * orders a value against an operand and returns nothing when the pair has no order. compare_values
 * gives an answer for every pair, falling back to display text. The number parsers are strict
 * about the whole input, so text with trailing characters is not a number.
 */
#include "types/value_compare.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace zok {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only s is folded; lower must already be in lower case.
bool equals_ignoring_case(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (ascii_lower(s[i]) != lower[i]) return false;
  }
  return true;
}

// Decimal form of an integer in a caller's buffer: no allocation on the
// filter path.
struct Decimal {
  // The longest int64_t, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room. It writes no terminator, hence the separate length.
  char buf[24];
  std::size_t len;
  explicit Decimal(int64_t i) : len(static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, i).ptr - buf)) {}
  std::string_view view() const { return {buf, len}; }
};

// Kinds that never take part in loose equality or literal comparison.
bool is_compound(const Value& v) {
  switch (v.tag()) {
    case ValueTag::Blob:
    case ValueTag::Array:
    case ValueTag::Document:
    case ValueTag::Vector:
    case ValueTag::Toast:
      return true;
    default:
      return false;
  }
}

std::optional<std::weak_ordering> compare_doubles(double a, double b) {
  // NaN has no order. Without this test it would fall through both comparisons and come out
  // equivalent to everything.
  if (std::isnan(a) || std::isnan(b)) return std::nullopt;
  if (a < b) return std::weak_ordering::less;
  if (a > b) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

// Loose equality of a non-Text kind against a Text; symmetric callers swap.
bool equals_text(const Value& v, const std::string& text) {
  switch (v.tag()) {
    case ValueTag::Bool: return text == (*v.get_if<bool>() ? "true" : "false");
    case ValueTag::Int64: return text == Decimal(*v.get_if<int64_t>()).view();
    case ValueTag::Float64: {
      const double d = *v.get_if<double>();
      // Either form matches: 1.5 equals the texts "1" (truncated) and "1.5" (display). The
      // truncated form is tried first because it needs no allocation.
      return text == Decimal(f64_to_i64_saturating(d)).view() || text == f64_display_text(d);
    }
    case ValueTag::Text: return text == *v.get_if<std::string>();
    default: return false;
  }
}

// A number that is an Int64 or Float64, as a double.
std::optional<double> as_double(const Value& v) {
  if (const auto* i = v.get_if<int64_t>()) return static_cast<double>(*i);
  if (const auto* d = v.get_if<double>()) return *d;
  return std::nullopt;
}

}  // namespace

int64_t f64_to_i64_saturating(double d) {
  // 2^63 is exact as a double, but the largest int64_t is not, so the upper test uses >=. The
  // lower bound -2^63 is itself a valid result, so that test is strict. Casting a value outside
  // the range would be undefined.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (std::isnan(d)) return 0;
  if (d >= kTwo63) return std::numeric_limits<int64_t>::max();
  if (d < -kTwo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

std::optional<int64_t> parse_i64_text(std::string_view text) {
  std::size_t start = 0;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) start = 1;
  // Rejects empty text and a lone sign, which also makes the read of text[0] below valid.
  if (start == text.size()) return std::nullopt;
  for (std::size_t i = start; i < text.size(); ++i) {
    if (!is_digit(text[i])) return std::nullopt;
  }
  // from_chars takes a "-" but not a "+".
  const std::size_t from = text[0] == '+' ? 1 : 0;
  int64_t out = 0;
  const auto res = std::from_chars(text.data() + from, text.data() + text.size(), out);
  // Digits alone do not guarantee a fit: "9223372036854775808" is out of range and gives no value
  // instead of a clamped one.
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
  return out;
}

// Accepts an optional sign, then inf, infinity or nan in any case, or decimal digits with an
// optional point and exponent. "5." and ".5" are numbers; "." and "1e" are not.
std::optional<double> parse_f64_text(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  const std::string_view body = text.substr(i);
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (equals_ignoring_case(body, "nan")) {
    return negative ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
  }
  // Validate the decimal form ourselves: from_chars has its own extensions
  // and refusals, the grammar here is the engine's.
  std::size_t p = 0;
  std::size_t int_digits = 0, frac_digits = 0;
  // Decimal exponent of the first significant digit, for out-of-range input.
  int64_t lead = 0;
  bool seen_significant = false;
  while (p < body.size() && is_digit(body[p])) {
    if (seen_significant || body[p] != '0') {
      // Each integer digit after the first significant one raises lead: "0123" gives 2.
      if (seen_significant) ++lead;
      seen_significant = true;
    }
    ++p;
    ++int_digits;
  }
  if (p < body.size() && body[p] == '.') {
    ++p;
    int64_t zeros = 0;
    while (p < body.size() && is_digit(body[p])) {
      if (!seen_significant) {
        if (body[p] == '0') {
          ++zeros;
        } else {
          seen_significant = true;
          // For "0.004" two zeros precede the 4, so lead is -3, matching 4e-3.
          lead = -(zeros + 1);
        }
      }
      ++p;
      ++frac_digits;
    }
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  int64_t exponent = 0;
  if (p < body.size() && (body[p] == 'e' || body[p] == 'E')) {
    ++p;
    bool exp_negative = false;
    if (p < body.size() && (body[p] == '+' || body[p] == '-')) {
      exp_negative = body[p] == '-';
      ++p;
    }
    std::size_t exp_digits = 0;
    while (p < body.size() && is_digit(body[p])) {
      // Saturate: only the sign of a huge exponent matters.
      if (exponent < 100000) exponent = exponent * 10 + (body[p] - '0');
      ++p;
      ++exp_digits;
    }
    if (exp_digits == 0) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  if (p != body.size()) return std::nullopt;

  double out = 0.0;
  const auto res = std::from_chars(body.data(), body.data() + body.size(), out, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars reports overflow and underflow with the same error and leaves out unchanged, so
    // the magnitude decides. "1e400" has 0 + 400 and becomes infinity; "1e-400" has 0 - 400 and
    // becomes 0.
    out = seen_significant && lead + exponent >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (res.ec != std::errc() || res.ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  // The sign was cut off before parsing, so it is applied last; "-0" yields -0.0.
  return negative ? -out : out;
}

bool values_equal_loose(const Value& a, const Value& b) {
  // The order of these tests matters. Compound kinds leave first, so a Blob is not equal even to
  // itself. Null then equals only Null, and text is handled before Bool so that true can match
  // "true".
  if (is_compound(a) || is_compound(b)) return false;
  const ValueTag ta = a.tag(), tb = b.tag();
  if (ta == ValueTag::Null || tb == ValueTag::Null) return ta == tb;
  if (const auto* s = b.get_if<std::string>()) return equals_text(a, *s);
  if (const auto* s = a.get_if<std::string>()) return equals_text(b, *s);
  if (ta == ValueTag::Bool || tb == ValueTag::Bool) {
    return ta == tb && *a.get_if<bool>() == *b.get_if<bool>();
  }
  // Compared as integers because doubles merge large neighbours: 2^53 and 2^53 + 1 would look
  // equal.
  if (ta == ValueTag::Int64 && tb == ValueTag::Int64) return *a.get_if<int64_t>() == *b.get_if<int64_t>();
  // Int64/Float64 in any mix: as doubles, IEEE equality.
  return *as_double(a) == *as_double(b);
}

// An empty result means the pair cannot be compared, which differs from being unequal. A Null or
// compound value always ends there. When one side is text and the other a number, the text is
// parsed as the number's kind.
std::optional<std::weak_ordering> compare_value_literal(const Value& value, const Value& operand) {
  switch (value.tag()) {
    case ValueTag::Bool:
      if (const auto* o = operand.get_if<bool>()) return *value.get_if<bool>() <=> *o;
      return std::nullopt;
    case ValueTag::Int64: {
      const int64_t v = *value.get_if<int64_t>();
      if (const auto* o = operand.get_if<int64_t>()) return v <=> *o;
      if (const auto* o = operand.get_if<double>()) return compare_doubles(static_cast<double>(v), *o);
      if (const auto* o = operand.get_if<std::string>()) {
        // The text must be a whole integer: for an Int64 value "10" compares, while "10.5" gives
        // no result.
        const auto n = parse_i64_text(*o);
        if (!n) return std::nullopt;
        return v <=> *n;
      }
      return std::nullopt;
    }
    case ValueTag::Float64: {
      const double v = *value.get_if<double>();
      if (const auto o = as_double(operand)) return compare_doubles(v, *o);
      if (const auto* o = operand.get_if<std::string>()) {
        const auto d = parse_f64_text(*o);
        if (!d) return std::nullopt;
        return compare_doubles(v, *d);
      }
      return std::nullopt;
    }
    case ValueTag::Text: {
      const std::string& v = *value.get_if<std::string>();
      // Two texts compare byte by byte even when both look numeric, so "10" comes before "9".
      if (const auto* o = operand.get_if<std::string>()) return v.compare(*o) <=> 0;
      if (const auto* o = operand.get_if<int64_t>()) {
        const auto n = parse_i64_text(v);
        if (!n) return std::nullopt;
        return *n <=> *o;
      }
      if (const auto* o = operand.get_if<double>()) {
        const auto d = parse_f64_text(v);
        if (!d) return std::nullopt;
        return compare_doubles(*d, *o);
      }
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

// Null sorts before everything else. Pairs of one scalar kind and mixed numbers compare by value.
std::weak_ordering compare_values(const Value& a, const Value& b) {
  const ValueTag ta = a.tag(), tb = b.tag();
  if (ta == ValueTag::Null) return tb == ValueTag::Null ? std::weak_ordering::equivalent : std::weak_ordering::less;
  if (tb == ValueTag::Null) return std::weak_ordering::greater;
  if (ta == ValueTag::Bool && tb == ValueTag::Bool) return *a.get_if<bool>() <=> *b.get_if<bool>();
  if (ta == ValueTag::Int64 && tb == ValueTag::Int64) return *a.get_if<int64_t>() <=> *b.get_if<int64_t>();
  const auto da = as_double(a), db = as_double(b);
  // NaN against any number has no order, and is reported as equivalent so that a result always
  // exists.
  if (da && db) return compare_doubles(*da, *db).value_or(std::weak_ordering::equivalent);
  if (ta == ValueTag::Text && tb == ValueTag::Text) {
    return a.get_if<std::string>()->compare(*b.get_if<std::string>()) <=> 0;
  }
  // Reached by compound values and by mixed kinds such as Bool with Int64. This builds two strings
  // for each comparison, so the cheaper cases come first.
  return value_display_text(a).compare(value_display_text(b)) <=> 0;
}

}  // namespace zok
