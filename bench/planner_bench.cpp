// The planner, next to SQLite's statement preparation.
//
//   BM_PlanSelect/<n>              planning context, access path and physical
//                                  plan of one select with n conjuncts (1, 4,
//                                  16) on an analysed table with 8 indexes
//   BM_SqlitePrepare/<n>           sqlite3_prepare_v2 + finalize of the same
//                                  select over an analysed SQLite table with
//                                  the same 8 indexes
//   BM_PlanningContextHeapWalk/<p> build_planning_context of an unanalysed
//                                  table of p heap pages (1,000, 10,000): the
//                                  header walk every such planning call pays
//   BM_OptimizeJoinOrder           the search over the 24 orders of 4 joins
//   BM_PlanCacheHit / BM_FreshPlan cached_access_path of a stored key against
//                                  planning the same filter afresh
//   BM_ExplainEndToEnd             «explain select ...» through the script
//                                  runner (parse cache hit, plan, text)
#include "bench_dir.h"
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "engine/executor/script.h"
#include "engine/optimizer/explain.h"
#include "engine/optimizer/join_order.h"
#include "engine/optimizer/plan_cache.h"
#include "types/key.h"
#include "zeq/parser.h"

namespace zok {
namespace {

// Shared by the schema, the filter text and the SQLite table, so both engines get the same eight
// columns. Filters longer than eight conjuncts wrap round: with 16, f0 appears as "= 10" and again
// as "= 18".
constexpr int kFields = 8;
// Goes into the statistics only; add_orders stores no rows, so plans are costed for a table whose
// heap is empty.
constexpr uint64_t kRows = 100'000;

// The catalog starts empty, and callers put schemas straight into committed_catalog. The file lies
// inside dir, so dir has to outlive the executor; callers declare it first, which destroys it
// last.
std::unique_ptr<Executor> open_executor(const BenchDir& dir) {
  const std::string path = dir.path + "/db.zok";
  auto manager = TransactionManager::create_for_tests(path, std::nullopt);
  if (!manager) std::abort();
  return std::make_unique<Executor>(std::move(*manager), path, Catalog{});
}

// Orders with f0..f7 (int64), one index each, analysed: 100,000 rows, 1,000
// distinct values and 32 histogram bounds per field.
void add_orders(Executor& ex) {
  TableSchema schema;
  schema.name = "Orders";
  schema.mode = SchemaMode::Relational;
  Statistics stats;
  stats.row_count = kRows;
  for (int i = 0; i < kFields; ++i) {
    const std::string field = fmt::format("f{}", i);
    schema.fields.push_back(FieldDef{field, std::nullopt, FieldType{FieldTypeTag::Int64, 0}, false, false});
    IndexDef def;
    def.name = fmt::format("idx_orders_{}", field);
    def.fields = {field};
    schema.indexes.push_back(def);
    // With kRows rows this means about 100 rows per value for an equality on any field.
    stats.distinct.emplace(field, 1000);
    std::vector<Bytes> bounds;
    // Bounds run 0, 100, ... 3100 in key encoding. The constants from where_text stay within 10 to
    // 25, so they all fall between the first two bounds.
    for (int b = 0; b < 32; ++b) bounds.push_back(encode_key(Value::int64(b * 100)));
    stats.histogram.emplace(field, std::move(bounds));
  }
  // Schema and statistics are entered under the same name. emplace leaves an existing entry alone,
  // so this works once per executor.
  ex.committed_catalog.emplace("Orders", std::move(schema));
  ex.stats.emplace("Orders", std::move(stats));
}

// n conjuncts over the fields in turn, equalities and ranges alternating.
std::string where_text(int n, std::string_view and_word) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += fmt::format(" {} ", and_word);
    // The case of and_word picks the dialect: two conjuncts give ".f0 = 10 and .f1 > 11" for
    // "and", and "f0 = 10 AND f1 > 11" for "AND".
    out += fmt::format("{}f{} {} {}", and_word == "and" ? "." : "", i % kFields, i % 2 ? ">" : "=", 10 + i);
  }
  return out;
}

// Takes the first statement of the script and returns it by value, so nothing refers to the parse
// result afterwards. Text that fails to parse aborts; a first statement of another kind makes
// std::get throw.
SelectStatement parse_select(const std::string& text) {
  auto parsed = parse_script(text);
  if (!parsed) std::abort();
  return std::get<SelectStatement>(parsed->front().node);
}

void BM_PlanSelect(benchmark::State& state) {
  BenchDir dir;
  auto ex = open_executor(dir);
  add_orders(*ex);
  const SelectStatement select = parse_select("select Orders = * filter " + where_text(state.range(0), "and"));
  const TableSchema& schema = ex->committed_catalog.at("Orders");
  for (auto _ : state) {
    // Built anew on each pass so that its cost is part of the measurement; only parsing stays
    // outside the loop.
    const PlanningContext ctx = build_planning_context(*ex, schema);
    PhysicalPlan plan = build_physical_plan(build_logical_plan(select), ctx);
    benchmark::DoNotOptimize(plan.cost);
  }
}
BENCHMARK(BM_PlanSelect)->Arg(1)->Arg(4)->Arg(16);

