// The catalog model's operations: schema creation, the key field and its
// index, deep copies, and the parse of declared field types.
#include "engine/catalog/model.h"

#include <charconv>
#include <fmt/format.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

namespace zok {

namespace {

// Matched as a prefix, so any declared type that begins with it is taken as a vector: "vectorized"
// parses as a vector with dimension 0, not as an unknown type.
constexpr std::string_view kVectorPrefix = "vector";
// Trimmed from both ends of a vector dimension: "vector(384)", "vector_384".
constexpr std::string_view kDimensionTrim = "()[_";
constexpr char32_t kReplacementChar = 0xFFFD;

struct NamedType {
  std::string_view name;
  FieldTypeTag tag;
};
// Compared with the lower-cased input, so every name here must stay lower case or it can never
// match.
constexpr NamedType kTypeNames[] = {
    {"int", FieldTypeTag::Int64},    {"int64", FieldTypeTag::Int64},   {"float", FieldTypeTag::Float64},
    {"float64", FieldTypeTag::Float64}, {"text", FieldTypeTag::Text}, {"string", FieldTypeTag::Text},
    {"bool", FieldTypeTag::Bool},    {"boolean", FieldTypeTag::Bool},  {"blob", FieldTypeTag::Blob},
    {"bytes", FieldTypeTag::Blob},
};

// The dimension of "vector…": 0 when none is given or it is not a plain
// u32 (an optional "+" allowed); the declaration stands either way.
uint32_t vector_dimension(std::string_view rest) {
  while (rest.starts_with(kVectorPrefix)) rest.remove_prefix(kVectorPrefix.size());
  while (!rest.empty() && kDimensionTrim.find(rest.front()) != std::string_view::npos) rest.remove_prefix(1);
  while (!rest.empty() && kDimensionTrim.find(rest.back()) != std::string_view::npos) rest.remove_suffix(1);
  while (!rest.empty() && rest.back() == ']') rest.remove_suffix(1);
  if (rest.empty()) return 0;
  // std::from_chars accepts no leading plus sign, so one is dropped here; a second one makes the
  // parse fail and gives 0.
  if (rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return 0;
  uint32_t dim = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), dim);
  // Both tests are needed: ec catches a value past u32 such as 4294967296, and end catches
  // trailing characters as in "3x". "vector(384)" reaches this point as "384" and yields 384,
  // while "vector( 384)" keeps its space and yields 0.
  if (ec != std::errc() || end != rest.data() + rest.size()) return 0;
  return dim;
}

}  // namespace

std::string_view schema_mode_text(SchemaMode mode) {
  return mode == SchemaMode::Relational ? "relational" : "dynamic";
}

// Goes UTF-8 to UTF-16, lower-cases there with ICU, and converts back. If any ICU step fails, the
// input comes back unchanged, so a caller gets text rather than an error.
std::string lower_case(std::string_view text) {
  if (text.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  int32_t wide_len = 0;
  std::u16string wide(text.size(), u'\0');  // UTF-16 never needs more units than UTF-8 bytes
  u_strFromUTF8WithSub(wide.data(), static_cast<int32_t>(wide.size()), &wide_len, text.data(),
                       static_cast<int32_t>(text.size()), kReplacementChar, nullptr, &status);
  // ASCII input fills the buffer exactly and leaves no room for a terminator. ICU reports that as
  // a warning, which U_FAILURE does not count as an error.
  if (U_FAILURE(status)) return std::string(text);
  wide.resize(static_cast<std::size_t>(wide_len));

  // Full lower-casing may lengthen the text (U+0130 becomes two units).
  std::u16string lower(wide.size() + 8, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Must be reset on each pass: ICU functions return at once when they are handed a failure
    // status, so the overflow of the first pass would block the second.
    status = U_ZERO_ERROR;
    const int32_t n = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), wide.data(),
                                   static_cast<int32_t>(wide.size()), "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow n is the full length needed, so the second pass has exactly enough room.
      lower.assign(static_cast<std::size_t>(n), u'\0');
      continue;
    }
    if (U_FAILURE(status)) return std::string(text);
    lower.resize(static_cast<std::size_t>(n));
    break;
  }

  std::string out(lower.size() * 3, '\0');  // at most 3 UTF-8 bytes per UTF-16 unit
  int32_t out_len = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_len, lower.data(),
              static_cast<int32_t>(lower.size()), &status);
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<std::size_t>(out_len));
  return out;
}

