// The two text forms of a Value: the debug text (the spelling of a value in
// cache keys, DISTINCT keys and non-scalar index keys) and the display text
// (what the value order compares across kinds).
#include "types/value.h"

#include "types/utf8.h"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <system_error>

namespace zok {
namespace {

// Shortest round-trip digits of a finite value: digits without a point, and
// the decimal exponent of the first digit (value = d.ddd × 10^exp).
struct ShortestDigits {
  bool negative = false;
  // A finite double needs at most 17 significant digits to read back exactly, so 32 places are
  // enough.
  char digits[32];
  int count = 0;
  // Power of ten of the first digit: 1234.5 is held as digits 12345, count 5, exp 3, and 0.00025
  // as digits 25, count 2, exp -4.
  int exp = 0;
};

// Takes the digits from the scientific form that to_chars writes, which without a precision is the
// shortest text that reads back as the same F. The input must be finite: inf and nan have no 'e'
// for the parsing below to stop at, so callers go through non_finite_text first.
template <typename F>
ShortestDigits shortest_digits(F x) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  ShortestDigits d;
  const char* p = buf;
  // Negative zero also carries the sign here, so it is written as -0.0 in debug text and -0 in
  // display text.
  if (*p == '-') {
    d.negative = true;
    ++p;
  }
  for (; p < res.ptr && *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.count++] = *p;
  }
  // p points at 'e': sign and at least two exponent digits follow.
  int exp = 0;
  // from_chars does not accept a leading '+', so reading starts past the sign and the sign is
  // applied afterwards: e-07 is read as 7 and stored as -7.
  std::from_chars(p + 2, res.ptr, exp);
  d.exp = p[1] == '-' ? -exp : exp;
  return d;
}

// Plain positional notation; `min_fraction` digits after the point at least
// (0: no point for integral values).
void positional(const ShortestDigits& d, int min_fraction, std::string& out) {
  if (d.negative) out.push_back('-');
  const bool zero = d.count == 1 && d.digits[0] == '0';
  int frac_written = 0;
  if (zero) {
    out.push_back('0');
  } else if (d.exp >= 0) {
    // Zeros stand in for places beyond the last digit: digits 15 with exp 3 give 1500.
    for (int i = 0; i <= d.exp; ++i) out.push_back(i < d.count ? d.digits[i] : '0');
    if (d.count > d.exp + 1) {
      out.push_back('.');
      out.append(d.digits + d.exp + 1, d.digits + d.count);
      frac_written = d.count - d.exp - 1;
    }
  } else {
    out.append("0.");
    // The zeros between the point and the first digit: digits 25 with exp -4 need three, giving
    // 0.00025 and a fraction of 2 + 4 - 1 = 5 digits.
    out.append(static_cast<std::size_t>(-d.exp - 1), '0');
    out.append(d.digits, d.digits + d.count);
    frac_written = d.count - d.exp - 1;
  }
  // With min_fraction 1 an integral 3 becomes 3.0; with 0 it stays 3. The point is added only if
  // no fraction has written one already.
  if (frac_written < min_fraction) {
    if (frac_written == 0) out.push_back('.');
    out.append(static_cast<std::size_t>(min_fraction - frac_written), '0');
  }
}

// The exponent has no plus sign and no padding, so 1e16 stays 1e16 and 0.00000015 becomes 1.5e-7.
void exponential(const ShortestDigits& d, std::string& out) {
  if (d.negative) out.push_back('-');
  out.push_back(d.digits[0]);
  if (d.count > 1) {
    out.push_back('.');
    out.append(d.digits + 1, d.digits + d.count);
  }
  out.push_back('e');
  char buf[8];
  const auto res = std::to_chars(buf, buf + sizeof buf, d.exp);
  out.append(buf, res.ptr);
}

// Returns true when it has written the whole text, and the caller must then stop. The sign of a
// NaN is dropped, so every NaN reads the same.
template <typename F>
bool non_finite_text(F x, std::string& out) {
  if (std::isnan(x)) {
    out.append("NaN");
    return true;
  }
  if (std::isinf(x)) {
    out.append(x < 0 ? "-inf" : "inf");
    return true;
  }
  return false;
}

