/*
 * Checks the conversions between engine values and JSON text at the C boundary. Values, statement
 * results and schemas become JSON trees, which to_json_text prints for comparison as whole
 * strings, so key order and the spelling of numbers count. Params and script lists go the other
 * way, from text to values or to an exact error message. The tests share no state and open no
 * database.
 */
#include "ffi/json_forms.h"

#include "json/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zok {
namespace {

// Joins tree building and printing, so a mismatch in a case may come from either step.
std::string text_of(const Value& v) { return to_json_text(value_to_json(v)); }

TEST(JsonForms, ValuesPrintInTheBoundaryForms) {
  // "b" goes in before "a", so the expected {"a":"x","b":1} shows that key order decides the
  // output, not insertion order.
  Value::Document doc;
  doc.emplace("b", Value::int64(1));
  doc.emplace("a", Value::text("x"));
  struct Case {
    Value value;
    std::string json;
  };
  // Whole floats keep a fraction, 1.0 rather than 1, which keeps them apart from integers; NaN and
  // the infinities have no JSON form and print as null. The text is built with an explicit length
  // of 6 because a NUL byte sits inside it and would otherwise end it after one character. Blobs
  // print as padded base64. A vector's floats widen to double before printing, hence
  // 0.10000000149011612 for 0.1f.
  const Case cases[] = {
      {Value::null(), "null"},
      {Value::boolean(true), "true"},
      {Value::int64(-1), "-1"},
      {Value::int64(std::numeric_limits<int64_t>::max()), "9223372036854775807"},
      {Value::int64(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Value::float64(1.0), "1.0"},
      {Value::float64(1e16), "1e+16"},
      {Value::float64(0.000001), "1e-6"},
      {Value::float64(-0.0), "-0.0"},
      {Value::float64(std::nan("")), "null"},
      {Value::float64(std::numeric_limits<double>::infinity()), "null"},
      {Value::float64(-std::numeric_limits<double>::infinity()), "null"},
      {Value::text(std::string("a\0b/\xC3\xA9", 6)), "\"a\\u0000b/\xC3\xA9\""},
      {Value::blob(""), "\"\""},
      {Value::blob("a"), "\"YQ==\""},
      {Value::blob("ab"), "\"YWI=\""},
      {Value::blob("abc"), "\"YWJj\""},
      {Value::vector({0.5f, 0.1f, std::nanf("")}), "[0.5,0.10000000149011612,null]"},
      {Value::document(doc), "{\"a\":\"x\",\"b\":1}"},
      {Value::array({Value::int64(1), Value::text("a")}), "[1,\"a\"]"},
      {Value::toast(ToastRef{7, 3000}), "{\"first_page\":7,\"toast\":true,\"total_len\":3000}"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_of(c.value), c.json);
}

TEST(JsonForms, JsonReadsIntoValues) {
  // Wraps the text as member "v", since params must be an object. A parse failure is recorded and
  // read as null, so the remaining checks still run.
  auto read = [](std::string_view text) {
    auto params = parse_params_json(std::string("{\"v\":") + std::string(text) + "}");
    EXPECT_TRUE(params.has_value()) << text;
    return params ? params->at("v") : Value::null();
  };
  EXPECT_TRUE(value_eq(read("9223372036854775807"), Value::int64(std::numeric_limits<int64_t>::max())));
  // One above the int64 maximum no longer fits and becomes a double, here exactly 2^63. The next
  // case, 2^64 - 1, is rounded to the nearest double, so it prints as 1.8446744073709552e+19.
  EXPECT_TRUE(value_eq(read("9223372036854775808"), Value::float64(9223372036854775808.0)));
  EXPECT_EQ(text_of(read("18446744073709551615")), "1.8446744073709552e+19");
  // The elements choose the container: a non-empty list of numbers becomes a float vector, while
  // an empty or mixed list stays an array. Nested lists are judged one by one, so [[1, 2], [3]] is
  // an array of two vectors.
  EXPECT_TRUE(value_eq(read("[]"), Value::array({})));
  EXPECT_TRUE(value_eq(read("[1, 2.5]"), Value::vector({1.0f, 2.5f})));
  EXPECT_TRUE(value_eq(read("[1, \"a\"]"), Value::array({Value::int64(1), Value::text("a")})));
  EXPECT_TRUE(value_eq(read("[[1, 2], [3]]"), Value::array({Value::vector({1, 2}), Value::vector({3})})));
  const Value nested = read("{\"a\": {\"b\": 1}}");
  // Must stop the test on failure, because std::get below throws when another alternative is held.
  ASSERT_TRUE(std::holds_alternative<Value::Document>(nested.v));
  EXPECT_TRUE(std::holds_alternative<Value::Document>(std::get<Value::Document>(nested.v).at("a").v));
}

TEST(JsonForms, ParamsMustBeAnObject) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The messages carry a position. At the end of input the column equals the characters read, 1
  // for "{" and 0 for empty text; in "{} x" the stray x is character 4.
  const Case cases[] = {
      {"[1]", "params_json must be object"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    auto got = parse_params_json(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error(), c.error);
  }
  EXPECT_TRUE(parse_params_json("{}")->empty());
}

TEST(JsonForms, ResultsPrintOneObjectEach) {
  std::vector<ResultRow> rows;
  // The row has no "other" value although the result lists that column, so its data must be padded
  // with null to keep values aligned with the columns.
  rows.push_back(result_row_into_pair(Row{{"plan", Value::text("Seq Scan")}}));
  std::vector<StatementResult> results;
  results.push_back(StatementResult::rows({"plan", "other"}, std::move(rows)));
  results.push_back(StatementResult::affected(3));
  results.push_back(StatementResult::ok("begin"));
  results.push_back(StatementResult::empty());
  results.push_back(StatementResult::error("схема 'x' не найдена"));
  results.push_back(StatementResult::rows({"a"}, {}));
  EXPECT_EQ(to_json_text(results_to_json(results)),
            "[{\"columns\":[\"plan\",\"other\"],\"data\":[[\"Seq Scan\",null]],\"format\":\"columnar\"},"
            "{\"affected\":3},{\"ok\":\"begin\"},{\"empty\":true},{\"error\":\"схема 'x' не найдена\"},"
            "{\"columns\":[\"a\"],\"data\":[],\"format\":\"columnar\"}]");
}

TEST(JsonForms, CTextsReplaceInvalidUtf8) {
  // 0xE9 opens a multi-byte sequence, but "!" cannot continue it. Only the broken byte turns into
  // the replacement character, and the "!" must survive.
  EXPECT_EQ(decode_c_text("caf\xE9!"), "caf\xEF\xBF\xBD!");
  EXPECT_EQ(decode_c_text("ok \xC3\xA9"), "ok \xC3\xA9");
  char* answer = error_json("null pointer");
  EXPECT_STREQ(answer, "[{\"error\":\"null pointer\"}]");
  // The buffer is released with std::free here, so error_json has to allocate it with malloc or a
  // matching function.
  std::free(answer);
}

TEST(JsonForms, SchemasShowFieldsIndexesModeAndNameInKeyOrder) {
  TableSchema schema;
  schema.name = "Docs";
  schema.mode = SchemaMode::Relational;
  // The two trailing flags print as "required" and "unique". A vector of dimension 0 has no fixed
  // size and prints as plain "vector", while 3 prints as "vector(3)".
  schema.fields = {FieldDef{"id", std::nullopt, FieldType{FieldTypeTag::Int64, 0}, true, true},
                   FieldDef{"v", std::nullopt, FieldType::vector(3), false, false},
                   FieldDef{"w", std::nullopt, FieldType::vector(0), false, false}};
  IndexDef key;
  key.name = "idx_docs_id";
  key.fields = {"id"};
  key.root_page = 7;
  key.unique = true;
  // The vector index prints the same four keys as an ordinary one: its dimension and metric do not
  // appear, and the root page left unset shows as 0.
  IndexDef vec;
  vec.name = "vec_docs_v";
  vec.fields = {"v"};
  vec.vector = true;
  vec.dim = 3;
  vec.metric = "cosine";
  schema.indexes = {key, vec};
  TableSchema dynamic;
  dynamic.name = "Bag";
  EXPECT_EQ(to_json_text(schemas_to_json({schema, dynamic})),
            "[{\"fields\":[{\"name\":\"id\",\"required\":true,\"type\":\"int64\",\"unique\":true},"
            "{\"name\":\"v\",\"required\":false,\"type\":\"vector(3)\",\"unique\":false},"
            "{\"name\":\"w\",\"required\":false,\"type\":\"vector\",\"unique\":false}],"
            "\"indexes\":[{\"fields\":[\"id\"],\"name\":\"idx_docs_id\",\"root_page\":7,\"unique\":true},"
            "{\"fields\":[\"v\"],\"name\":\"vec_docs_v\",\"root_page\":0,\"unique\":false}],"
            "\"mode\":\"relational\",\"name\":\"Docs\"},"
            "{\"fields\":[],\"indexes\":[],\"mode\":\"dynamic\",\"name\":\"Bag\"}]");
}

TEST(JsonForms, BatchScriptsAreCheckedWholeBeforeAnyRuns) {
  struct Case {
    const char* text;
    std::string error;  // empty: accepted
    std::size_t count;
  };
  // One element that is not a string refuses the whole list, even after a good script, so a caller
  // gets either all scripts or an error.
  const Case cases[] = {
      {"[\"print a\",\"print b\"]", "", 2},
      {"[]", "", 0},
      {"{}", "scripts_json must be a JSON array of strings", 0},
      {"\"print a\"", "scripts_json must be a JSON array of strings", 0},
      {"[\"print a\",2]", "each script must be a string", 0},
      {"[", "EOF while parsing a list at line 1 column 1", 0},
  };
  for (const Case& c : cases) {
    auto scripts = parse_scripts_json(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(scripts) << c.text;
      EXPECT_EQ(scripts->size(), c.count);
    } else {
      ASSERT_FALSE(scripts) << c.text;
      EXPECT_EQ(scripts.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace zok
