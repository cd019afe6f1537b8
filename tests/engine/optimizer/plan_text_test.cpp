/*
 * Checks the lines that explain a physical plan and the text shown for an index key. The output
 * keeps a fixed order: heading, rule, access path, estimates, joins, filter, projection, buffers
 * and a closing rule, with parts the plan lacks left out. Key text comes from the filter's first
 * equality when there is one, and otherwise from decoding the scan's key bytes.
 */
#include "engine/optimizer/plan_text.h"

#include "planner_fixture.h"

namespace zok::test {
namespace {

// Each of the 28 line characters takes three bytes in UTF-8, hence the size of 84 bytes checked
// further down.
const std::string kRule = [] {
  std::string r;
  for (int i = 0; i < 28; ++i) r += "\u2500";
  return r;
}();

// Joins, filter and projection are left unset, so a test adds just the parts whose lines it wants
// to see.
PhysicalPlan plan_over(std::string table, AccessPath access, double rows, double cost, double pages) {
  PhysicalPlan plan;
  plan.table = std::move(table);
  plan.access = std::move(access);
  plan.rows = rows;
  plan.cost = cost;
  plan.pages = pages;
  return plan;
}

TEST(RenderExplain, IndexScanExample) {
  // There is no filter here, so the key line is decoded from the encoded bytes back to 30. The
  // cost is rounded to two decimals, from 106.948676 to 106.95.
  const PhysicalPlan plan = plan_over(
      "t", AccessPath{IndexScan{CmpOp::Gt, false, "idx_t_age", encode_key(Value::int64(30))}}, 1000, 106.948676, 20);
  const std::vector<std::string> expected{
      "EXPLAIN",           kRule,           "Index Scan: t.idx_t_age", "  predicate: Gt", "  key: 30",
      "  estimated rows: 1000", "  cost: 106.95", "Buffers:", "  estimated: 20", kRule,
  };
  EXPECT_EQ(kRule.size(), 84u);
  EXPECT_EQ(kPlanRule, kRule);
  EXPECT_EQ(render_explain(plan), expected);
}

TEST(RenderExplain, SeqScanWithJoinsFilterAndProjection) {
  // A fraction of a page must not print as zero: 0.3 pages appear as 1.
  PhysicalPlan plan = plan_over("E", AccessPath{SeqScan{}}, 1, 10.01, 0.3);
  EXPECT_EQ(render_explain(plan), (std::vector<std::string>{"EXPLAIN", kRule, "Seq Scan: E", "  estimated rows: 1",
                                                           "  cost: 10.01", "Buffers:", "  estimated: 1", kRule}));
  // A join line shows the strategy and the table. The join field, "id" in the first and empty in
  // the second, is not printed.
  plan.joins = {{"u", "id", JoinStrategy::HashJoin}, {"v", "", JoinStrategy::IndexNestedLoop}};
  plan.filter = filter_of(".a > 1");
  plan.projection = std::vector<ProjectionItem>{};  // no item texts: no projection lines
  std::vector<std::string> lines = render_explain(plan);
  EXPECT_EQ(lines, (std::vector<std::string>{"EXPLAIN", kRule, "Seq Scan: E", "  estimated rows: 1", "  cost: 10.01",
                                             "  join: HashJoin -> u", "  join: IndexNestedLoop -> v", "Filter:",
                                             "  a > 1", "Buffers:", "  estimated: 1", kRule}));
  plan.projection = fields_projection({"a", "b"});
  lines = render_explain(plan);
  // The two projection lines go between the filter and the buffers, raising the count from 12 to
  // 14.
  ASSERT_EQ(lines.size(), 14u);
  EXPECT_EQ(lines[9], "Projection:");
  EXPECT_EQ(lines[10], "  a, b");
}

TEST(RenderExplain, BitmapOrAndFullTextLines) {
  BitmapOr arms;
  // One index is repeated on purpose: arms are listed in their own order without merging. They
  // show neither predicate nor key.
  for (const char* index : {"idx_a", "idx_b", "idx_a"}) {
    arms.arms.push_back(AccessPath{IndexScan{CmpOp::Eq, false, index, "k"}});
  }
  const auto lines = render_explain(plan_over("t", AccessPath{arms}, 10, 5, 1));
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.begin() + 6),
            (std::vector<std::string>{"BitmapOr: 3 arms", "  Index Scan: t.idx_a", "  Index Scan: t.idx_b",
                                      "  Index Scan: t.idx_a"}));
  EXPECT_EQ(lines[6], "  estimated rows: 10");

  // The search words do not appear; the estimates follow directly after the index name.
  const auto fts = render_explain(plan_over("t", AccessPath{FtsScan{false, true, "fts_t_body", {"red"}}}, 10, 5, 1));
  EXPECT_EQ(fts[2], "Fts Scan: t.fts_t_body");
  EXPECT_EQ(fts[3], "  estimated rows: 10");
}

TEST(PlanKeyText, OperandOfTheFirstEqualityElseTheKeyBytes) {
  struct Case {
    const char* filter;  // empty: no filter
    Bytes key;
    const char* expected;
  };
  // Without an equality, an encoded integer prints as a number, printable text as itself and other
  // bytes as hex. One control character is enough to turn the whole key to hex. The key starting
  // with a zero byte needs its length spelled out, since a plain string literal would end there.
  const Case cases[] = {
      {"", encode_key(Value::int64(-1)), "-1"},
      {"", Bytes("\x00\x01\x02", 3), "0x000102"},
      {"", "abc", "abc"},
      {"", "a\tb", "0x610962"},
      {"", "\xc2\x85", "0xc285"},      // U+0085 is a control character
      {"", "", ""},
      {"", encode_key(Value::float64(2.5)), "4612811918334230528"},  // a float key read as Int64
      {".a > 5 and .b = 1", "zz", "1"},  // the first Eq, whatever its field
      {".a = $id", "zz", "$id"},
      {".a = 2.0", "zz", "2"},
      {".a = 0.1", "zz", "0.1"},
      {".a = word", "zz", "word"},
      {".a = true", "zz", "true"},
      {".a = null", "zz", "null"},
      {".a > 5", "abc", "abc"},
  };
  for (const Case& c : cases) {
    PhysicalPlan plan;
    if (*c.filter) plan.filter = filter_of(c.filter);
    // Filter cases use "zz" as the key, so the expected text can't have come from the scan by
    // accident.
    IndexScan scan{CmpOp::Eq, false, "i", c.key};
    EXPECT_EQ(plan_key_text(plan, scan), c.expected) << c.filter << " / " << c.expected;
  }
  // These literals are built directly. A large float prints all its digits without an exponent,
  // and a vector shows its length in place of its elements.
  const std::pair<Literal, const char*> literals[] = {
      {Literal::floating(1e21), "1000000000000000000000"},
      {Literal::text("two words"), "two words"},
      {Literal::vector({1, 2, 3}), "vec[3]"},
  };
  for (const auto& [literal, expected] : literals) {
    PhysicalPlan plan;
    plan.filter = FilterExpr::clause({"a", CmpOp::Eq, literal});
    EXPECT_EQ(plan_key_text(plan, IndexScan{}), expected);
  }
  PhysicalPlan vector_plan;
  vector_plan.filter = FilterExpr::clause({"v", CmpOp::Eq, Literal::vector({1, 2, 3})});
  EXPECT_EQ(plan_key_text(vector_plan, IndexScan{}), "vec[3]");
}

}  // namespace
}  // namespace zok::test