// Positional between 1e-4 and 1e16 (and for zero), exponential outside.
template <typename F>
void float_debug_into(F x, std::string& out) {
  if (non_finite_text(x, out)) return;
  const ShortestDigits d = shortest_digits(x);
  const F mag = std::fabs(x);
  // Zero is excluded explicitly because its magnitude lies below 1e-4 and would otherwise be
  // written as 0e0.
  if (x != 0 && (mag < F(1e-4) || mag >= F(1e16))) {
    exponential(d, out);
  } else {
    positional(d, 1, out);
  }
}

// Never switches to an exponent, so the text grows with the magnitude: 1e20 is written as a 1 and
// twenty zeros.
void f64_display_into(double x, std::string& out) {
  if (non_finite_text(x, out)) return;
  positional(shortest_digits(x), 0, out);
}

// Printable in the sense of the debug text: everything but controls, format
// characters, surrogates, private use, unassigned code points and separators
// other than the plain space.
bool printable(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    case U_SPACE_SEPARATOR:
      return c == U' ';
    default:
      return true;
  }
}

void unicode_escape(char32_t c, std::string& out) {
  char buf[16];
  const auto res = std::to_chars(buf, buf + sizeof buf, static_cast<uint32_t>(c), 16);
  out.append("\\u{");
  out.append(buf, res.ptr);
  out.push_back('}');
}

void list_of_bytes(const std::string& bytes, std::string& out) {
  out.push_back('[');
  char buf[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.append(", ");
    // The cast to uint8_t matters where char is signed: byte 0xFF must be written as 255, not -1,
    // and three digits always fit buf.
    const auto res = std::to_chars(buf, buf + sizeof buf, static_cast<uint8_t>(bytes[i]));
    out.append(buf, res.ptr);
  }
  out.push_back(']');
}

// Calls back into value_debug_text_into, so nested elements keep their kind, as in [Int64(1),
// Text("a")], and the recursion goes as deep as the value nests.
void list_of_values(const Value::Array& a, std::string& out) {
  out.push_back('[');
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i) out.append(", ");
    value_debug_text_into(a[i], out);
  }
  out.push_back(']');
}

// Entries come out in the order the Row iterates, so that order is part of the text and of any key
// built from it.
void map_of_values(const Row& doc, std::string& out) {
  out.push_back('{');
  bool first = true;
  for (const auto& [key, v] : doc) {
    if (!first) out.append(", ");
    first = false;
    quoted_text_into(key, out);
    out.append(": ");
    value_debug_text_into(v, out);
  }
  out.push_back('}');
}

void append_int(int64_t i, std::string& out) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, res.ptr);
}

}  // namespace

std::string f64_debug_text(double d) {
  std::string out;
  float_debug_into(d, out);
  return out;
}

// Formats as a float without widening: 0.1f gives 0.1, while the same number as a double would
// give 0.10000000149011612.
std::string f32_debug_text(float f) {
  std::string out;
  float_debug_into(f, out);
  return out;
}

std::string f64_display_text(double d) {
  std::string out;
  f64_display_into(d, out);
  return out;
}

// Quotes and backslashes inside the text are escaped, so the closing quote cannot be confused with
// content and a neighbouring element in a list stays distinct.
void quoted_text_into(std::string_view text, std::string& out) {
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    // Plain ASCII is copied directly, without UTF-8 decoding or Unicode property lookups; quote
    // and backslash are left to the switch below.
    if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\') {
      out.push_back(static_cast<char>(byte));
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    // utf8_next moves pos past what it read; the loop's progress and the pos - start length below
    // both depend on that.
    char32_t c = utf8_next(text, pos);
    // A Text is valid UTF-8; should a stray byte appear anyway, show U+FFFD.
    if (c == kUtf8Invalid) c = 0xFFFD;
    switch (c) {
      // Inside this switch, continue moves on to the next character of the while loop, skipping
      // the printable check below.
      case U'\\': out.append("\\\\"); continue;
      case U'"': out.append("\\\""); continue;
      case U'\t': out.append("\\t"); continue;
      case U'\r': out.append("\\r"); continue;
      case U'\n': out.append("\\n"); continue;
      case U'\0': out.append("\\0"); continue;
      default: break;
    }
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND) || !printable(c)) {
      unicode_escape(c, out);
    } else if (c == 0xFFFD && pos - start == 1) {
      // One source byte that reads as U+FFFD is a stray byte, so the character's three-byte
      // encoding is written in its place; a real U+FFFD is copied below.
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  out.push_back('"');
}

