#include "zeq/mql.h"

#include "json/json_number.h"
#include "json/json_reader.h"
#include "json/json_writer.h"
#include "zeq/bridge_select.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace zok {

namespace {

constexpr BridgeNames kMqlNames{"mql", "schema", "project item", "filter key"};

std::optional<CmpOp> operator_of(std::string_view key) {
  if (key == "$eq") return CmpOp::Eq;
  if (key == "$ne") return CmpOp::NotEq;
  if (key == "$gt") return CmpOp::Gt;
  if (key == "$lt") return CmpOp::Lt;
  if (key == "$gte") return CmpOp::GtEq;
  if (key == "$lte") return CmpOp::LtEq;
  return std::nullopt;
}

// The ZEQ lexer knows no exponent and reads a digit run beyond the signed
// 64-bit range as 0, so every number is written positionally and an unsigned
// integer that is too large as the double it becomes when read as a value.
// False for a NaN or an infinity, which no ZEQ literal stands for.
bool append_zeq_number(const JsonValue& v, std::string& out) {
  if (const uint64_t* u = v.as_unsigned()) {
    if (*u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      append_decimal(*u, out);
    } else {
      append_positional_float(static_cast<double>(*u), out);
    }
  } else if (const int64_t* i = v.as_signed()) {
    append_decimal(*i, out);
  } else {
    if (!std::isfinite(*v.as_float())) return false;
    append_positional_float(*v.as_float(), out);
  }
  return true;
}

// Depth is bounded by the reader's nesting limit. False, with `out` left
// half written, at the first number that has no literal.
bool append_zeq_literal(const JsonValue& v, std::string& out) {
  switch (v.kind()) {
    case JsonValue::Kind::Null: out += "null"; break;
    case JsonValue::Kind::Bool: out += *v.as_bool() ? "true" : "false"; break;
    case JsonValue::Kind::Unsigned:
    case JsonValue::Kind::Signed:
    case JsonValue::Kind::Float: return append_zeq_number(v, out);
    case JsonValue::Kind::String: out += *v.as_string(); break;
    case JsonValue::Kind::Array: {
      out += '[';
      bool first = true;
      for (const JsonValue& e : *v.as_array()) {
        if (!first) out += ',';
        first = false;
        if (e.is_string()) {
          append_json_string(*e.as_string(), out);
        } else if (!append_zeq_literal(e, out)) {
          return false;
        }
      }
      out += ']';
      break;
    }
    case JsonValue::Kind::Object: {
      out += '{';
      bool first = true;
      for (const JsonMember& m : *v.as_object()) {
        if (!first) out += ',';
        first = false;
        append_json_string(m.key, out);
        out += ':';
        if (m.value.is_string()) {
          append_json_string(*m.value.as_string(), out);
        } else if (!append_zeq_literal(m.value, out)) {
          return false;
        }
      }
      out += '}';
      break;
    }
  }
  return true;
}

}  // namespace

Result<std::string> json_to_zeq_literal(const JsonValue& value) {
  std::string out;
  if (!append_zeq_literal(value, out)) {
    return make_error(ErrorKind::InvalidInput, "a NaN or infinite number has no ZEQ literal");
  }
  return out;
}

std::vector<std::string> json_string_list(const JsonArray& array) {
  std::vector<std::string> out;
  for (const JsonValue& e : array) {
    if (const std::string* s = e.as_string()) out.push_back(*s);
  }
  return out;
}

Result<std::string> mql_to_zeq(std::string_view json_text) {
  auto doc = read_json(json_text);
  if (!doc) {
    return make_error(ErrorKind::InvalidInput, fmt::format("mql json: {}", doc.error().message));
  }
  const JsonValue* schema = doc->find("schema");
  if (schema == nullptr || !schema->is_string()) {
    return make_error(ErrorKind::InvalidInput, "schema required");
  }

  BridgeSelect select;
  select.schema = *schema->as_string();
  if (const JsonValue* project = doc->find("project"); project && project->is_array()) {
    select.columns = json_string_list(*project->as_array());
  }
  // Objects keep their keys in ascending byte order, which is the order the
  // conditions are written in.
  if (const JsonValue* filter = doc->find("filter"); filter && filter->is_object()) {
    for (const JsonMember& member : *filter->as_object()) {
      if (const JsonObject* ops = member.value.as_object()) {
        for (const JsonMember& op : *ops) {
          if (const auto cmp = operator_of(op.key)) {
            ZOK_TRY(std::string literal, json_to_zeq_literal(op.value));
            select.conditions.push_back(BridgeCondition{member.key, *cmp, std::move(literal)});
          }
        }
      } else {
        ZOK_TRY(std::string literal, json_to_zeq_literal(member.value));
        select.conditions.push_back(BridgeCondition{member.key, CmpOp::Eq, std::move(literal)});
      }
    }
  }
  std::string zeq = write_bridge_select(select);
  ZOK_TRY_VOID(check_bridge_select(kMqlNames, select, zeq));
  return zeq;
}

}  // namespace zok
