/*
 * Checks the numbers the planner works from: probe costs, range selectivities and the context that
 * holds rows, pages, distinct counts and histograms. The first tests fill a context by hand and
 * compare exact figures. The later ones build it from an executor, where a positive row count in
 * the statistics settles rows and pages, and otherwise the heap chain is walked page by page.
 * Index trees supply distinct counts and histograms when the statistics have no distinct counts
 * and the table is small enough.
 */
#include "engine/optimizer/plan_context.h"

#include "planner_fixture.h"

#include <cmath>

namespace zok::test {
namespace {

TableSchema plain_table() { return table_of("t", {field_of("a", FieldTypeTag::Int64)}, {}); }

TEST(IndexProbeCost, FollowsDistinctCountsAndCover) {
  const TableSchema schema = plain_table();
  const NameMap<Value> params;
  PlanningContext ctx = new_planning_context(schema, params, 20, 1000);
  EXPECT_NEAR(index_probe_cost(ctx, "a", false), 30.466, 1e-3);  // no distinct count
  // Ten distinct values lower the cost by 18, which is the 20 pages less 20 / 10 = 2. A covering
  // index, tested next, lowers it further.
  ctx.distinct.emplace("a", 10);
  EXPECT_NEAR(index_probe_cost(ctx, "a", false), 12.466, 1e-3);
  EXPECT_NEAR(index_probe_cost(ctx, "a", true), 5.956, 1e-3);

  // The smallest context, with no field named, still costs 2.5, so a probe is not free even on a
  // single row.
  PlanningContext one = new_planning_context(schema, params, 1, 1);
  EXPECT_NEAR(index_probe_cost(one, std::nullopt, false), 2.5, 1e-9);
}

TEST(NewPlanningContext, RaisesEstimatesToOne) {
  const TableSchema schema = plain_table();
  const NameMap<Value> params;
  // Both arguments are below the floor in different ways. NaN compares false with everything, so a
  // plain "less than one" test would let it through. No catalog is attached on this route, and
  // code using the context has to allow for the null.
  PlanningContext ctx = new_planning_context(schema, params, 0.2, std::nan(""));
  EXPECT_EQ(ctx.pages, 1.0);
  EXPECT_EQ(ctx.rows, 1.0);
  EXPECT_EQ(ctx.catalog, nullptr);
}

TEST(RangeSelectivity, HistogramPositionElseDistinctCount) {
  const TableSchema schema = plain_table();
  const NameMap<Value> params;
  PlanningContext ctx = new_planning_context(schema, params, 20, 1000);
  std::vector<Bytes> bounds;
  // The bounds are the encoded keys 0 to 31, already in ascending order.
  for (int i = 0; i < 32; ++i) bounds.push_back(encode_key(Value::int64(i)));
  ctx.histogram.emplace("a", bounds);
  const Bytes above = encode_key(Value::int64(100));
  // All 32 bounds lie below 100, so the raw share is 32 / 32 = 1 for Lt and 0 for Gt. The results
  // are held within 0.05 and 0.95, so no range is taken as certain or impossible. Eq has no
  // direction and gets a flat 0.35.
  EXPECT_NEAR(range_selectivity(ctx, "a", CmpOp::Lt, above), 0.95, 1e-12);
  EXPECT_NEAR(range_selectivity(ctx, "a", CmpOp::Gt, above), 0.05, 1e-12);
  EXPECT_NEAR(range_selectivity(ctx, "a", CmpOp::Eq, above), 0.35, 1e-12);
  // Key 8 has 8 bounds below it.
  EXPECT_NEAR(range_selectivity(ctx, "a", CmpOp::LtEq, encode_key(Value::int64(8))), 0.25, 1e-12);
  // The opposite direction takes the remainder: 1 - 8 / 32 = 0.75.
  EXPECT_NEAR(range_selectivity(ctx, "a", CmpOp::GtEq, encode_key(Value::int64(8))), 0.75, 1e-12);
  // A proper prefix orders before the longer key.
  ctx.histogram.insert_or_assign("p", std::vector<Bytes>{"ab", "abc"});
  // "ab" sorts below "abb" and "abc" above it, so one bound of two lies below. If the prefix did
  // not count as smaller, the share would be 0 and come out as 0.05.
  EXPECT_NEAR(range_selectivity(ctx, "p", CmpOp::Lt, "abb"), 0.5, 1e-12);

  struct Case {
    std::vector<Bytes> bounds;  // empty: no histogram entry
    std::optional<uint64_t> distinct;
    double expected;
  };
  // Without a usable histogram the estimate is one over the square root of the distinct count: 1 /
  // 10 for 100, 1 / 20 for 400 and 1 / 2 for 4. A count of zero is treated like a missing one and
  // gives 0.5, which avoids a division by zero.
  const Case cases[] = {
      {{}, 100, 0.1},
      {{}, 400, 0.05},
      {{}, 4, 0.5},
      {{}, 0, 0.5},
      {{}, std::nullopt, 0.5},
      {{encode_key(Value::int64(1))}, 100, 0.1},  // one bound: the distinct count decides
  };
  for (const Case& c : cases) {
    // A new context for each case keeps one case's entries from deciding the next.
    PlanningContext fresh = new_planning_context(schema, params, 20, 1000);
    if (!c.bounds.empty()) fresh.histogram.emplace("a", c.bounds);
    if (c.distinct) fresh.distinct.emplace("a", *c.distinct);
    EXPECT_NEAR(range_selectivity(fresh, "a", CmpOp::Gt, above), c.expected, 1e-12);
  }
}

using PlanningContextDb = PlannerDb;

TEST_F(PlanningContextDb, StatisticsGiveRowsAndPagesWithoutTheHeap) {
  TableSchema& t = add_schema(plain_table());
  // Seven real rows differ from every row count below, so a heap walk would show up in the result.
  write_rows(t.first_data_page, 7);
  struct Case {
    uint64_t rows;
    double pages;
  };
  // Pages are estimated at 50 rows each: 1000 / 50 = 20 and 60 / 50 = 1.2, with the fraction kept.
  // 30 / 50 = 0.6 is raised to 1.
  for (const Case c : {Case{1000, 20}, Case{60, 1.2}, Case{30, 1}}) {
    set_row_count("t", c.rows);
    const PlanningContext ctx = build_planning_context(*ex, t);
    EXPECT_EQ(ctx.rows, static_cast<double>(c.rows));
    EXPECT_DOUBLE_EQ(ctx.pages, c.pages);
    // Comparing addresses shows that the context points at the executor's catalog and holds no
    // copy, so that catalog must outlive it.
    EXPECT_EQ(ctx.catalog, &ex->committed_catalog);
  }
}

TEST_F(PlanningContextDb, ZeroRowCountWalksTheChainAndKeepsItsMaps) {
  TableSchema& t = add_schema(table_of("t", {field_of("a", FieldTypeTag::Int64), field_of("b", FieldTypeTag::Int64)},
                                       {btree_index("idx_t_b", {"b"})}));
  write_rows(t.first_data_page, 4);
  // This tree could supply a distinct count for b. The count recorded for a below is enough to
  // switch sampling off for the whole table.
  add_tree("t", t.indexes[0], {Value::int64(1), Value::int64(2)});
  Statistics& st = ex->stats["t"];
  // Zero is read as "not known" and not as an empty table, so the four rows are counted from the
  // heap.
  st.row_count = 0;
  st.distinct.emplace("a", 7);
  st.histogram.emplace("a", std::vector<Bytes>{"x", "y"});
  const PlanningContext ctx = build_planning_context(*ex, t);
  EXPECT_EQ(ctx.rows, 4.0);
  EXPECT_EQ(ctx.pages, 1.0);
  EXPECT_EQ(ctx.distinct.size(), 1u);
  EXPECT_EQ(ctx.distinct.at("a"), 7u);
  EXPECT_EQ(ctx.histogram.at("a").size(), 2u);
  EXPECT_FALSE(ctx.distinct.contains("b"));  // no samples when distinct counts exist
}

TEST_F(PlanningContextDb, EmptyChainGivesOneRowAndOnePage) {
  TableSchema& t = add_schema(plain_table(), /*with_page=*/false);
  // Page number 0 stands for no heap at all. The walk then finds nothing, and both totals are
  // raised to one.
  ASSERT_EQ(t.first_data_page, 0u);
  const PlanningContext ctx = build_planning_context(*ex, t);
  EXPECT_EQ(ctx.rows, 1.0);
  EXPECT_EQ(ctx.pages, 1.0);
}

TEST_F(PlanningContextDb, HeapWalkCountsSlotsOfEveryPage) {
  TableSchema& t = add_schema(plain_table());
  const uint32_t second = new_page(), third = new_page();
  ASSERT_TRUE(ex->tx_manager->set_frame_link(t.first_data_page, second).has_value());
  ASSERT_TRUE(ex->tx_manager->set_frame_link(second, third).has_value());
  write_rows(t.first_data_page, 5);
  // The second page stays empty. It adds a page but no rows, and the walk goes on past it: 5 + 0 +
  // 7 = 12.
  write_rows(third, 7);
  const PlanningContext ctx = build_planning_context(*ex, t);
  EXPECT_EQ(ctx.pages, 3.0);
  EXPECT_EQ(ctx.rows, 12.0);
}

TEST_F(PlanningContextDb, UnreadablePageEndsTheWalk) {
  TableSchema& t = add_schema(plain_table());
  write_rows(t.first_data_page, 3);
  // The link leads to a page the fresh database does not have. Building the context does not fail;
  // it keeps what was counted before the bad link.
  ASSERT_TRUE(ex->tx_manager->set_frame_link(t.first_data_page, 1'000'000).has_value());
  const PlanningContext ctx = build_planning_context(*ex, t);
  EXPECT_EQ(ctx.pages, 1.0);
  EXPECT_EQ(ctx.rows, 3.0);
}

TEST_F(PlanningContextDb, KeysAreSampledOnlyUpToTwentyThousandRows) {
  TableSchema& t = add_schema(table_of("t", {field_of("a", FieldTypeTag::Int64)},
                                       {btree_index("idx_t_a", {"a"}), btree_index("idx_t_empty", {"e"}),
                                        btree_index("idx_t_nofields", {})}));
  // The key 2 is stored twice under different slots and counts once, giving three distinct values
  // and three histogram bounds.
  add_tree("t", t.indexes[0], {Value::int64(1), Value::int64(2), Value::int64(2), Value::int64(3)});
  add_tree("t", t.indexes[1], {});
  // This tree has a key, but its definition names no field to record a count under, so it adds
  // nothing to the maps.
  add_tree("t", t.indexes[2], {Value::int64(9)});
  add_tree("t", btree_index("idx_t_unknown", {"u"}), {Value::int64(9)});  // no definition

  set_row_count("t", 20'000);
  PlanningContext ctx = build_planning_context(*ex, t);
  EXPECT_EQ(ctx.distinct.at("a"), 3u);
  EXPECT_EQ(ctx.histogram.at("a").size(), 3u);
  EXPECT_EQ(ctx.distinct.at("e"), 1u);  // an empty tree records 1
  EXPECT_FALSE(ctx.histogram.contains("e"));
  EXPECT_FALSE(ctx.distinct.contains("u"));
  EXPECT_EQ(ctx.distinct.size(), 2u);

  // The trees are unchanged and still tiny. The limit goes by the table's row count, with 20,000
  // itself still inside it.
  set_row_count("t", 20'001);
  ctx = build_planning_context(*ex, t);
  EXPECT_TRUE(ctx.distinct.empty());
  EXPECT_TRUE(ctx.histogram.empty());
}

TEST_F(PlanningContextDb, RowCountsCoverTheCatalogAndUnanalysedTablesCountOne) {
  TableSchema& t = add_schema(plain_table());
  write_rows(t.first_data_page, 9);
  add_schema(table_of("big", {}, {}));
  add_schema(table_of("zero", {}, {}));
  set_row_count("big", 500);
  set_row_count("zero", 0);
  const PlanningContext ctx = build_planning_context(*ex, ex->committed_catalog.at("t"));
  // The map has an entry for each table in the catalog, including those without statistics. Zero
  // and missing counts both become 1.
  EXPECT_EQ(ctx.row_counts.size(), 3u);
  EXPECT_EQ(ctx.row_counts.at("t"), 1.0);  // the heap walk does not feed this map
  EXPECT_EQ(ctx.row_counts.at("big"), 500.0);
  EXPECT_EQ(ctx.row_counts.at("zero"), 1.0);
  EXPECT_EQ(ctx.rows, 9.0);
}

TEST_F(PlanningContextDb, StagedCatalogIsTheOneInEffect) {
  add_schema(plain_table());
  ex->session.staged_catalog = ex->committed_catalog;
  ex->session.staged_catalog->emplace("staged", table_of("staged", {}, {}));
  // The schema argument comes from the committed catalog, yet the context takes its catalog from
  // the session, where the staged copy wins.
  const PlanningContext ctx = build_planning_context(*ex, ex->committed_catalog.at("t"));
  EXPECT_EQ(ctx.catalog, &*ex->session.staged_catalog);
  EXPECT_TRUE(ctx.row_counts.contains("staged"));
}

}  // namespace
}  // namespace zok::test
