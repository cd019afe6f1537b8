/*
 * Pins down how written field types and field specs become typed definitions, and how table
 * schemas are keyed, named, stored and copied. Type text goes through parse_field_type, which
 * lower-cases it, and field_defs_from_specs applies the same parsing to a list of specs, so both
 * report the same error text. The schema tests build on new_table_schema and then change the plain
 * struct directly, which makes the order of those changes part of what is checked. Everything runs
 * on in-memory values, with no database opened.
 */
#include "engine/catalog/model.h"

#include <gtest/gtest.h>

namespace zok {
namespace {

TEST(FieldTypeNames, ExactNamesAnyCaseAndUnsupportedNames) {
  struct Case {
    const char* written;
    std::optional<FieldTypeTag> tag;
  };
  // A nullopt tag marks a name that must be refused. Matching ignores case but neither trims nor
  // accepts longer synonyms: "int" parses, while " int", "int " and "integer" fail.
  const Case kCases[] = {
      {"INT", FieldTypeTag::Int64},     {"Int64", FieldTypeTag::Int64},   {"int", FieldTypeTag::Int64},
      {"float", FieldTypeTag::Float64}, {"FLOAT64", FieldTypeTag::Float64}, {"text", FieldTypeTag::Text},
      {"STRING", FieldTypeTag::Text},   {"bool", FieldTypeTag::Bool},     {"Boolean", FieldTypeTag::Bool},
      {"blob", FieldTypeTag::Blob},     {"BYTES", FieldTypeTag::Blob},    {"integer", std::nullopt},
      {"double", std::nullopt},         {"varchar", std::nullopt},        {"", std::nullopt},
      {" int", std::nullopt},           {"int ", std::nullopt},           {"vecto", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.written);
    auto t = parse_field_type(c.written);
    // Asserted rather than expected, because the branches below read either the value or the error
    // of t, and only one of them exists.
    ASSERT_EQ(t.has_value(), c.tag.has_value());
    if (c.tag) {
      EXPECT_EQ(t->tag, *c.tag);
      EXPECT_EQ(t->dim, 0u);
    } else {
      EXPECT_EQ(t.error().message, "неподдерживаемый тип поля '" + lower_case(c.written) + "'");
    }
  }
  // Spells the lower-cased name out, since the loop's expected text is itself built with
  // lower_case.
  EXPECT_EQ(parse_field_type("INTEGER").error().message, "неподдерживаемый тип поля 'integer'");
}

TEST(FieldTypeNames, VectorDimensionForms) {
  struct Case {
    const char* written;
    uint32_t dim;
  };
  // A name starting with "vector" always parses here; a dimension that can't be read becomes 0
  // instead of an error. Brackets and underscores around the digits are ignored, so
  // "vector((_[12]))" gives 12, but a space is not. One plus sign is accepted, two are not.
  // 4294967295 is the largest uint32_t, so 4294967296 falls back to 0.
  const Case kCases[] = {
      {"vector", 0},           {"vector(384)", 384},      {"vector[384]", 384},
      {"vector_384", 384},     {"vector384", 384},        {"VECTOR(384)", 384},
      {"vectorvector(3)", 3},  {"vector(abc)", 0},        {"vector(-3)", 0},
      {"vector(+)", 0},        {"vector(+7)", 7},         {"vector(4294967295)", 4294967295u},
      {"vector(4294967296)", 0}, {"vector((_[12]))", 12}, {"vector]]", 0},
      {"vector(3]", 3},        {"vector( 3)", 0},         {"vector(++7)", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.written);
    auto t = parse_field_type(c.written);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(*t, FieldType::vector(c.dim));
  }
}

TEST(FieldTypeNames, LowerCasingIsFullUnicode) {
  EXPECT_EQ(lower_case("ÄÖÜ ΣΑΣ"), "äöü σας");  // final sigma by context
  EXPECT_EQ(lower_case("İ"), "i\xcc\x87");  // one capital, two code points lower-cased
  EXPECT_EQ(lower_case("ВЕКТОР"), "вектор");
  EXPECT_EQ(parse_field_type("TEXTÉ").error().message, "неподдерживаемый тип поля 'texté'");
  EXPECT_EQ(lower_case("ab\xff"), "ab\xef\xbf\xbd");  // invalid byte read as U+FFFD
}

TEST(FieldDefs, TakeOverTheSpecAndStopAtTheFirstBadField) {
  std::vector<FieldSpec> specs = {
      {"Id", "INT", std::nullopt, true, true},
      {"Owner", "text", "Users", false, false},
      {"Emb", "vector(8)", std::nullopt, false, false},
  };
  auto defs = field_defs_from_specs(specs);
  ASSERT_TRUE(defs);
  ASSERT_EQ(defs->size(), 3u);
  EXPECT_EQ((*defs)[0], (FieldDef{"Id", std::nullopt, {FieldTypeTag::Int64, 0}, true, true}));
  EXPECT_EQ((*defs)[1], (FieldDef{"Owner", "Users", {FieldTypeTag::Text, 0}, false, false}));
  EXPECT_EQ((*defs)[2].type, FieldType::vector(8));

  // Both "b" and "c" have unsupported types, yet the error names only 'double': conversion ends at
  // the first bad field and returns no partial list.
  std::vector<FieldSpec> bad = {
      {"a", "int", std::nullopt, false, false},
      {"b", "Double", std::nullopt, false, false},
      {"c", "varchar", std::nullopt, false, false},
  };
  auto failed = field_defs_from_specs(bad);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "неподдерживаемый тип поля 'double'");
  // No specs is a success with an empty list, not an error.
  EXPECT_TRUE(field_defs_from_specs({})->empty());
}

TEST(SchemaKeys, SetKeyFieldAddsTheKeyIndexOnlyOnce) {
  TableSchema s = new_table_schema("Orders", 7);
  EXPECT_EQ(s.name, "Orders");
  EXPECT_EQ(s.mode, SchemaMode::Dynamic);
  EXPECT_EQ(s.first_data_page, 7u);
  EXPECT_EQ(s.last_data_page, 7u);
  EXPECT_EQ(s.key_root, 0u);
  EXPECT_TRUE(s.fields.empty() && s.indexes.empty() && s.checks.empty());
  EXPECT_FALSE(schema_key_field(s));

  // Must be set before set_key_field, which copies the root into the new index; that is the 42 in
  // the expected IndexDef.
  s.key_root = 42;
  set_key_field(s, "OrderId");
  ASSERT_EQ(s.indexes.size(), 1u);
  // Only the index name is lower-cased; the field list keeps "OrderId" as written.
  const IndexDef want{"idx_orders_orderid", {"OrderId"}, {}, "", 42, 0, false, false, false};
  EXPECT_EQ(s.indexes[0], want);
  EXPECT_EQ(s.key_field, "OrderId");
  EXPECT_EQ(schema_key_field(s), "OrderId");

  // A second call moves key_field but leaves the existing index alone, so the two now disagree.
  set_key_field(s, "Other");
  EXPECT_EQ(s.indexes.size(), 1u);
  EXPECT_EQ(s.indexes[0], want);
  EXPECT_EQ(s.key_field, "Other");
  // The first index's first field wins over key_field.
  EXPECT_EQ(schema_key_field(s), "OrderId");

  TableSchema only_key = new_table_schema("T", 1);
  only_key.key_field = "k";
  EXPECT_EQ(schema_key_field(only_key), "k");
  // An index with no fields has no first field to offer, so the lookup falls back to key_field.
  IndexDef fieldless;
  fieldless.name = "idx_t_";
  only_key.indexes.push_back(fieldless);
  EXPECT_EQ(schema_key_field(only_key), "k");
}

TEST(SchemaKeys, IndexNamesLowerCaseSchemaAndFields) {
  const std::vector<std::string> fields = {"Straße", "ÖL"};
  EXPECT_EQ(btree_index_name("Ünits", fields), "idx_ünits_straße_öl");
  EXPECT_EQ(fts_index_name("Docs", "Body"), "fts_docs_body");
  EXPECT_EQ(vector_index_name("Docs", "Emb"), "vec_docs_emb");
  EXPECT_EQ(schema_mode_text(SchemaMode::Relational), "relational");
  EXPECT_EQ(schema_mode_text(SchemaMode::Dynamic), "dynamic");
}

TEST(SchemaMapOps, InsertReplacesAndCloneIsDeep) {
  SchemaMap map;
  TableSchema first = new_table_schema("S", 3);
  first.checks.push_back(CheckDef{"x", Value::text("long enough to live on the heap ..."), CheckOp::GtEq});
  // Inserts a clone so that first keeps its check for the copy test further down.
  insert_schema(map, clone_table_schema(first));
  TableSchema second = new_table_schema("S", 9);
  insert_schema(map, std::move(second));
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at("S").first_data_page, 9u);
  EXPECT_TRUE(map.at("S").checks.empty());
  EXPECT_FALSE(map.contains("s"));  // names are case-sensitive

  TableSchema copy = clone_table_schema(first);
  // Changes the original after cloning; storage shared between the two would show up in copy.
  first.checks[0].value = Value::int64(1);
  first.name = "changed";
  EXPECT_EQ(copy.name, "S");
  EXPECT_EQ(*copy.checks[0].value.get_if<std::string>(), "long enough to live on the heap ...");
  EXPECT_EQ(copy.checks[0].op, CheckOp::GtEq);
}

}  // namespace
}  // namespace zok
