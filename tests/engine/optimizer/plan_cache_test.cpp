/*
 * Checks how access paths are keyed, stored and reused. A key joins the table name, the filter's
 * debug text and the values bound to the filter's parameters. Planning an update or delete looks
 * in the executor's cache first and stores what it plans, whereas a plain lookup reads the cache
 * but leaves it unchanged. The fixture tests share one executor, so a test changes its catalog or
 * session between calls and sees from the path kind and the cache size whether a plan was reused.
 */
#include "engine/optimizer/plan_cache.h"

#include "planner_fixture.h"

namespace zok::test {
namespace {

TEST(FilterParamNames, InOrderMetWithRepeats) {
  // The names come out left to right, through the negation, the knn and match operands and the
  // nested exists filter. Repeats stay, so x appears twice here.
  const FilterExpr f = filter_of(
      ".a = $x and .c = $x and not .b > $y and .v knn $k and match .body against $q and exists u filter .c = $z");
  EXPECT_EQ(filter_param_names(f), (std::vector<std::string>{"x", "x", "y", "k", "q", "z"}));
  const FilterExpr either = filter_of(".a = $m or .b = $n");
  EXPECT_EQ(filter_param_names(either), (std::vector<std::string>{"m", "n"}));
  EXPECT_TRUE(filter_param_names(filter_of(".a = 1 and match .body against words")).empty());
}

TEST(PlanCacheKey, SchemaFilterAndSortedBoundValues) {
  NameMap<Value> params;
  params.emplace("b", Value::int64(5));
  params.emplace("a", Value::text("x"));
  const FilterExpr f = filter_of(".x = $b and .y = $a and .z = $b");
  const std::string filter_text = "Some(" + debug_text(f) + ")";
  // The filter meets b, then a, then b again, yet the key lists a before b and each once: the
  // names are sorted and repeats dropped, so insertion order in the map can't split one plan over
  // two keys.
  EXPECT_EQ(plan_cache_key("t", &f, params), "t::" + filter_text + "::a=Text(\"x\")::b=Int64(5)");
  // Both parameters are still bound here, but without a filter none of them is used, so they stay
  // out of the key.
  EXPECT_EQ(plan_cache_key("t", nullptr, params), "t::None");

  const FilterExpr unbound = filter_of(".x = $p");
  // An unbound parameter still leaves a mark, which keeps this key apart from one made after p is
  // bound.
  EXPECT_EQ(plan_cache_key("t", &unbound, params), "t::Some(" + debug_text(unbound) + ")::p=<unset>");

  // Each kind of parameter operand takes part.
  for (const char* text : {"exists u filter .c = $p", ".v knn $p", "match .body against $p"}) {
    const FilterExpr g = filter_of(text);
    NameMap<Value> five{{"p", Value::int64(5)}}, six{{"p", Value::int64(6)}};
    EXPECT_NE(plan_cache_key("t", &g, five), plan_cache_key("t", &g, six)) << text;
    EXPECT_TRUE(plan_cache_key("t", &g, five).ends_with("::p=Int64(5)")) << text;
  }
  // The kind of a bound value is part of its text.
  const FilterExpr p = filter_of(".x = $p");
  NameMap<Value> int_five{{"p", Value::int64(5)}}, float_five{{"p", Value::float64(5)}};
  // A path carries the encoded search key, and 5 as an integer encodes differently from 5 as a
  // float, so the two must not share an entry.
  EXPECT_NE(plan_cache_key("t", &p, int_five), plan_cache_key("t", &p, float_five));
}

struct PlanCacheDb : PlannerDb {
  // The row count comes from statistics because the heap page is empty; with 1000 rows, an
  // equality on id is planned as an index scan.
  PlanCacheDb() {
    add_schema(table_of("t", {field_of("id", FieldTypeTag::Int64), field_of("b", FieldTypeTag::Int64)},
                        {btree_index("idx_t_id", {"id"})}));
    set_row_count("t", 1000);
  }
};

TEST_F(PlanCacheDb, LookupsPlanAfreshAndStoreNothing) {
  const FilterExpr f = filter_of(".id = 5");
  const AccessPath path = cached_access_path(*ex, "t", &f);
  EXPECT_EQ(std::get<IndexScan>(path.node).key, encode_key(Value::int64(5)));
  EXPECT_TRUE(ex->plan_cache.empty());
  // An unknown table is not an error for a lookup: it falls back to a sequential scan, as does a
  // missing filter.
  EXPECT_EQ(cached_access_path(*ex, "missing", &f).kind(), AccessKind::SeqScan);
  EXPECT_EQ(cached_access_path(*ex, "t", nullptr).kind(), AccessKind::SeqScan);
  EXPECT_TRUE(ex->plan_cache.empty());
}

TEST_F(PlanCacheDb, UpdatePlanningStoresAndLookupsReuseTheStoredPath) {
  const FilterExpr f = filter_of(".id = 5");
  const AccessPath stored = plan_update_delete_access(*ex, "t", &f);
  ASSERT_EQ(stored.kind(), AccessKind::IndexScan);
  ASSERT_EQ(ex->plan_cache.size(), 1u);
  EXPECT_EQ(*ex->plan_cache.begin()->second, stored);

  // A fresh plan would now scan; the stored path still answers.
  ex->committed_catalog.at("t").indexes.clear();
  EXPECT_EQ(cached_access_path(*ex, "t", &f), stored);
  EXPECT_EQ(plan_update_delete_access(*ex, "t", &f), stored);

  // Another bound value is another key.
  ex->session.params.emplace("p", Value::int64(5));
  // The value is again 5, but the filter text now holds $p, so the key misses. Planning runs
  // without the removed index, and the resulting scan is stored too, making two entries.
  const FilterExpr param = filter_of(".id = $p");
  EXPECT_EQ(plan_update_delete_access(*ex, "t", &param).kind(), AccessKind::SeqScan);
  EXPECT_EQ(ex->plan_cache.size(), 2u);

  // Definitions empty the cache, and the next update plans again.
  clear_statement_caches(*ex);
  EXPECT_TRUE(ex->plan_cache.empty());
  EXPECT_EQ(plan_update_delete_access(*ex, "t", &f).kind(), AccessKind::SeqScan);
}

TEST_F(PlanCacheDb, MissingSchemaScansAndIsNotStored) {
  const FilterExpr f = filter_of(".id = 5");
  EXPECT_EQ(plan_update_delete_access(*ex, "missing", &f).kind(), AccessKind::SeqScan);
  EXPECT_TRUE(ex->plan_cache.empty());
}

TEST_F(PlanCacheDb, PathsAreNeverIndexOnly) {
  // The filter reads just id, which the index itself holds, and the path still has index_only
  // false.
  const FilterExpr f = filter_of(".id = 5");
  EXPECT_FALSE(std::get<IndexScan>(plan_update_delete_access(*ex, "t", &f).node).index_only);
}

TEST_F(PlanCacheDb, NothingIsStoredWhileTheTransactionHasMadeADefinition) {
  auto tx = ex->tx_manager->begin_transaction();
  ASSERT_TRUE(tx.has_value());
  ex->session.current_tx = *tx;
  ex->session.staged_catalog = ex->committed_catalog;
  // The transaction's own index, in its staged catalog only.
  ex->session.staged_catalog->at("t").indexes.push_back(btree_index("idx_t_b", {"b"}));
  // The staged index is used for planning, but a non-empty ddl_schemas blocks storing. A cached
  // path naming idx_t_b would otherwise reach statements whose catalog lacks that index.
  ex->session.ddl_schemas.insert("t");
  const FilterExpr f = filter_of(".b = 1");
  EXPECT_EQ(std::get<IndexScan>(plan_update_delete_access(*ex, "t", &f).node).index, "idx_t_b");
  EXPECT_TRUE(ex->plan_cache.empty());

  ex->session.ddl_schemas.clear();
  // A dropped schema blocks storing as well, even though it is not the table being planned.
  ex->session.dropped_schemas.insert("gone");
  plan_update_delete_access(*ex, "t", &f);
  EXPECT_TRUE(ex->plan_cache.empty());

  // A transaction without definitions stores.
  ex->session.dropped_schemas.clear();
  // Restaging the committed catalog removes idx_t_b, so the path stored next names nothing private
  // to the transaction.
  ex->session.staged_catalog = ex->committed_catalog;
  plan_update_delete_access(*ex, "t", &f);
  EXPECT_EQ(ex->plan_cache.size(), 1u);
}

TEST_F(PlanCacheDb, BoundedAtFourThousandNinetySixEntries) {
  const FilterExpr f = filter_of(".id = $id");
  // The bound is inclusive, so ids 0 to 4096 give 4097 distinct keys, one more than fits. The last
  // pass therefore has to push an entry out.
  for (int64_t id = 0; id <= static_cast<int64_t>(kPlanCacheEntries); ++id) {
    // The value must be overwritten on each pass; emplace would keep id at 0 and produce one key
    // throughout.
    ex->session.params.insert_or_assign("id", Value::int64(id));
    plan_update_delete_access(*ex, "t", &f);
    ASSERT_LE(ex->plan_cache.size(), kPlanCacheEntries);
  }
  EXPECT_EQ(kPlanCacheEntries, 4096u);
  EXPECT_EQ(ex->plan_cache.size(), kPlanCacheEntries);
  // The newest key is among them, and a repeated key replaces in place.
  EXPECT_TRUE(ex->plan_cache.contains(plan_cache_key("t", &f, ex->session.params)));
  plan_update_delete_access(*ex, "t", &f);
  EXPECT_EQ(ex->plan_cache.size(), kPlanCacheEntries);
}

}  // namespace
}  // namespace zok::test
