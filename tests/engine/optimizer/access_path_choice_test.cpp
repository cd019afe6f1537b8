/*
 * Checks which access path the planner picks for a filter and what it estimates the cost to be.
 * Chooser keeps the schema, parameters, table size and an optional hook; for each choice it parses
 * the filter, builds a new planning context, lets the hook change the statistics and calls
 * choose_access_path. The tests then look into the returned path's variant for the operator,
 * index, key bytes and cost. The last tests call the helpers directly that find a match clause,
 * split an Or into equalities and decide whether an index covers a projection.
 */
#include "engine/optimizer/access_path_choice.h"

#include "planner_fixture.h"

#include <cmath>

namespace zok::test {
namespace {

// t: a, b, c int64, body text, v vector. Indexes on a and b, a composite
// (c, b), a full-text index on body and a vector index on v.
TableSchema shape_table() {
  // Two details carry later tests. The index on a also includes b, so it can answer a projection
  // of both fields, and c has no index of its own, so a filter on c alone can use only the first
  // field of the composite.
  return table_of("t",
                  {field_of("a", FieldTypeTag::Int64), field_of("b", FieldTypeTag::Int64),
                   field_of("c", FieldTypeTag::Int64), field_of("body", FieldTypeTag::Text),
                   field_of("v", FieldTypeTag::Vector)},
                  {btree_index("idx_t_a", {"a"}, {"b"}), btree_index("idx_t_b", {"b"}),
                   btree_index("idx_t_c_b", {"c", "b"}), fts_index("fts_t_body", "body"),
                   vector_index("vec_t_v", "v")});
}

// The default size gives a sequential scan a cost of 0.01 * 1000 rows + 10 * 20 pages = 210, the
// figure an index path has to beat in most tests. The fields are open so that a test can change
// the size or parameters between two choices.
struct Chooser {
  explicit Chooser(TableSchema s) : schema(std::move(s)) {}
  TableSchema schema;
  NameMap<Value> params;
  double pages = 20, rows = 1000;
  std::function<void(PlanningContext&)> adjust;

