/*
 * Translates between the engine's values and the JSON text that crosses the C interface. Outward,
 * values, rows, schemas and statement results are built into JsonValue trees, which
 * json_to_c_string writes into a malloc'd text that the receiver must free. Inward, decode_c_text
 * makes a host string valid UTF-8, the parse functions read it as JSON, and json_to_value maps it
 * to engine values. The two directions are not exact inverses: a blob goes out as base64 and would
 * come back as plain text, and a non-empty array of numbers comes back as a vector.
 */
#include "ffi/json_forms.h"

#include "json/json_reader.h"
#include "json/json_writer.h"
#include "types/overloaded.h"
#include "types/utf8.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace zok {

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for every started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // The step through unsigned char matters where char is signed: byte 0xFF would otherwise widen
  // to 0xFFFFFFFF and spoil the bits of its neighbours.
  auto byte = [&](std::size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes make 24 bits, read as four groups of six: "Man" is 0x4D616E, which gives 19, 22,
    // 5, 46 and so "TWFu". The top group needs no mask, because nothing lies above bit 23.
    const uint32_t n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest == 1) {
    // One byte left fills two characters, the second padded with zero bits: "M" becomes "TQ==".
    const uint32_t n = byte(i) << 16;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    // Two bytes left fill three characters: "Ma" becomes "TWE=".
    const uint32_t n = byte(i) << 16 | byte(i + 1) << 8;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

namespace {

// JSON has no way to write NaN or an infinity, so these go out as null and cannot be told from a
// real null afterwards.
JsonValue finite_or_null(double d) { return std::isfinite(d) ? JsonValue::float64(d) : JsonValue::null(); }

// Call it only for an element whose is_number is true: the last line dereferences as_float without
// a test.
double number_as_double(const JsonValue& e) {
  if (const auto* u = e.as_unsigned()) return static_cast<double>(*u);
  if (const auto* i = e.as_signed()) return static_cast<double>(*i);
  return *e.as_float();
}

}  // namespace

JsonValue vector_to_json(std::span<const float> vector) {
  JsonArray out;
  out.reserve(vector.size());
  for (float f : vector) out.push_back(finite_or_null(static_cast<double>(f)));
  return JsonValue::array(std::move(out));
}

// Calls itself for the elements of arrays and documents, so the stack depth follows the nesting of
// the value.
JsonValue value_to_json(const Value& value) {
  return std::visit(
      Overloaded{
          [](const std::monostate&) { return JsonValue::null(); },
          [](bool b) { return JsonValue::boolean(b); },
          [](int64_t i) { return JsonValue::integer(i); },
          [](double d) { return finite_or_null(d); },
          [](const std::string& s) { return JsonValue::string(s); },
          [](const Blob& b) { return JsonValue::string(base64_encode(b.bytes)); },
          [](const Value::Array& a) {
            JsonArray out;
            out.reserve(a.size());
            for (const Value& v : a) out.push_back(value_to_json(v));
            return JsonValue::array(std::move(out));
          },
          [](const Value::Document& d) {
            JsonObject out;
            for (const auto& [name, v] : d) out.insert_or_assign(name, value_to_json(v));
            return JsonValue::object(std::move(out));
          },
          [](const Value::Vector& v) { return vector_to_json(v); },
          [](const ToastRef& t) {
            // Only the reference goes out, not the content it stands for, for example
            // {"first_page":7,"toast":true,"total_len":9000}. The "toast" member marks the object
            // as such a reference.
            JsonObject out;
            out.insert_or_assign("first_page", JsonValue::unsigned_int(t.first_page));
            out.insert_or_assign("toast", JsonValue::boolean(true));
            out.insert_or_assign("total_len", JsonValue::unsigned_int(t.total_len));
            return JsonValue::object(std::move(out));
          },
      },
      value.v);
}

Value json_to_value(const JsonValue& json) {
  switch (json.kind()) {
    case JsonValue::Kind::Null:
      return Value::null();
    case JsonValue::Kind::Bool:
      return Value::boolean(*json.as_bool());
    case JsonValue::Kind::Unsigned: {
      const uint64_t u = *json.as_unsigned();
      // Above 9223372036854775807 the number does not fit int64, and a plain cast would turn it
      // negative. It becomes a double instead, which may round: 18446744073709551615 turns into
      // about 1.8446744073709552e19.
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Value::float64(static_cast<double>(u));
      }
      return Value::int64(static_cast<int64_t>(u));
    }
    case JsonValue::Kind::Signed:
      return Value::int64(*json.as_signed());
    case JsonValue::Kind::Float:
      return Value::float64(*json.as_float());
    case JsonValue::Kind::String:
      return Value::text(*json.as_string());
    case JsonValue::Kind::Array: {
      const JsonArray& a = *json.as_array();
      // An empty array stays an ordinary array. One element that is not a number has the same
      // effect: [1,2] becomes a vector, [1,null] an array. A vector that went out with a NaN
      // therefore does not come back as a vector.
      bool all_numbers = !a.empty();
      for (const JsonValue& e : a) all_numbers = all_numbers && e.is_number();
      if (all_numbers) {
        Value::Vector v;
        v.reserve(a.size());
        // Narrowing to float loses digits beyond about seven: 16777217 is stored as 16777216.
        for (const JsonValue& e : a) v.push_back(static_cast<float>(number_as_double(e)));
        return Value::vector(std::move(v));
      }
      Value::Array out;
      out.reserve(a.size());
      for (const JsonValue& e : a) out.push_back(json_to_value(e));
      return Value::array(std::move(out));
    }
    case JsonValue::Kind::Object: {
      Value::Document d;
      for (const auto& member : *json.as_object()) d.insert_or_assign(member.key, json_to_value(member.value));
      return Value::document(std::move(d));
    }
  }
  // Each case above returns, so this is reached only by a kind outside the enumerators listed.
  return Value::null();
}