void value_debug_text_into(const Value& value, std::string& out) {
  switch (value.tag()) {
    case ValueTag::Null:
      out.append("Null");
      return;
    // Null and Bool return with their text complete; the other kinds break to the shared closing
    // parenthesis at the end.
    case ValueTag::Bool:
      out.append(*value.get_if<bool>() ? "Bool(true)" : "Bool(false)");
      return;
    case ValueTag::Int64:
      out.append("Int64(");
      append_int(*value.get_if<int64_t>(), out);
      break;
    case ValueTag::Float64:
      out.append("Float64(");
      float_debug_into(*value.get_if<double>(), out);
      break;
    case ValueTag::Text:
      out.append("Text(");
      quoted_text_into(*value.get_if<std::string>(), out);
      break;
    case ValueTag::Blob:
      out.append("Blob(");
      list_of_bytes(value.get_if<Blob>()->bytes, out);
      break;
    case ValueTag::Array:
      out.append("Array(");
      list_of_values(*value.get_if<Value::Array>(), out);
      break;
    case ValueTag::Document:
      out.append("Document(");
      map_of_values(*value.get_if<Row>(), out);
      break;
    case ValueTag::Vector: {
      out.append("Vector([");
      const auto& f = *value.get_if<Value::Vector>();
      for (std::size_t i = 0; i < f.size(); ++i) {
        if (i) out.append(", ");
        float_debug_into(f[i], out);
      }
      out.push_back(']');
      break;
    }
    case ValueTag::Toast: {
      // Spells the reference itself, not the content it points to.
      const auto& t = *value.get_if<ToastRef>();
      out.append("Toast(ToastRef { first_page: ");
      append_int(t.first_page, out);
      out.append(", total_len: ");
      append_int(t.total_len, out);
      out.append(" }");
      break;
    }
  }
  out.push_back(')');
}

std::string value_debug_text(const Value& value) {
  std::string out;
  value_debug_text_into(value, out);
  return out;
}

// Only the outermost value loses its kind: Int64 3 and Float64 3.0 both give 3, and a Text appears
// without quotes. Elements of arrays and documents still use the debug text.
std::string value_display_text(const Value& value) {
  std::string out;
  switch (value.tag()) {
    case ValueTag::Null: break;
    case ValueTag::Bool: out = *value.get_if<bool>() ? "true" : "false"; break;
    case ValueTag::Int64: append_int(*value.get_if<int64_t>(), out); break;
    case ValueTag::Float64: f64_display_into(*value.get_if<double>(), out); break;
    case ValueTag::Text: out = *value.get_if<std::string>(); break;
    case ValueTag::Blob: list_of_bytes(value.get_if<Blob>()->bytes, out); break;
    case ValueTag::Array: list_of_values(*value.get_if<Value::Array>(), out); break;
    case ValueTag::Document: map_of_values(*value.get_if<Row>(), out); break;
    // Shows the element count alone, so any vector of three elements gives vec[3].
    case ValueTag::Vector:
      out = "vec[";
      append_int(static_cast<int64_t>(value.get_if<Value::Vector>()->size()), out);
      out.push_back(']');
      break;
    case ValueTag::Toast:
      out = "toast@";
      append_int(value.get_if<ToastRef>()->first_page, out);
      break;
  }
  return out;
}

}  // namespace zok