  // The parsed filter is a local that is gone when this returns, so the chosen path must hold its
  // own names and keys and not point into the filter.
  ChosenPath choose(std::optional<std::string_view> filter, const std::vector<ProjectionItem>* projection = nullptr) {
    if (!filter) return choose_expr(nullptr, projection);
    const FilterExpr f = filter_of(*filter);
    return choose_expr(&f, projection);
  }
  ChosenPath choose_expr(const FilterExpr* filter, const std::vector<ProjectionItem>* projection = nullptr) {
    PlanningContext ctx = new_planning_context(schema, params, pages, rows);
    // The hook runs after the context is built, so distinct counts or histograms it adds are in
    // place when the paths are costed.
    if (adjust) adjust(ctx);
    return choose_access_path(ctx, filter, projection);
  }
};

// Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value. On
// another kind of path it records the failure and returns an empty IndexScan. The copy lets
// callers pass a temporary ChosenPath.
IndexScan as_index_scan(const ChosenPath& chosen) {
  const auto* scan = std::get_if<IndexScan>(&chosen.path.node);
  EXPECT_NE(scan, nullptr) << "not an index scan";
  return scan ? *scan : IndexScan{};
}

// The values must come in the index's field order, whatever order the filter uses.
Bytes composite(std::vector<Value> values) { return encode_composite_key(values); }

TEST(ChooseAccessPath, WithoutFilterScansAtRowAndPageCost) {
  Chooser c{shape_table()};
  const ChosenPath chosen = c.choose(std::nullopt);
  EXPECT_EQ(chosen.path.kind(), AccessKind::SeqScan);
  EXPECT_NEAR(chosen.cost, 210, 1e-9);
}

TEST(ChooseAccessPath, WorkedCosts) {
  struct Case {
    const char* filter;
    double rows, pages;
    AccessKind kind;
    double cost;
  };
  // The same filter can change path with the table size. At 100 rows and one page the scan costs
  // 0.01 * 100 + 10 = 11, so the equality at 9.144 still wins but the range at 16.966 loses. No
  // index has the field zz, which leaves the scan at 210.
  const Case cases[] = {
      {".a = 1", 1000, 20, AccessKind::IndexScan, 30.466},
      {".a > 1", 1000, 20, AccessKind::IndexScan, 106.949},
      {".a != 1", 1000, 20, AccessKind::IndexScan, 178.949},
      {".c = 1", 1000, 20, AccessKind::IndexScan, 15.332},  // composite prefix
      {".a = 1", 100, 1, AccessKind::IndexScan, 9.144},
      {".a > 1", 100, 1, AccessKind::SeqScan, 11},           // the range costs 16.966
      {".zz = 1", 1000, 20, AccessKind::SeqScan, 210},
  };
  for (const Case& k : cases) {
    Chooser c{shape_table()};
    c.rows = k.rows;
    c.pages = k.pages;
    const ChosenPath chosen = c.choose(k.filter);
    EXPECT_EQ(chosen.path.kind(), k.kind) << k.filter;
    EXPECT_NEAR(chosen.cost, k.cost, 1e-3) << k.filter;
  }
  // Ten distinct values mean fewer expected rows for each value, which brings the equality on a
  // down from 30.466 to 12.466.
  Chooser distinct{shape_table()};
  distinct.adjust = [](PlanningContext& ctx) { ctx.distinct.emplace("a", 10); };
  EXPECT_NEAR(distinct.choose(".a = 1").cost, 12.466, 1e-3);
}

TEST(ChooseAccessPath, EqualityUnionTakesArmsInFilterOrder) {
  Chooser c{shape_table()};
  const ChosenPath chosen = c.choose(".b = 2 or .a = 1 or .b = 3");
  const auto* union_path = std::get_if<BitmapOr>(&chosen.path.node);
  ASSERT_NE(union_path, nullptr);
  // The arms follow the filter, not the index list, and the two on idx_t_b are neither merged nor
  // moved together.
  const std::vector<AccessPath> expected{
      AccessPath{IndexScan{CmpOp::Eq, false, "idx_t_b", encode_key(Value::int64(2))}},
      AccessPath{IndexScan{CmpOp::Eq, false, "idx_t_a", encode_key(Value::int64(1))}},
      AccessPath{IndexScan{CmpOp::Eq, false, "idx_t_b", encode_key(Value::int64(3))}},
  };
  EXPECT_EQ(union_path->arms, expected);
  // A union costs three quarters of the sum of its arms: 0.75 * 3 * 30.466 is about 68.55, well
  // under the scan's 210. The tolerance is wider here because the rounded 30.466 is multiplied.
  EXPECT_NEAR(chosen.cost, 0.75 * 3 * 30.466, 1e-2);
  // Arms never carry index_only, even when their index covers the projection.
  const auto projection = fields_projection({"a"});
  // The path is kept in a variable because the loop below refers to the arms inside it.
  const ChosenPath covered = c.choose(".a = 1 or .a = 2", &projection);
  for (const AccessPath& arm : std::get<BitmapOr>(covered.path.node).arms) {
    EXPECT_FALSE(std::get<IndexScan>(arm.node).index_only);
  }
}

TEST(ChooseAccessPath, UnionNeedsEveryArmOnASingleFieldBtreeIndex) {
  // Each filter pairs a usable equality with an arm that spoils the union: a range, a field found
  // only in a composite, a full-text field, a vector field and a negation. One such arm is enough
  // to fall back to the scan, since a union without it would miss rows.
  for (const char* filter : {".a = 1 or .b > 2", ".a = 1 or .c = 3", ".a = 1 or .body = x",
                             ".a = 1 or .v = 1", ".a = 1 or not .b = 2"}) {
    Chooser c{shape_table()};
    EXPECT_EQ(c.choose(filter).path.kind(), AccessKind::SeqScan) << filter;
  }
  Chooser with_match{shape_table()};
  const FilterExpr either = FilterExpr::make_or(filter_of(".a = 1"), FilterExpr::match("body", "x", false));
  EXPECT_EQ(with_match.choose_expr(&either).path.kind(), AccessKind::SeqScan);
  Chooser c{shape_table()};
  EXPECT_EQ(c.choose(".a = 1").path.kind(), AccessKind::IndexScan);  // one arm is no union
}

TEST(ChooseAccessPath, CompositeCandidates) {
  TableSchema schema = table_of("t", {field_of("a", FieldTypeTag::Int64), field_of("b", FieldTypeTag::Int64)},
                                {btree_index("idx_t_a_b", {"a", "b"})});
  Chooser c{schema};
  // The filter names b before a, but the key is built in index order as (1, 2), and with both
  // fields bound the operator is Eq.
  const IndexScan full = as_index_scan(c.choose(".b = 2 and .a = 1"));
  EXPECT_EQ(full, (IndexScan{CmpOp::Eq, false, "idx_t_a_b", composite({Value::int64(1), Value::int64(2)})}));

  // The range candidate costs more than the prefix scan at 1,000 rows...
  const ChosenPath prefix = c.choose(".a = 1 and .b > 5");
  // With the first field alone in the key, the scan starts at a = 1 with GtEq. That operator tells
  // a prefix scan apart from a full-key Eq.
  EXPECT_EQ(as_index_scan(prefix), (IndexScan{CmpOp::GtEq, false, "idx_t_a_b", composite({Value::int64(1)})}));
  EXPECT_NEAR(prefix.cost, 15.332, 1e-3);

  // ...and less at two rows with many distinct first-field values.
  Chooser small{schema};
  small.rows = 2;
  small.pages = 1;
  small.adjust = [](PlanningContext& ctx) { ctx.distinct.emplace("a", 1000); };
  EXPECT_EQ(as_index_scan(small.choose(".a = 1 and .b > 5")),
            (IndexScan{CmpOp::Gt, false, "idx_t_a_b", composite({Value::int64(1), Value::int64(5)})}));

  // Without a condition on a, the leading field, the composite index gives no starting point.
  EXPECT_EQ(c.choose(".b = 2").path.kind(), AccessKind::SeqScan);
}

TEST(ChooseAccessPath, CheaperOfTwoBoundsAndTheFirstOnATie) {
  Chooser tie{shape_table()};
  // With no histogram both bounds get the same estimate, and the one written first is kept.
  EXPECT_EQ(as_index_scan(tie.choose(".a > 1 and .a < 5")).op, CmpOp::Gt);

  // The histogram holds the bounds 0 to 31. Thirty of them lie above 1 but only five below 5, so
  // the upper bound is expected to match fewer rows and wins although it is written second.
  Chooser skewed{shape_table()};
  skewed.adjust = [](PlanningContext& ctx) {
    std::vector<Bytes> bounds;
    for (int i = 0; i < 32; ++i) bounds.push_back(encode_key(Value::int64(i)));
    ctx.histogram.emplace("a", std::move(bounds));
  };
  const IndexScan chosen = as_index_scan(skewed.choose(".a > 1 and .a < 5"));
  EXPECT_EQ(chosen.op, CmpOp::Lt);
  EXPECT_EQ(chosen.key, encode_key(Value::int64(5)));
}

TEST(ChooseAccessPath, FullTextScan) {
  Chooser c{shape_table()};
  const ChosenPath chosen = c.choose("match .body against \"red fox\" and .a > 1");
  const auto* fts = std::get_if<FtsScan>(&chosen.path.node);
  ASSERT_NE(fts, nullptr);
  EXPECT_EQ(fts->index, "fts_t_body");
  EXPECT_EQ(fts->terms, (std::vector<std::string>{"red", "fox"}));
  // Each term is charged like one equality probe, so two terms cost 60.932. That is less than both
  // the scan at 210 and the range on a at 106.949.
  EXPECT_NEAR(chosen.cost, 2 * 30.466, 1e-3);

  const ChosenPath any = c.choose("match .body against \"red OR fox\"");
  EXPECT_TRUE(std::get<FtsScan>(any.path.node).any);

  // Under Or the Match is not found, and no union forms around it.
  const FilterExpr either = FilterExpr::make_or(filter_of(".a = 1"), FilterExpr::match("body", "fox", false));
  EXPECT_EQ(c.choose_expr(&either).path.kind(), AccessKind::SeqScan);
}

// A query of punctuation alone yields no search terms, so neither of the two full-text indexes on
// body may be used. The other conditions must still be considered, as the equality on a shows.
TEST(ChooseAccessPath, QueryWithoutTermsFallsThrough) {
  TableSchema schema = shape_table();
  schema.indexes.push_back(fts_index("fts_t_body_2", "body"));
  Chooser c{schema};
  EXPECT_EQ(c.choose("match .body against \"!!!\"").path.kind(), AccessKind::SeqScan);
  EXPECT_EQ(as_index_scan(c.choose("match .body against \"!!!\" and .a = 1")).index, "idx_t_a");
}

TEST(ChooseAccessPath, MatchParameterPlansWithTheBoundText) {
  Chooser c{shape_table()};
  c.params.emplace("q", Value::text("quick fox"));
  const ChosenPath bound = c.choose("match .body against $q");
  const auto* fts = std::get_if<FtsScan>(&bound.path.node);
  ASSERT_NE(fts, nullptr);
  EXPECT_EQ(fts->terms, (std::vector<std::string>{"quick", "fox"}));
  EXPECT_TRUE(fts->phrase);  // white space in the bound text makes a phrase

  c.params.insert_or_assign("q", Value::text("fox"));
  EXPECT_FALSE(std::get<FtsScan>(c.choose("match .body against $q").path.node).phrase);

  // A bound value that is not text, or no bound value at all, gives no terms to plan with. The
  // choice falls back to the scan instead of failing.
  c.params.insert_or_assign("q", Value::int64(5));
  EXPECT_EQ(c.choose("match .body against $q").path.kind(), AccessKind::SeqScan);
  c.params.clear();
  EXPECT_EQ(c.choose("match .body against $q").path.kind(), AccessKind::SeqScan);
}

// The index on v must be passed over for each comparison operator tried, even though its field
// matches the filter.
TEST(ChooseAccessPath, VectorIndexIsNeverAnIndexScan) {
  for (const char* filter : {".v = 1", ".v > 1", ".v != 1"}) {
    Chooser c{shape_table()};
    EXPECT_EQ(c.choose(filter).path.kind(), AccessKind::SeqScan) << filter;
  }
}

TEST(ChooseAccessPath, TieWithTheSequentialScanKeepsTheScan) {
  // Find estimates where the equality probe costs exactly the scan.
  const TableSchema schema = shape_table();
  const NameMap<Value> params;
  const FilterExpr f = filter_of(".a = 1");
  int ties = 0;
  for (double rows = 600; rows < 5000 && ties < 3; rows += 1) {
    PlanningContext ctx = new_planning_context(schema, params, 1, rows);
    // The probe is priced at one page, and the page count is then solved so that 0.01 * rows + 10
    // * pages equals it. This works only as long as the probe's cost does not depend on the page
    // count.
    const double probe = index_probe_cost(ctx, "a", false);
    ctx.pages = (probe - 0.01 * rows) / 10.0;
    // Rounding makes many solved page counts miss the probe cost by a tiny amount, so only exact
    // matches are used. The rows are stepped until three are found.
    if (ctx.pages < 1.0 || 0.01 * ctx.rows + 10.0 * ctx.pages != probe) continue;
    ++ties;
    EXPECT_EQ(choose_access_path(ctx, &f, nullptr).path.kind(), AccessKind::SeqScan) << rows;
    ctx.pages += 1e-9;  // the scan a little dearer
    EXPECT_EQ(choose_access_path(ctx, &f, nullptr).path.kind(), AccessKind::IndexScan) << rows;
  }
  // Without this the test would pass even if no tie had been found and nothing checked.
  EXPECT_GT(ties, 0);
}

TEST(ChooseAccessPath, IndexOnlyOnlyForCoveringEqualityAndCompositeCandidates) {
  TableSchema schema = shape_table();
  const auto covered = fields_projection({"a", "b"});  // idx_t_a includes b
  const auto aliased = std::vector<ProjectionItem>{ProjectionItem::aliased(ProjectionItem::simple("a"), "x")};
  const auto wider = fields_projection({"a", "c"});
  Chooser c{schema};
  // Reading the index alone is enough when it holds each projected field, and an alias does not
  // change that. It is refused when c is missing from the index, when no projection is given, and
  // for a range even if the fields are covered.
  EXPECT_TRUE(as_index_scan(c.choose(".a = 1", &covered)).index_only);
  EXPECT_TRUE(as_index_scan(c.choose(".a = 1", &aliased)).index_only);
  EXPECT_FALSE(as_index_scan(c.choose(".a = 1", &wider)).index_only);
  EXPECT_FALSE(as_index_scan(c.choose(".a = 1")).index_only);
  EXPECT_FALSE(as_index_scan(c.choose(".a > 1", &covered)).index_only);

  const auto composite_fields = fields_projection({"c", "b"});
  EXPECT_TRUE(as_index_scan(c.choose(".c = 1 and .b = 2", &composite_fields)).index_only);
  // The index holds both fields, but a prefix scan is never marked index only, unlike the full-key
  // equality above.
  EXPECT_FALSE(as_index_scan(c.choose(".c = 1", &composite_fields)).index_only);  // prefix GtEq
}

// A match under And limits the whole result, so it can drive the scan. Under Or or Not it cannot,
// because rows that do not match the text may still satisfy the filter. Of two matches the first
// one written is taken.
TEST(FindMatchClause, DescendsThroughAndOnly) {
  const FilterExpr deep = FilterExpr::make_and(filter_of(".a = 1 and .b = 2"), FilterExpr::match("body", "x", false));
  EXPECT_NE(find_match_clause(deep), nullptr);
  EXPECT_EQ(find_match_clause(FilterExpr::make_or(filter_of(".a = 1"), FilterExpr::match("body", "x", false))), nullptr);
  EXPECT_EQ(find_match_clause(filter_of("not match .body against x")), nullptr);
  const FilterExpr two = filter_of("match .body against first and match .body against second");
  EXPECT_EQ(find_match_clause(two)->query, "first");
}

TEST(OrEqualityArms, OnlyEqualityLeavesUnderOr) {
  // A lone equality counts as one arm here; it is choose_access_path that declines to make a union
  // of it.
  EXPECT_EQ(or_equality_arms(filter_of(".a = 1"))->size(), 1u);
  const auto arms = or_equality_arms(filter_of(".a = 1 or .b = 2 or .c = 3"));
  ASSERT_TRUE(arms);
  ASSERT_EQ(arms->size(), 3u);
  EXPECT_EQ((*arms)[0].field, "a");
  EXPECT_EQ((*arms)[2].field, "c");
  // One leaf that is not an equality voids the whole list rather than being left out.
  EXPECT_FALSE(or_equality_arms(filter_of(".a = 1 or .b >= 2")));
  EXPECT_FALSE(or_equality_arms(filter_of(".a = 1 and .b = 2")));
}

TEST(IndexCoversProjection, KeyAndIncludeFieldsOfPlainItems) {
  const IndexDef def = btree_index("i", {"a"}, {"b"});
  const auto ab = fields_projection({"a", "b"});
  const auto ac = fields_projection({"a", "c"});
  const std::vector<ProjectionItem> none;
  // The linked item asks for field a of table u. The name is also in the index, but the index
  // holds this table's a, so it must not count.
  const std::vector<ProjectionItem> linked{ProjectionItem{ProjectionItem::Linked{"u", "a"}}};
  EXPECT_TRUE(index_covers_projection(def, &ab));
  EXPECT_FALSE(index_covers_projection(def, &ac));
  // An empty projection is not covered, although a plain check of each item would find nothing
  // missing. The null projection below is treated the same way.
  EXPECT_FALSE(index_covers_projection(def, &none));
  EXPECT_FALSE(index_covers_projection(def, &linked));
  EXPECT_FALSE(index_covers_projection(def, nullptr));
}

}  // namespace
}  // namespace zok::test
