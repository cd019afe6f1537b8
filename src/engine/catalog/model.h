// The catalog model: the in-memory description of every schema (its fields,
// index definitions, checks, key field and heap-page chain) and of the
// statistics ANALYZE gathers. No lock and no page I/O here: the executor
// owns the Catalog values and changes them under the database lock; the
// catalog pages write and rebuild them.
#pragma once

#include "types/error.h"
#include "types/field_spec.h"
#include "types/value.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zok {

// Maps keyed by schema or field name, seeded at random: nothing may depend
// on their iteration order.
template <typename V>
using NameMap = std::unordered_map<std::string, V, RowKeyHash, std::equal_to<>>;

enum class SchemaMode : uint8_t {
  Relational = 0,  // declared field types are enforced
  Dynamic = 1,
};
// "relational" or "dynamic".
std::string_view schema_mode_text(SchemaMode mode);

enum class FieldTypeTag : uint32_t {
  Int64 = 0,
  Float64 = 1,
  Text = 2,
  Bool = 3,
  Blob = 4,
  Vector = 5,
};

struct FieldType {
  FieldTypeTag tag = FieldTypeTag::Int64;
  uint32_t dim = 0;  // Vector only; 0 = no dimension given (or not stored)

  static FieldType vector(uint32_t dim) { return FieldType{FieldTypeTag::Vector, dim}; }
  friend bool operator==(const FieldType&, const FieldType&) = default;
};

struct FieldDef {
  std::string name;
  std::optional<std::string> references;  // schema whose key index must hold the value
  FieldType type;
  bool required = false;
  bool unique = false;
  friend bool operator==(const FieldDef&, const FieldDef&) = default;
};

struct IndexDef {
  std::string name;                  // "idx_…", "fts_…" or "vec_…"
  std::vector<std::string> fields;   // key fields in key order
  std::vector<std::string> include;  // carried in every entry for index-only reads
  std::string metric;                // vector indexes: as written in CREATE INDEX
  uint32_t root_page = 0;            // 0 = never persisted
  uint32_t dim = 0;                  // vector indexes only
  bool unique = false;
  bool fts = false;
  bool vector = false;
  friend bool operator==(const IndexDef&, const IndexDef&) = default;
};

enum class CheckOp : uint8_t { Eq = 0, NotEq = 1, Lt = 2, Gt = 3, LtEq = 4, GtEq = 5 };

// A row satisfies it when its value of `field` compared with `value` under
// `op` holds.
struct CheckDef {
  std::string field;
  Value value;
  CheckOp op = CheckOp::Eq;
};

struct TableSchema {
  std::string name;
  SchemaMode mode = SchemaMode::Dynamic;
  std::vector<FieldDef> fields;   // declaration order; empty exactly when Dynamic
  std::vector<IndexDef> indexes;  // creation order; the first serves as the key index
  std::vector<CheckDef> checks;
  std::optional<std::string> key_field;
  uint32_t first_data_page = 0;
  uint32_t last_data_page = 0;    // inserts append here
  uint32_t key_root = 0;          // root page given to the key index set_key_field makes
};

struct Statistics {
  uint64_t row_count = 0;
  NameMap<uint64_t> distinct;
  NameMap<std::vector<Bytes>> histogram;  // sampled index keys, ascending
  friend bool operator==(const Statistics&, const Statistics&) = default;
};

using SchemaMap = NameMap<TableSchema>;

struct Catalog {
  SchemaMap schemas;               // by exact, case-sensitive name
  NameMap<Statistics> statistics;  // of the schemas ANALYZE has seen
};

// Full Unicode lower-casing (root locale), as index names and type names
// use it. Invalid UTF-8 is read with U+FFFD in its place.
std::string lower_case(std::string_view text);

// "idx_{schema}_{fields joined by _}", all lower-cased.
std::string btree_index_name(std::string_view schema, std::span<const std::string> fields);
// "fts_{schema}_{field}" and "vec_{schema}_{field}", lower-cased.
std::string fts_index_name(std::string_view schema, std::string_view field);
std::string vector_index_name(std::string_view schema, std::string_view field);

TableSchema new_table_schema(std::string_view name, uint32_t heap_page);

// The first field of the first index definition when there is one with a
// field, otherwise key_field.
std::optional<std::string> schema_key_field(const TableSchema& schema);

// Adds the (non-unique) key index when the schema has no index yet, then
// sets key_field.
void set_key_field(TableSchema& schema, std::string_view field);

void insert_schema(SchemaMap& schemas, TableSchema schema);

TableSchema clone_table_schema(const TableSchema& schema);

// Parses the declared type name: "int"/"int64", "float"/"float64",
// "text"/"string", "bool"/"boolean", "blob"/"bytes", and "vector…" with an
// optional dimension; anything else fails with "неподдерживаемый тип поля".
Result<FieldType> parse_field_type(std::string_view type_name);

// The value kind a field's index keys decode to: the declared type of a
// relational schema's Int64, Float64, Text or Bool field; none for a dynamic
// schema, an undeclared field, and Blob and Vector fields (no typed key).
std::optional<ValueTag> declared_field_kind(const TableSchema& schema, std::string_view field);
Result<FieldDef> field_def_from_spec(FieldSpec spec);
// The first failure ends the conversion and is the result.
Result<std::vector<FieldDef>> field_defs_from_specs(std::vector<FieldSpec> specs);

}  // namespace zok