// Schema "Users" with fields "Last" and "First" gives "idx_users_last_first". Field order is part
// of the name.
std::string btree_index_name(std::string_view schema, std::span<const std::string> fields) {
  std::string joined;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) joined += '_';
    joined += lower_case(fields[i]);
  }
  return fmt::format("idx_{}_{}", lower_case(schema), joined);
}

std::string fts_index_name(std::string_view schema, std::string_view field) {
  return fmt::format("fts_{}_{}", lower_case(schema), lower_case(field));
}

std::string vector_index_name(std::string_view schema, std::string_view field) {
  return fmt::format("vec_{}_{}", lower_case(schema), lower_case(field));
}

TableSchema new_table_schema(std::string_view name, uint32_t heap_page) {
  TableSchema schema;
  schema.name = std::string(name);
  schema.mode = SchemaMode::Dynamic;
  // The chain starts as a single page, so its first and last page are the same.
  schema.first_data_page = heap_page;
  schema.last_data_page = heap_page;
  return schema;
}

// The first index wins over key_field, so the two can differ once set_key_field has run on a
// schema that already had an index.
std::optional<std::string> schema_key_field(const TableSchema& schema) {
  if (!schema.indexes.empty() && !schema.indexes.front().fields.empty()) {
    return schema.indexes.front().fields.front();
  }
  return schema.key_field;
}

// Set schema.name and key_root before calling, since the new index copies both. When an index
// already exists, only key_field changes and the indexes stay as they are.
void set_key_field(TableSchema& schema, std::string_view field) {
  if (schema.indexes.empty()) {
    IndexDef key_index;
    const std::string fields[] = {std::string(field)};
    key_index.name = btree_index_name(schema.name, fields);
    key_index.fields = {std::string(field)};
    key_index.root_page = schema.key_root;
    schema.indexes.push_back(std::move(key_index));
  }
  schema.key_field = std::string(field);
}

void insert_schema(SchemaMap& schemas, TableSchema schema) {
  // Copied out first, because the schema that holds the name is itself moved in the next
  // statement.
  std::string name = schema.name;
  // Replaces an existing schema of the same exact name.
  schemas.insert_or_assign(std::move(name), std::move(schema));
}

TableSchema clone_table_schema(const TableSchema& schema) { return schema; }

// Exact names are tried before the vector prefix. "VECTOR(384)" is lower-cased first and becomes a
// vector of dimension 384.
Result<FieldType> parse_field_type(std::string_view type_name) {
  const std::string lowered = lower_case(type_name);
  for (const auto& t : kTypeNames) {
    if (lowered == t.name) return FieldType{t.tag, 0};
  }
  if (std::string_view(lowered).starts_with(kVectorPrefix)) {
    return FieldType::vector(vector_dimension(lowered));
  }
  return make_error(ErrorKind::InvalidInput, fmt::format("неподдерживаемый тип поля '{}'", lowered));
}

Result<FieldDef> field_def_from_spec(FieldSpec spec) {
  ZOK_TRY(FieldType type, parse_field_type(spec.type_name));
  FieldDef def;
  def.name = std::move(spec.name);
  def.references = std::move(spec.references);
  def.type = type;
  def.required = spec.required;
  def.unique = spec.unique;
  return def;
}

// Keeps the declaration order of the specs; on failure the definitions converted so far are
// dropped.
Result<std::vector<FieldDef>> field_defs_from_specs(std::vector<FieldSpec> specs) {
  std::vector<FieldDef> defs;
  defs.reserve(specs.size());
  for (auto& spec : specs) {
    ZOK_TRY(FieldDef def, field_def_from_spec(std::move(spec)));
    defs.push_back(std::move(def));
  }
  return defs;
}

std::optional<ValueTag> declared_field_kind(const TableSchema& schema, std::string_view field) {
  if (schema.mode == SchemaMode::Dynamic) return std::nullopt;
  for (const FieldDef& def : schema.fields) {
    // Field names match exactly, including case, unlike type names.
    if (def.name != field) continue;
    switch (def.type.tag) {
      case FieldTypeTag::Int64: return ValueTag::Int64;
      case FieldTypeTag::Float64: return ValueTag::Float64;
      case FieldTypeTag::Text: return ValueTag::Text;
      case FieldTypeTag::Bool: return ValueTag::Bool;
      default: return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace zok
