/*
 * Checks how a filter's operand becomes an index key, first in index_key_operand alone and then
 * through choose_access_path, which has to carry the converted value into the plan. A key is of
 * use only if the index search agrees with the comparison, so an operand either takes the field's
 * declared type or yields no candidate. A table without declared fields leaves the operand as it
 * is. The planner tests go through plan(), which parses a filter, builds a context and reduces the
 * chosen path to its kind, index and key bytes.
 */
#include "engine/optimizer/key_operand.h"

#include "engine/optimizer/access_path_choice.h"
#include "planner_fixture.h"

#include <cmath>

namespace zok::test {
namespace {

// id int64, price float64, name text, flag bool, each indexed.
TableSchema typed_table() {
  // The blob field is indexed too, so a missing key for data comes from its declared type and not
  // from the lack of an index.
  return table_of("p",
                  {field_of("id", FieldTypeTag::Int64), field_of("price", FieldTypeTag::Float64),
                   field_of("name", FieldTypeTag::Text), field_of("flag", FieldTypeTag::Bool),
                   field_of("data", FieldTypeTag::Blob)},
                  {btree_index("idx_p_id", {"id"}), btree_index("idx_p_price", {"price"}),
                   btree_index("idx_p_name", {"name"}), btree_index("idx_p_flag", {"flag"}),
                   btree_index("idx_p_data", {"data"})});
}

TEST(IndexKeyOperand, ConvertsToTheDeclaredTypeWhereTheComparisonAgrees) {
  const TableSchema schema = typed_table();
  // An empty array can be the marker because no case expects an array as its result.
  const Value none = Value::array({});  // marks "no candidate"
  struct Case {
    const char* field;
    CmpOp op;
    Value operand;
    Value expected;
  };
  // Equality on an int64 field takes text only in the number's plain spelling: "7" gives 7 while
  // "+7" and "07" give nothing, yet > reads "+7" as 7. At zero a range bound moves outward, so >=
  // 0.0 starts at -0.0 and <= -0.0 ends at 0.0, which keeps both zeros inside. 9007199254740993 is
  // 2^53 + 1, which a double would round.
  const Case cases[] = {
      // float64
      {"price", CmpOp::Eq, Value::int64(5), Value::float64(5.0)},
      {"price", CmpOp::Lt, Value::int64(5), Value::float64(5.0)},
      {"price", CmpOp::Eq, Value::int64(9007199254740993), none},  // not exact as a double
      {"price", CmpOp::Gt, Value::text("2.5"), Value::float64(2.5)},
      {"price", CmpOp::Eq, Value::text("2.5"), none},
      {"price", CmpOp::Gt, Value::text("abc"), none},
      {"price", CmpOp::Eq, Value::float64(1.5), Value::float64(1.5)},
      {"price", CmpOp::Eq, Value::float64(0.0), none},  // 0.0 and -0.0 have two keys
      {"price", CmpOp::GtEq, Value::float64(0.0), Value::float64(-0.0)},
      {"price", CmpOp::LtEq, Value::float64(-0.0), Value::float64(0.0)},
      {"price", CmpOp::Lt, Value::float64(std::nan("")), none},
      {"price", CmpOp::Eq, Value::boolean(true), none},
      // int64
      {"id", CmpOp::Eq, Value::float64(2.0), Value::int64(2)},
      {"id", CmpOp::Eq, Value::float64(2.5), none},
      {"id", CmpOp::Gt, Value::float64(2.5), none},
      {"id", CmpOp::Lt, Value::float64(1e300), none},
      {"id", CmpOp::Eq, Value::text("7"), Value::int64(7)},
      {"id", CmpOp::Eq, Value::text("-7"), Value::int64(-7)},
      {"id", CmpOp::Eq, Value::text("+7"), none},
      {"id", CmpOp::Eq, Value::text("07"), none},
      {"id", CmpOp::Gt, Value::text("+7"), Value::int64(7)},
      {"id", CmpOp::Gt, Value::text("x"), none},
      {"id", CmpOp::Eq, Value::boolean(true), none},
      {"id", CmpOp::Eq, Value::vector({1.0f}), none},
      // text
      {"name", CmpOp::Eq, Value::int64(5), Value::text("5")},
      {"name", CmpOp::Eq, Value::boolean(false), Value::text("false")},
      {"name", CmpOp::Eq, Value::float64(5.0), none},
      {"name", CmpOp::Gt, Value::int64(5), none},
      {"name", CmpOp::Gt, Value::text("m"), Value::text("m")},
      {"name", CmpOp::NotEq, Value::null(), none},  // "" shares the Null key
      // bool
      {"flag", CmpOp::Eq, Value::text("true"), Value::boolean(true)},
      {"flag", CmpOp::Eq, Value::text("yes"), none},
      {"flag", CmpOp::Gt, Value::text("false"), none},
      {"flag", CmpOp::Gt, Value::boolean(false), Value::boolean(false)},
      {"flag", CmpOp::Eq, Value::int64(1), none},
      // Null stays Null; other declared types serve no key
      {"id", CmpOp::Eq, Value::null(), Value::null()},
      {"price", CmpOp::Lt, Value::null(), Value::null()},
      {"data", CmpOp::Eq, Value::text("x"), none},
      // a field outside the declaration keeps the operand's own key
      {"other", CmpOp::Eq, Value::float64(2.0), Value::float64(2.0)},
  };
  for (const Case& c : cases) {
    const auto got = index_key_operand(schema, c.field, c.op, value_clone(c.operand));
    const std::string label = std::string(c.field) + " " + debug_text(c.op) + " " + value_debug_text(c.operand);
    if (value_eq(c.expected, none)) {
      EXPECT_FALSE(got.has_value()) << label;
    } else {
      // A failed ASSERT leaves the test at once, so the empty optional is not dereferenced below.
      ASSERT_TRUE(got.has_value()) << label;
      // Encoded bytes tell -0.0 from 0.0, which compare equal as doubles.
      EXPECT_EQ(encode_key(*got), encode_key(c.expected)) << label;
      // Null and empty text share one key, so equal bytes alone do not prove the type.
      EXPECT_EQ(got->tag(), c.expected.tag()) << label;
    }
  }
}

TEST(IndexKeyOperand, DynamicSchemaKeepsTheOperand) {
  const TableSchema schema = table_of("d", {}, {btree_index("idx_d_price", {"price"})});
  const auto got = index_key_operand(schema, "price", CmpOp::Eq, Value::int64(5));
  ASSERT_TRUE(got);
  // With price declared as float64 the same call gives 5.0, as the table above shows.
  EXPECT_EQ(got->tag(), ValueTag::Int64);
}

// The index and key stay empty unless the chosen path is an index scan, so a BitmapOr or SeqScan
// is recognised by kind alone.
struct Planned {
  AccessKind kind;
  std::string index;
  Bytes key;
};

// The defaults describe 1,000 rows on 20 pages. The optional distinct pair gives the number of
// different values of one field, which lets a test steer the cost comparison towards an index.
Planned plan(const TableSchema& schema, std::string_view filter, NameMap<Value> params = {},
             double rows = 1000, double pages = 20, std::optional<std::pair<std::string, uint64_t>> distinct = {}) {
  PlanningContext ctx = new_planning_context(schema, params, pages, rows);
  if (distinct) ctx.distinct.emplace(distinct->first, distinct->second);
  const FilterExpr f = filter_of(filter);
  const ChosenPath chosen = choose_access_path(ctx, &f, nullptr);
  Planned out{chosen.path.kind(), {}, {}};
  if (const auto* scan = std::get_if<IndexScan>(&chosen.path.node)) {
    out.index = scan->index;
    out.key = scan->key;
  }
  return out;
}

TEST(ChooseAccessPath, KeysFollowTheFieldsDeclaredType) {
  const TableSchema schema = typed_table();
  struct Case {
    const char* filter;
    std::optional<Value> key;  // none: sequential scan
  };
  // Both .id = 2.5 and .id > 2.5 have no int64 key, so the index offers nothing and the scan
  // remains. In an AND, one usable conjunct is enough: .price = 5 still gives the key 5.0 beside
  // .id = 2.5.
  const Case cases[] = {
      {".price = 5", Value::float64(5.0)},
      {".price < 5", Value::float64(5.0)},
      {".id = 2.0", Value::int64(2)},
      {".id = 2.5", std::nullopt},
      {".id > 2.5", std::nullopt},
      {".name = 5", Value::text("5")},
      {".name > 5", std::nullopt},
      {".flag = true", Value::boolean(true)},
      {".id = 2.5 and .price = 5", Value::float64(5.0)},  // the other conjunct still serves
  };
  for (const Case& c : cases) {
    const Planned p = plan(schema, c.filter);
    if (!c.key) {
      EXPECT_EQ(p.kind, AccessKind::SeqScan) << c.filter;
      // No key is expected here, and reading the empty optional below would be undefined.
      continue;
    }
    EXPECT_EQ(p.kind, AccessKind::IndexScan) << c.filter;
    EXPECT_EQ(p.key, encode_key(*c.key)) << c.filter;
  }
  NameMap<Value> params;
  params.emplace("p", Value::text("7"));
  // A bound parameter is converted like a literal: the text "7" is looked up as the int64 7.
  EXPECT_EQ(plan(schema, ".id = $p", std::move(params)).key, encode_key(Value::int64(7)));
}

TEST(ChooseAccessPath, UnionArmThatDoesNotConvertCancelsTheUnion) {
  const TableSchema schema = typed_table();
  EXPECT_EQ(plan(schema, ".id = 1 or .price = 2").kind, AccessKind::BitmapOr);
  // Every arm of an OR must have its own key, since a union that left one out could miss rows
  // matching only that arm. Here 1 converts and 2.5 does not, so the whole filter falls back to
  // the scan.
  EXPECT_EQ(plan(schema, ".id = 1 or .id = 2.5").kind, AccessKind::SeqScan);
}

TEST(ChooseAccessPath, DynamicSchemaKeysStayTheOperands) {
  const TableSchema schema = table_of("d", {}, {btree_index("idx_d_price", {"price"})});
  EXPECT_EQ(plan(schema, ".price = 5").key, encode_key(Value::int64(5)));
}

TEST(ChooseAccessPath, CompositeRangeOnlyOverFixedWidthParts) {
  // At two rows with many distinct first values the range candidate wins
  // whenever it is offered.
  const auto distinct = std::make_optional(std::pair<std::string, uint64_t>{"a", 1000});
  // Since b is text, its part of the key has no fixed width, and the range on it is not built into
  // the key.
  const TableSchema texts = table_of("c", {field_of("a", FieldTypeTag::Int64), field_of("b", FieldTypeTag::Text)},
                                     {btree_index("idx_c_a_b", {"a", "b"})});
  const Planned over_text = plan(texts, ".a = 1 and .b > mm", {}, 2, 1, distinct);
  EXPECT_EQ(over_text.key, encode_composite_key(std::vector<Value>{Value::int64(1)}));  // the prefix scan

  const TableSchema ints = table_of("c", {field_of("a", FieldTypeTag::Int64), field_of("c", FieldTypeTag::Int64)},
                                    {btree_index("idx_c_a_c", {"a", "c"})});
  const Planned over_int = plan(ints, ".a = 1 and .c > 5", {}, 2, 1, distinct);
  // Both parts are int64, so the range bound joins the prefix and the key holds (1, 5) instead of
  // (1).
  EXPECT_EQ(over_int.key, encode_composite_key(std::vector<Value>{Value::int64(1), Value::int64(5)}));

  // A dynamic schema declares no widths.
  const TableSchema dynamic = table_of("c", {}, {btree_index("idx_c_a_c", {"a", "c"})});
  // The filter and index fields match the int64 case above, yet the key stops at (1) because
  // nothing declares the width of c.
  EXPECT_EQ(plan(dynamic, ".a = 1 and .c > 5", {}, 2, 1, distinct).key,
            encode_composite_key(std::vector<Value>{Value::int64(1)}));

  // A prefix part that does not convert ends the prefix.
  EXPECT_EQ(plan(ints, ".a = 1.5 and .c = 2").kind, AccessKind::SeqScan);
}

}  // namespace
}  // namespace zok::test
