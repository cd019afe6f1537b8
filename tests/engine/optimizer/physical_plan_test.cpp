/*
 * Checks the cost and row estimates of build_physical_plan, which starts from the access path of
 * the scanned table and adds the joins one after another. A join picks its strategy from the
 * joined table's indexes and key field, then adds its cost and replaces the row estimate. Row
 * counts, distinct counts and the catalog all reach the planner through the context, so most tests
 * change one of these and compare the result with hand-computed numbers. EXISTS filters are priced
 * apart by exists_cost and added to the access cost.
 */
#include "engine/optimizer/physical_plan.h"

#include "engine/optimizer/join_order.h"
#include "planner_fixture.h"

#include <cmath>

namespace zok::test {
namespace {

// A selected table of 1,000 rows and 20 pages, with a catalog of joined
// tables and their row counts.
struct JoinSetup {
  // The base table has no index, so a plan over it is a full scan costing 210, the figure the
  // tests below subtract or add to.
  TableSchema base = table_of("o", {field_of("id", FieldTypeTag::Int64), field_of("k", FieldTypeTag::Int64)}, {});
  SchemaMap catalog;
  NameMap<Value> params;

  // The joined tables differ in how k can be looked up: by an index, not at all because the index
  // is on x, as the key field, or with neither index nor key field.
  JoinSetup() {
    catalog.emplace("o", base);
    catalog.emplace("indexed", table_of("indexed", {field_of("k", FieldTypeTag::Int64)}, {btree_index("idx_k", {"k"})}));
    catalog.emplace("plain", table_of("plain", {field_of("k", FieldTypeTag::Int64), field_of("x", FieldTypeTag::Int64)},
                                      {btree_index("idx_x", {"x"})}));
    catalog.emplace("keyed", table_of("keyed", {field_of("k", FieldTypeTag::Int64)}, {}, "k"));
    catalog.emplace("bare", table_of("bare", {field_of("k", FieldTypeTag::Int64)}, {}));
  }

