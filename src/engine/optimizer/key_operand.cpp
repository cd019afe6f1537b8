#include "engine/optimizer/key_operand.h"

#include "types/value_compare.h"

#include <charconv>
#include <cmath>

namespace zok {

namespace {

// Doubles of at most this magnitude stand for exactly one Int64 and back.
constexpr double kExactIntegerBound = 9007199254740992.0;  // 2^53

bool is_equality(CmpOp op) { return op == CmpOp::Eq || op == CmpOp::NotEq; }

std::optional<int64_t> exact_integer(double d) {
  if (!std::isfinite(d) || std::fabs(d) > kExactIntegerBound || std::trunc(d) != d) return std::nullopt;
  return static_cast<int64_t>(d);
}

std::optional<double> exact_double(int64_t i) {
  const double d = static_cast<double>(i);
  if (std::fabs(d) > kExactIntegerBound || static_cast<int64_t>(d) != i) return std::nullopt;
  return d;
}

std::string decimal_text(int64_t i) {
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, i).ptr;
  return std::string(buf, end);
}

std::optional<Value> to_int64(CmpOp op, const Value& v) {
  if (const auto* i = v.get_if<int64_t>()) return Value::int64(*i);
  if (const auto* d = v.get_if<double>()) {
    if (auto n = exact_integer(*d)) return Value::int64(*n);
    return std::nullopt;
  }
  if (const auto* s = v.get_if<std::string>()) {
    const auto n = parse_i64_text(*s);
    if (!n) return std::nullopt;
    // Equality matches only the integer's own decimal text ("+7" and "07"
    // equal no Int64); a range reads any integer text.
    if (is_equality(op) && decimal_text(*n) != *s) return std::nullopt;
    return Value::int64(*n);
  }
  return std::nullopt;
}

std::optional<Value> to_float64(CmpOp op, const Value& v) {
  std::optional<double> d;
  if (const auto* f = v.get_if<double>()) {
    d = *f;
  } else if (const auto* i = v.get_if<int64_t>()) {
    d = exact_double(*i);
  } else if (const auto* s = v.get_if<std::string>()) {
    // Loose equality also matches a text by the number's integer part, so a
    // text serves only ranges.
    if (!is_equality(op)) d = parse_f64_text(*s);
  }
  if (!d || std::isnan(*d)) return std::nullopt;
  if (*d == 0.0) {
    // -0.0 and 0.0 are equal but have two keys: no single equality key, and
    // a range takes the outer one of the two as its bound.
    if (is_equality(op)) return std::nullopt;
    const bool upper = op == CmpOp::Lt || op == CmpOp::LtEq;
    return Value::float64(upper ? 0.0 : -0.0);
  }
  return Value::float64(*d);
}

std::optional<Value> to_text(CmpOp op, const Value& v) {
  if (const auto* s = v.get_if<std::string>()) return Value::text(*s);
  if (!is_equality(op)) return std::nullopt;
  if (const auto* i = v.get_if<int64_t>()) return Value::text(decimal_text(*i));
  if (const auto* b = v.get_if<bool>()) return Value::text(*b ? "true" : "false");
  return std::nullopt;
}

std::optional<Value> to_bool(CmpOp op, const Value& v) {
  if (const auto* b = v.get_if<bool>()) return Value::boolean(*b);
  if (!is_equality(op)) return std::nullopt;
  if (const auto* s = v.get_if<std::string>()) {
    if (*s == "true") return Value::boolean(true);
    if (*s == "false") return Value::boolean(false);
  }
  return std::nullopt;
}

}  // namespace

std::optional<FieldTypeTag> declared_field_type(const TableSchema& schema, std::string_view field) {
  if (schema.mode != SchemaMode::Relational) return std::nullopt;
  for (const FieldDef& def : schema.fields) {
    if (def.name == field) return def.type.tag;
  }
  return std::nullopt;
}

std::optional<Value> index_key_operand(const TableSchema& schema, std::string_view field, CmpOp op,
                                       Value operand) {
  const auto type = declared_field_type(schema, field);
  if (!type) return operand;
  if (operand.is_null()) {
    // The empty text has the Null key too, and is not equal to Null.
    if (op == CmpOp::NotEq && *type == FieldTypeTag::Text) return std::nullopt;
    return operand;
  }
  switch (*type) {
    case FieldTypeTag::Int64: return to_int64(op, operand);
    case FieldTypeTag::Float64: return to_float64(op, operand);
    case FieldTypeTag::Text: return to_text(op, operand);
    case FieldTypeTag::Bool: return to_bool(op, operand);
    default: return std::nullopt;
  }
}

}  // namespace zok