void BM_SqlitePrepare(benchmark::State& state) {
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) std::abort();
  // An INTEGER PRIMARY KEY is SQLite's rowid and gets no index of its own, so the table has just
  // the eight indexes created below.
  std::string ddl = "CREATE TABLE Orders(id INTEGER PRIMARY KEY";
  for (int i = 0; i < kFields; ++i) ddl += fmt::format(", f{} INTEGER", i);
  ddl += ");";
  for (int i = 0; i < kFields; ++i) ddl += fmt::format("CREATE INDEX idx_orders_f{0} ON Orders(f{0});", i);
  // Rows enough for ANALYZE to record per-index statistics.
  ddl += "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 10000) "
         "INSERT INTO Orders SELECT x";
  // x runs from 1 to 10000, so f0 gets 100 distinct values, f1 101, and so on up to 107 for f7.
  for (int i = 0; i < kFields; ++i) ddl += fmt::format(", x % {}", 100 + i);
  ddl += " FROM n; ANALYZE;";
  if (sqlite3_exec(db, ddl.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  const std::string sql = "SELECT * FROM Orders WHERE " + where_text(state.range(0), "AND");
  for (auto _ : state) {
    sqlite3_stmt* stmt = nullptr;
    // The statement is compiled and finalized but never stepped, so no row is read in the timed
    // loop.
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) std::abort();
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
}
BENCHMARK(BM_SqlitePrepare)->Arg(1)->Arg(4)->Arg(16);

void BM_PlanningContextHeapWalk(benchmark::State& state) {
  BenchDir dir;
  auto ex = open_executor(dir);
  TableSchema schema;
  schema.name = "Heap";
  // Zero means that no page has been made yet. The first page becomes first_data_page; each later
  // one is linked from its predecessor, so pages a, b, c give a to b to c.
  uint32_t previous = 0;
  for (int64_t i = 0; i < state.range(0); ++i) {
    auto page = ex->tx_manager->new_data_page();
    if (!page) std::abort();
    if (previous == 0) {
      schema.first_data_page = *page;
    } else if (!ex->tx_manager->set_frame_link(previous, *page)) {
      std::abort();
    }
    previous = *page;
  }
  // Must be set before the emplace below, which copies the schema into the catalog.
  schema.last_data_page = previous;
  ex->committed_catalog.emplace("Heap", schema);
  const TableSchema& stored = ex->committed_catalog.at("Heap");
  for (auto _ : state) {
    const PlanningContext ctx = build_planning_context(*ex, stored);
    // Guards the measurement: a context that counted fewer or more pages than the chain holds
    // would mean the walk was not the intended one.
    if (ctx.pages != static_cast<double>(state.range(0))) std::abort();
  }
}
BENCHMARK(BM_PlanningContextHeapWalk)->Arg(1000)->Arg(10000);

void BM_OptimizeJoinOrder(benchmark::State& state) {
  BenchDir dir;
  auto ex = open_executor(dir);
  add_orders(*ex);
  std::vector<JoinClause> joins;
  for (int i = 0; i < 4; ++i) {
    TableSchema t;
    t.name = fmt::format("T{}", i);
    t.mode = SchemaMode::Relational;
    t.fields.push_back(FieldDef{fmt::format("k{}", i), std::nullopt, FieldType{}, false, false});
    ex->committed_catalog.emplace(t.name, t);
    // Row counts fall with i: 160, 90, 40, 10. The clauses are therefore listed from the largest
    // table to the smallest. Indexing with [] creates the statistics entry, with only the row
    // count filled in here.
    ex->stats[t.name].row_count = 10 * (4 - i) * (4 - i);
    joins.push_back(JoinClause{t.name, fmt::format("f{}", i), fmt::format("k{}", i)});
  }
  // Built once, after all four joined tables and their row counts are in place, so the loop times
  // the search alone.
  const PlanningContext ctx = build_planning_context(*ex, ex->committed_catalog.at("Orders"));
  for (auto _ : state) {
    auto order = optimize_join_order("Orders", joins, ctx);
    benchmark::DoNotOptimize(order.data());
  }
}
BENCHMARK(BM_OptimizeJoinOrder);

// Members initialise in declaration order, and ex needs dir, so the two must not be swapped. The
// constructor body then plans the filter once, before any timing starts.
struct CacheSetup {
  BenchDir dir;
  std::unique_ptr<Executor> ex = open_executor(dir);
  FilterExpr filter = *parse_select("select Orders = * filter " + where_text(4, "and")).filter;
  CacheSetup() {
    add_orders(*ex);
    plan_update_delete_access(*ex, "Orders", &filter);
  }
};

void BM_PlanCacheHit(benchmark::State& state) {
  CacheSetup s;
  for (auto _ : state) {
    AccessPath path = cached_access_path(*s.ex, "Orders", &s.filter);
    benchmark::DoNotOptimize(path.node.index());
  }
}
BENCHMARK(BM_PlanCacheHit);

void BM_FreshPlan(benchmark::State& state) {
  CacheSetup s;
  // Empties what the setup left behind; the timed call is the same as in BM_PlanCacheHit.
  s.ex->plan_cache.clear();
  for (auto _ : state) {
    AccessPath path = cached_access_path(*s.ex, "Orders", &s.filter);
    benchmark::DoNotOptimize(path.node.index());
  }
}
BENCHMARK(BM_FreshPlan);

void BM_ExplainEndToEnd(benchmark::State& state) {
  BenchDir dir;
  auto ex = open_executor(dir);
  add_orders(*ex);
  // The same four conjuncts as in CacheSetup, .f0 = 10 to .f3 > 13, but handed over as text.
  const std::string text = "explain select Orders = * filter " + where_text(4, "and");
  for (auto _ : state) {
    auto results = run_script(*ex, text);
    benchmark::DoNotOptimize(results.data());
  }
}
BENCHMARK(BM_ExplainEndToEnd);

}  // namespace
}  // namespace zok

BENCHMARK_MAIN();