  // The context points into this object's catalog, so the JoinSetup must outlive it. Tables added
  // to the catalog must be there before the call to get the default count of one row.
  PlanningContext ctx(std::initializer_list<std::pair<const char*, double>> counts = {}) {
    PlanningContext c = new_planning_context(base, params, 20, 1000);
    for (const auto& [name, unused] : catalog) c.row_counts.emplace(name, 1.0);
    // This overwrites the default of 1, which emplace would have kept, and it also accepts names
    // outside the catalog.
    for (const auto& [name, n] : counts) c.row_counts.insert_or_assign(name, n);
    c.catalog = &catalog;
    return c;
  }
};

LogicalPlan scan_with_joins(std::vector<LogicalJoin> joins, std::optional<std::string_view> filter = {}) {
  LogicalPlan plan;
  plan.scan.table = "o";
  if (filter) plan.scan.filter = filter_of(*filter);
  plan.joins = std::move(joins);
  return plan;
}

TEST(BuildPhysicalPlan, ScanKeepsTheTablesRowsWhateverTheFilter) {
  JoinSetup s;
  const PhysicalPlan plan = build_physical_plan(scan_with_joins({}, ".id = 1"), s.ctx());
  EXPECT_EQ(plan.table, "o");
  // The filter on id does not lower the estimate, so joins would start from 1,000 rows and not
  // from one.
  EXPECT_EQ(plan.rows, 1000.0);
  EXPECT_EQ(plan.pages, 20.0);
  EXPECT_NEAR(plan.cost, 210, 1e-9);
  EXPECT_TRUE(plan.filter.has_value());
  EXPECT_TRUE(plan.joins.empty());
}

TEST(BuildPhysicalPlan, JoinCostsAndRowEstimates) {
  JoinSetup s;
  struct Case {
    const char* table;
    const char* right_field;
    double count;  // in row_counts
    JoinStrategy strategy;
    std::string field;
    // A hash join over 1,000 rows and a table of 500 adds 0.002 * 1000 + 25 + 0.002 * 500 = 28.
    double added;
    // Without a distinct count the divisor is the square root of the joined table's rows: 1000 *
    // 500 / sqrt(500) = 22360.68.
    double rows;
  };
  // The keyed table has no index, yet its key field is enough for a nested loop. An empty right
  // field falls back to the default key, which for plain is x and so avoids the hash join that k
  // needs.
  const Case cases[] = {
      {"indexed", "k", 500, JoinStrategy::IndexNestedLoop, "k", 73.471, 22360.68},
      {"plain", "k", 500, JoinStrategy::HashJoin, "k", 28, 22360.68},
      {"plain", "k", 1, JoinStrategy::HashJoin, "k", 0.002 * 1000 + 25.002, 1000},
      {"keyed", "k", 500, JoinStrategy::IndexNestedLoop, "k", 73.471, 22360.68},
      {"plain", "", 500, JoinStrategy::IndexNestedLoop, "x", 73.471, 22360.68},  // default key: first index field
      {"bare", "", 500, JoinStrategy::IndexNestedLoop, "", 73.471, 22360.68},     // no key at all
  };
  for (const Case& c : cases) {
    const PhysicalPlan plan =
        build_physical_plan(scan_with_joins({{c.table, "k", c.right_field}}), s.ctx({{c.table, c.count}}));
    ASSERT_EQ(plan.joins.size(), 1u);
    EXPECT_EQ(plan.joins[0].strategy, c.strategy) << c.table;
    EXPECT_EQ(plan.joins[0].field, c.field) << c.table;
    EXPECT_NEAR(plan.cost - 210, c.added, 1e-3) << c.table;
    EXPECT_NEAR(plan.rows, c.rows, 1e-2) << c.table;
  }
}

TEST(BuildPhysicalPlan, TableOutsideTheCatalogIsAnIndexNestedLoopOverTheContextsRows) {
  JoinSetup s;
  const PhysicalPlan plan = build_physical_plan(scan_with_joins({{"missing", "k", "k"}}), s.ctx());
  EXPECT_EQ(plan.joins[0].strategy, JoinStrategy::IndexNestedLoop);
  // The missing table has no row count either, so the context's own 1,000 rows are used, giving
  // about 31,623.
  EXPECT_NEAR(plan.rows, 1000.0 * 1000.0 / std::sqrt(1000.0), 1e-6);
}

TEST(BuildPhysicalPlan, DistinctCountOfTheJoinFieldNeedsTheTableInTheCatalog) {
  JoinSetup s;
  PlanningContext ctx = s.ctx({{"indexed", 500}, {"missing", 500}});
  // Distinct counts are looked up by bare field name. For indexed the estimate is 1000 * 500 /
  // 1000 = 500; for missing the count is ignored and the square root of 500 divides instead.
  ctx.distinct.emplace("k", 1000);
  EXPECT_NEAR(build_physical_plan(scan_with_joins({{"indexed", "k", "k"}}), ctx).rows, 500, 1e-9);
  EXPECT_NEAR(build_physical_plan(scan_with_joins({{"missing", "k", "k"}}), ctx).rows, 1000 * std::sqrt(500.0), 1e-6);
}

TEST(BuildPhysicalPlan, IndexNestedLoopOverACheapPlanAddsTwoHundredthsPerRow) {
  // A covering probe over one row with many distinct values costs under 1.
  TableSchema base = table_of("o", {field_of("id", FieldTypeTag::Int64)}, {btree_index("idx_o_id", {"id"})});
  SchemaMap catalog{{"o", base}};
  NameMap<Value> params;
  PlanningContext ctx = new_planning_context(base, params, 1, 1);
  ctx.distinct.emplace("id", 1000);
  ctx.catalog = &catalog;
  LogicalPlan plan;
  plan.scan.table = "o";
  plan.scan.filter = filter_of(".id = 1");
  // Selecting only id lets the index answer the query without reading the table.
  plan.scan.projection = fields_projection({"id"});
  const PhysicalPlan alone = build_physical_plan(plan, ctx);
  // The charge of 0.02 per row is checked only below this cost. The plan costing 210 above adds
  // 73.471 for 1,000 rows, not 20.
  ASSERT_LE(alone.cost, 1.0);
  // The same logical plan is built again with one join added, so the difference in cost is that
  // join alone.
  plan.joins.push_back({"missing", "id", "id"});
  const PhysicalPlan joined = build_physical_plan(plan, ctx);
  EXPECT_NEAR(joined.cost - alone.cost, 0.02 * alone.rows, 1e-12);
}

TEST(ExistsCost, KnownMissingNestedAndOr) {
  JoinSetup s;
  s.catalog.emplace("e", table_of("e", {}, {}));
  PlanningContext ctx = s.ctx({{"e", 1000}});
  struct Case {
    const char* filter;
    double cost;
  };
  // Half the square root of 1,000 is 15.81, below the cap of 50, so the result is 158.114.
  const double missing = std::min(0.5 * std::sqrt(1000.0), 50.0) * 10;
  // For a table of 1,000 rows the sub-query costs 210, and 0.15 * 210 * 10 = 315. Negation changes
  // nothing, AND adds its sides to 473.114, OR gives 0.7 * 315 = 220.5, and a filter without
  // EXISTS costs 0.
  const Case cases[] = {
      {"exists e", 315},
      {"exists nope", 158.114},
      {"not exists e", 315},
      {"exists e and exists nope", 315 + missing},
      {"exists e or exists nope", 0.7 * 315},
      {"match .t against x and .id = 1", 0},
  };
  for (const Case& c : cases) EXPECT_NEAR(exists_cost(ctx, filter_of(c.filter)), c.cost, 1e-3) << c.filter;

  // An unanalysed catalog table counts one row: its sub-query costs 10.01.
  PlanningContext unanalysed = s.ctx();
  unanalysed.row_counts.insert_or_assign("e", 1.0);
  EXPECT_NEAR(exists_cost(unanalysed, filter_of("exists e")), 0.15 * 10.01 * 10, 1e-9);

  // The plan adds the EXISTS cost to its access cost.
  EXPECT_NEAR(build_physical_plan(scan_with_joins({}, "exists e"), ctx).cost, 210 + 315, 1e-3);
}

TEST(IsJoinKeyIndexed, SingleFieldBtreeDefaultKeyOrKeyField) {
  // The order of the indexes matters: body counts as a join key because its index comes first,
  // although it is not a btree. The composite index does not make b one.
  const TableSchema t = table_of("t", {}, {fts_index("fts_t_body", "body"), btree_index("idx_t_a", {"a"}),
                                           btree_index("idx_t_b_c", {"b", "c"}), vector_index("vec_t_v", "v")},
                                 "k");
  EXPECT_TRUE(is_join_key_indexed(t, "a"));
  EXPECT_TRUE(is_join_key_indexed(t, "body"));  // the first index's first field
  EXPECT_TRUE(is_join_key_indexed(t, "k"));
  EXPECT_FALSE(is_join_key_indexed(t, "b"));
  EXPECT_FALSE(is_join_key_indexed(t, "v"));
  // The default key is the first index's first field, then the table's key field, then an empty
  // string.
  EXPECT_EQ(default_join_key(t), "body");
  EXPECT_EQ(default_join_key(table_of("u", {}, {}, "k")), "k");
  EXPECT_EQ(default_join_key(table_of("u", {}, {})), "");
}

TEST(JoinStrategyText, DisplayNames) {
  EXPECT_EQ(join_strategy_text(JoinStrategy::IndexNestedLoop), "IndexNestedLoop");
  EXPECT_EQ(join_strategy_text(JoinStrategy::HashJoin), "HashJoin");
}

TEST(BuildPhysicalPlan, HundredThousandJoinsPlanInALoop) {
  JoinSetup s;
  LogicalPlan plan;
  plan.scan.table = "o";
  // None of these tables is in the catalog, so each join takes the nested loop path. Handling
  // joins by recursion could exhaust the stack at this depth.
  for (int i = 0; i < 100'000; ++i) plan.joins.push_back({"t" + std::to_string(i), "k", "k"});
  const PhysicalPlan physical = build_physical_plan(plan, s.ctx());
  EXPECT_EQ(physical.joins.size(), 100'000u);
  // The last table shows that the joins come out in the order they were written.
  EXPECT_EQ(physical.joins.back().table, "t99999");
}

}  // namespace
}  // namespace zok::test