JsonValue row_to_json_array(const std::vector<std::string>& columns, const ResultRow& row) {
  JsonArray out;
  out.reserve(columns.size());
  for (const std::string& column : columns) {
    // The columns lead, not the row: each array has exactly one cell per column, in column order,
    // so cell i belongs to column i. A column that the row lacks gives null, the same as a stored
    // null.
    const Value* v = result_row_get(row, column);
    out.push_back(v ? value_to_json(*v) : JsonValue::null());
  }
  return JsonValue::array(std::move(out));
}

JsonValue rows_to_json(const std::vector<std::string>& columns, const std::vector<ResultRow>& rows) {
  JsonArray out;
  out.reserve(rows.size());
  for (const ResultRow& row : rows) out.push_back(row_to_json_array(columns, row));
  return JsonValue::array(std::move(out));
}

JsonValue statement_result_to_json(const StatementResult& result) {
  // One lambda runs for the alternative held, so the keys themselves tell the host which kind of
  // result it has.
  JsonObject out;
  std::visit(Overloaded{
                 [&](const StatementResult::Rows& rows) {
                   JsonArray columns;
                   for (const std::string& c : rows.columns) columns.push_back(JsonValue::string(c));
                   out.insert_or_assign("columns", JsonValue::array(std::move(columns)));
                   // Names are sent once and the rows as bare arrays in the same order: columns
                   // ["id","name"] with data [[1,"a"],[2,"b"]].
                   out.insert_or_assign("data", rows_to_json(rows.columns, rows.rows));
                   out.insert_or_assign("format", JsonValue::string("columnar"));
                 },
                 [&](const StatementResult::Affected& a) {
                   out.insert_or_assign("affected", JsonValue::unsigned_int(a.count));
                 },
                 [&](const StatementResult::Ok& ok) { out.insert_or_assign("ok", JsonValue::string(ok.message)); },
                 [&](const StatementResult::Empty&) { out.insert_or_assign("empty", JsonValue::boolean(true)); },
                 [&](const StatementResult::Error& e) {
                   out.insert_or_assign("error", JsonValue::string(e.message));
                 },
             },
             result.v);
  return JsonValue::object(std::move(out));
}

JsonValue results_to_json(const std::vector<StatementResult>& results) {
  JsonArray out;
  out.reserve(results.size());
  // One object per result, in the order given. A failed statement takes its place in the list as
  // an error object and does not replace the others.
  for (const StatementResult& r : results) out.push_back(statement_result_to_json(r));
  return JsonValue::array(std::move(out));
}

namespace {

std::string field_type_text(const FieldType& type) {
  switch (type.tag) {
    case FieldTypeTag::Int64: return "int64";
    case FieldTypeTag::Float64: return "float64";
    case FieldTypeTag::Text: return "text";
    case FieldTypeTag::Bool: return "bool";
    case FieldTypeTag::Blob: return "blob";
    // A dimension of 0 is shown as the bare word, any other in brackets: 384 gives "vector(384)".
    case FieldTypeTag::Vector: return type.dim == 0 ? "vector" : "vector(" + std::to_string(type.dim) + ")";
  }
  return "?";
}

}  // namespace

JsonValue field_defs_to_json(const std::vector<FieldDef>& fields) {
  JsonArray out;
  out.reserve(fields.size());
  for (const FieldDef& field : fields) {
    JsonObject o;
    o.insert_or_assign("name", JsonValue::string(field.name));
    o.insert_or_assign("required", JsonValue::boolean(field.required));
    o.insert_or_assign("type", JsonValue::string(field_type_text(field.type)));
    o.insert_or_assign("unique", JsonValue::boolean(field.unique));
    out.push_back(JsonValue::object(std::move(o)));
  }
  return JsonValue::array(std::move(out));
}

JsonValue index_defs_to_json(const std::vector<IndexDef>& indexes) {
  JsonArray out;
  out.reserve(indexes.size());
  for (const IndexDef& index : indexes) {
    JsonArray fields;
    // The fields keep the order they have in the definition.
    for (const std::string& f : index.fields) fields.push_back(JsonValue::string(f));
    JsonObject o;
    o.insert_or_assign("fields", JsonValue::array(std::move(fields)));
    o.insert_or_assign("name", JsonValue::string(index.name));
    o.insert_or_assign("root_page", JsonValue::unsigned_int(index.root_page));
    o.insert_or_assign("unique", JsonValue::boolean(index.unique));
    out.push_back(JsonValue::object(std::move(o)));
  }
  return JsonValue::array(std::move(out));
}

JsonValue schema_to_json(const TableSchema& schema) {
  JsonObject o;
  o.insert_or_assign("fields", field_defs_to_json(schema.fields));
  o.insert_or_assign("indexes", index_defs_to_json(schema.indexes));
  // Every mode other than Relational is reported as "dynamic", so a new mode would need its own
  // text here.
  o.insert_or_assign("mode", JsonValue::string(schema.mode == SchemaMode::Relational ? "relational" : "dynamic"));
  o.insert_or_assign("name", JsonValue::string(schema.name));
  return JsonValue::object(std::move(o));
}

JsonValue schemas_to_json(const std::vector<TableSchema>& schemas) {
  JsonArray out;
  out.reserve(schemas.size());
  for (const TableSchema& schema : schemas) out.push_back(schema_to_json(schema));
  return JsonValue::array(std::move(out));
}

std::expected<NameMap<Value>, std::string> parse_params_json(std::string_view text) {
  auto json = read_json(text);
  if (!json) return std::unexpected(json.error().message);
  // This check is what allows as_object to be dereferenced below. An empty object passes and gives
  // an empty map.
  if (json->kind() != JsonValue::Kind::Object) return std::unexpected(std::string("params_json must be object"));
  NameMap<Value> params;
  for (const auto& member : *json->as_object()) params.insert_or_assign(member.key, json_to_value(member.value));
  return params;
}

std::expected<std::vector<std::string>, std::string> parse_scripts_json(std::string_view text) {
  auto json = read_json(text);
  if (!json) return std::unexpected(json.error().message);
  // as_array doubles as the type test: a null pointer means that the text was valid JSON but not
  // an array.
  const JsonArray* elements = json->as_array();
  if (!elements) return std::unexpected(std::string("scripts_json must be a JSON array of strings"));
  std::vector<std::string> scripts;
  scripts.reserve(elements->size());
  for (const JsonValue& element : *elements) {
    const std::string* script = element.as_string();
    // The first element that is not a string refuses the whole list, and the scripts gathered so
    // far are dropped.
    if (!script) return std::unexpected(std::string("each script must be a string"));
    scripts.push_back(*script);
  }
  return scripts;
}

char* json_to_c_string(JsonValue value) {
  std::string text;
  text.reserve(128);
  write_json(value, text);
  // The writer escapes every control character, so no NUL can appear; the
  // guard keeps a host from ever reading a cut text.
  if (text.find('\0') != std::string::npos) text.clear();
  // Allocated with malloc, not new, because zok_free_str releases it with free. The extra byte
  // holds the closing NUL.
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  // When the allocation fails the caller gets null instead of a JSON text.
  if (!out) return nullptr;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

char* error_json(std::string_view message) {
  // Builds the same shape as a list with one failed statement, [{"error":"null pointer"}], so a
  // host needs only one way to look for errors.
  JsonObject error;
  error.insert_or_assign("error", JsonValue::string(std::string(message)));
  JsonArray answer;
  answer.push_back(JsonValue::object(std::move(error)));
  return json_to_c_string(JsonValue::array(std::move(answer)));
}

std::string decode_c_text(const char* text) {
  // The length is found by searching for the NUL, so text must not be null; the exports check that
  // before they call.
  std::string_view bytes(text);
  if (utf8_valid(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  // No step in the loop head: utf8_next moves pos forward itself.
  for (std::size_t pos = 0; pos < bytes.size();) {
    const char32_t c = utf8_next(bytes, pos);
    // Each invalid spot becomes U+FFFD, which takes three bytes, so the text can grow: the bytes
    // 61 FF 62 come out as 61 EF BF BD 62.
    append_utf8(out, c == kUtf8Invalid ? U'\uFFFD' : c);
  }
  return out;
}

}  // namespace zok
