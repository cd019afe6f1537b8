// Selects through run_script against SQLite over the same rows.
//
//   BM_EngineFilteredScan / BM_SqliteFilteredScan
//       `filter .a = 7` over 100,000 rows without an index on a (1,000
//       match); items are rows scanned
//   BM_EngineJoin/<hash> / BM_SqliteJoin
//       10,000 orders joined with 1,000 customers on customer_id = id, by
//       index nested loop (0) or hash join (1, the customers without an
//       index); items are orders
//   BM_EngineIndexEquality/<rows> / BM_SqliteIndexEquality/<rows>
//       an equality select on an index returning 1 row (`.id = 777`) or
//       100 rows (`.a = 7` over 100,000 rows, a = i % 1000), read from the
//       records
//   BM_EngineCovering/<index_only>/<planned>
//       `select Cov = b filter .a = 7` (100 rows) through the covering
//       index `by a include b` (1), against the same select over the twin
//       schema whose index has no include list, on the record path (0);
//       planned 1: the access path stored in the plan cache beforehand, so
//       the figure is the row fetch without the planning of the select;
//       BM_SqliteCovering runs it over an index on (a, b)
//   BM_EngineOrderDistinct / BM_SqliteOrderDistinct
//       `distinct a` ordered by a over 100,000 rows (100 values)
//   BM_KnnExact/<road>
//       exact ranking of 10,000 rows of dimension 128 (no vector index),
//       limit 10: the select (0) against a plain metric_score loop over the
//       same vectors with a partial sort (1)
//
// The rows are written once per process and shared by every case; the
// select cache is off, so every run does the work.
#include "bench_dir.h"
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/catalog/catalog_pages.h"
#include "engine/executor/script.h"
#include "engine/optimizer/plan_cache.h"
#include "engine/select/select_cache.h"
#include "engine/state/executor.h"
#include "index/vector_kernels.h"
#include "tx/open.h"
#include "wal/reader.h"
#include "zeq/parser.h"

#include <algorithm>
#include <random>
#include <span>

namespace zok {
namespace {

// Passed to open_transaction_manager by both fixtures, so the scalar and the vector database run
// with the same pool setting.
constexpr std::size_t kPoolFrames = 8192;
constexpr int kScanRows = 100'000;
constexpr int kOrders = 10'000;
constexpr int kCustomers = 1'000;
// Bounds the text handed to one run_script call: 100,000 inserts become 20 scripts of 5,000
// statements each.
constexpr int kStatementsPerScript = 5'000;
constexpr int kCovValues = 1'000;  // 100 rows per value of a
constexpr int kVectors = 10'000;
constexpr int kDim = 128;
// The k-NN cases cycle through these with i % kQueries, so the 51st iteration uses the first query
// again.
constexpr int kQueries = 50;
constexpr std::size_t kK = 10;

// Prints the first failed statement and aborts, so no case is timed over a partly loaded database.
void expect_ok(const std::vector<StatementResult>& results) {
  for (const StatementResult& r : results) {
    if (std::holds_alternative<StatementResult::Error>(r.v)) {
      fmt::print(stderr, "{}\n", format_statement_result(r));
      std::abort();
    }
  }
}

// Looks at the first result only, so the script must hold one select and the list must not be
// empty. A result that isn't a row set counts as 0, which fails the comparison in the callers,
// since they all expect at least one row.
std::size_t row_count(const std::vector<StatementResult>& results) {
  const auto* rows = std::get_if<StatementResult::Rows>(&results.front().v);
  return rows ? rows->rows.size() : 0;
}

// Joins the statements without a separator, so each string must end with its own newline. The last
// chunk may be shorter; an empty list runs nothing.
void run_in_chunks(Executor& ex, const std::vector<std::string>& statements) {
  for (std::size_t at = 0; at < statements.size(); at += kStatementsPerScript) {
    std::string text;
    for (std::size_t i = at; i < statements.size() && i < at + kStatementsPerScript; ++i) text += statements[i];
    expect_ok(run_script(ex, text));
  }
}

// Holds the engine database and its SQLite counterpart over the same rows. Members are destroyed
// in reverse order, so the executor goes before dir, the directory its files live in; the
// destructor body closes SQLite before either.
struct Fixture {
  BenchDir dir;
  std::unique_ptr<Executor> ex;
  sqlite3* db = nullptr;

  Fixture() {
    const std::string path = dir.path + "/db.zok";
    auto tm = open_transaction_manager(path, wal_path_for_database(path), kPoolFrames, std::nullopt);
    if (!tm) std::abort();
    {
      // The inner scope ends the pool handle before the manager is moved into the executor below.
      // The first catalog page is reserved here, ahead of the first create schema.
      auto pool = (*tm)->lock_pool();
      if (!reserve_first_catalog_page(*pool)) std::abort();
    }
    ex = std::make_unique<Executor>(std::move(*tm), path, Catalog{});
    expect_ok(run_script(*ex, "create schema T =\n    id int64\n    a int64\n    b text\nindex by id"));
    expect_ok(run_script(*ex, "create schema Customers =\n    id int64\n    name text\nindex by id"));
    // Same columns as Customers but no index on id, which leaves the join in BM_EngineJoin/1
    // without an index to probe.
    expect_ok(run_script(*ex, "create schema CustomersHash =\n    id int64\n    name text"));
    expect_ok(run_script(*ex, "create schema Orders =\n    id int64\n    customer_id int64\nindex by id"));
    // Two schemas with identical columns and, further down, identical rows, so that the covering
    // cases differ only in the index on a. Column c is in neither index and makes the records
    // wider than the index entries.
    for (const char* table : {"Cov", "CovPlain"}) {
      expect_ok(run_script(*ex, fmt::format("create schema {} =\n    id int64\n    a int64\n    b text\n    c text\nindex by id", table)));
    }
    // Both indexes on a exist before the first row is inserted, whereas the SQLite side creates
    // its own after the load. The timed selects run only once both loads are complete.
    expect_ok(run_script(*ex, "create index Cov by a include b"));
    expect_ok(run_script(*ex, "create index CovPlain by a"));
    std::vector<std::string> s;
    // With a = i % 100 each value occurs 1,000 times: a = 7 holds for ids 7, 107, 207 and so on up
    // to 99907. The row checks of the scan and distinct cases rest on this.
    for (int i = 0; i < kScanRows; ++i) s.push_back(fmt::format("insert T =\n    id = {}\n    a = {}\n    b = row{}\n", i, i % 100, i));
    run_in_chunks(*ex, s);
    for (const char* table : {"Cov", "CovPlain"}) {
      s.clear();
      for (int i = 0; i < kScanRows; ++i) {
        // Here a = i % 1000, so a = 7 matches ids 7, 1007, up to 99007, which is 100 rows.
        // Changing kCovValues changes the counts that the equality and covering cases compare
        // against.
        s.push_back(fmt::format("insert {} =\n    id = {}\n    a = {}\n    b = row{}\n    c = some longer text of row {}\n",
                                table, i, i % kCovValues, i, i));
      }
      run_in_chunks(*ex, s);
    }
    for (const char* table : {"Customers", "CustomersHash"}) {
      s.clear();
      for (int i = 0; i < kCustomers; ++i) s.push_back(fmt::format("insert {} =\n    id = {}\n    name = c{}\n", table, i, i));
      run_in_chunks(*ex, s);
    }
    s.clear();
    // Customer ids wrap from 0 to 999, so every order finds exactly one customer and each customer
    // has 10 orders. That makes the join return kOrders rows.
    for (int i = 0; i < kOrders; ++i) s.push_back(fmt::format("insert Orders =\n    id = {}\n    customer_id = {}\n", i, i % kCustomers));
    run_in_chunks(*ex, s);

    if (sqlite3_open((dir.path + "/peer.db").c_str(), &db) != SQLITE_OK) std::abort();
    // With write-ahead logging, synchronous=normal syncs at checkpoints rather than at each
    // commit. It bears on the load; the timed statements are reads.
    sqlite3_exec(db, "pragma journal_mode=wal; pragma synchronous=normal;", nullptr, nullptr, nullptr);
    // An integer primary key is SQLite's rowid itself, so lookups by id need no further index.
    // Table t gets no index on a, which keeps its filter a full scan as on the engine side. The
    // closing begin puts all following inserts into one transaction; without it each insert would
    // commit on its own.
    sqlite3_exec(db,
                 "create table t(id integer primary key, a integer, b text);"
                 "create table c(id integer primary key, name text);"
                 "create table o(id integer primary key, customer_id integer);"
                 "create table cov(id integer primary key, a integer, b text, c text);"
                 "create table cov_plain(id integer primary key, a integer, b text, c text); begin;",
                 nullptr, nullptr, nullptr);
    for (int i = 0; i < kScanRows; ++i) {
      sqlite3_exec(db, fmt::format("insert into t values({}, {}, 'row{}')", i, i % 100, i).c_str(), nullptr, nullptr,
                   nullptr);
    }
    for (int i = 0; i < kCustomers; ++i) {
      sqlite3_exec(db, fmt::format("insert into c values({}, 'c{}')", i, i).c_str(), nullptr, nullptr, nullptr);
    }
    for (int i = 0; i < kOrders; ++i) {
      sqlite3_exec(db, fmt::format("insert into o values({}, {})", i, i % kCustomers).c_str(), nullptr, nullptr,
                   nullptr);
    }
    for (const char* table : {"cov", "cov_plain"}) {
      for (int i = 0; i < kScanRows; ++i) {
        sqlite3_exec(db,
                     fmt::format("insert into {} values({}, {}, 'row{}', 'some longer text of row {}')", table, i,
                                 i % kCovValues, i, i)
                         .c_str(),
                     nullptr, nullptr, nullptr);
      }
    }
    // Index cov_ab holds a and b, so `select b where a = 7` can be answered from the index alone,
    // while cov_plain_a needs a table lookup for b. The commit ends the transaction opened with
    // the tables.
    sqlite3_exec(db, "create index cov_ab on cov(a, b); create index cov_plain_a on cov_plain(a); commit;", nullptr,
                 nullptr, nullptr);
    // Switched off after the load and never turned on again here. Otherwise repeating the same
    // select text could return a stored answer instead of running the query.
    set_result_cache_enabled(*ex, false);
  }
  // sqlite_count finalises each statement it prepares, so none is open on the connection when it
  // closes.
  ~Fixture() { sqlite3_close(db); }
};

// Built on the first call. The cases call it ahead of their timed loop, so the load doesn't enter
// the figures, and a run of BM_KnnExact alone never builds it.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Prepares the statement on each call, so parsing and planning are timed as they are for the
// script text given to run_script. Rows are stepped and counted but no column is read; 100 rows
// take 101 steps, the last one reporting the end.
std::size_t sqlite_count(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) std::abort();
  std::size_t n = 0;
  while (sqlite3_step(st) == SQLITE_ROW) ++n;
  sqlite3_finalize(st);
  return n;
}

void BM_EngineFilteredScan(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto r = run_script(*f.ex, "select T = id filter .a = 7");
    // Each iteration checks the count, so a wrong answer stops the process instead of giving a
    // fast but meaningless figure.
    if (row_count(r) != kScanRows / 100) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kScanRows);
}
BENCHMARK(BM_EngineFilteredScan)->Unit(benchmark::kMillisecond);

void BM_SqliteFilteredScan(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    if (sqlite_count(f.db, "select id from t where a = 7") != kScanRows / 100) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kScanRows);
}
BENCHMARK(BM_SqliteFilteredScan)->Unit(benchmark::kMillisecond);

// The argument picks the join partner: 0 names the indexed Customers, any other value
// CustomersHash. The text is built once, before the timed loop.
void BM_EngineJoin(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string table = state.range(0) ? "CustomersHash" : "Customers";
  const std::string text = fmt::format("select Orders = id, name\njoin {} on .customer_id = {}.id", table, table);
  for (auto _ : state) {
    if (row_count(run_script(*f.ex, text)) != kOrders) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kOrders);
}
BENCHMARK(BM_EngineJoin)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_SqliteJoin(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    if (sqlite_count(f.db, "select o.id, c.name from o join c on o.customer_id = c.id") != kOrders) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kOrders);
}
BENCHMARK(BM_SqliteJoin)->Unit(benchmark::kMillisecond);

void BM_EngineIndexEquality(benchmark::State& state) {
  Fixture& f = fixture();
  // The argument is both the case and the number of items per iteration. Only 100 selects the
  // index on a; any other value runs the one-row lookup by id, so a new Arg needs a new branch
  // here.
  const bool hundred = state.range(0) == 100;
  const char* text = hundred ? "select CovPlain = id, b filter .a = 7" : "select T = id, b filter .id = 777";
  for (auto _ : state) {
    if (row_count(run_script(*f.ex, text)) != (hundred ? 100u : 1u)) std::abort();
  }
  // Items are rows returned, unlike the scan cases, which count the rows read.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EngineIndexEquality)->ArgName("rows")->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_SqliteIndexEquality(benchmark::State& state) {
  Fixture& f = fixture();
  const bool hundred = state.range(0) == 100;
  // The 100-row case uses cov_plain, whose index lacks b, so each match costs a table lookup, in
  // line with CovPlain on the engine side.
  const char* sql = hundred ? "select id, b from cov_plain where a = 7" : "select id, b from t where id = 777";
  for (auto _ : state) {
    if (sqlite_count(f.db, sql) != (hundred ? 100u : 1u)) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SqliteIndexEquality)->ArgName("rows")->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond);

// Stores the access path of the select's schema and filter in the plan
// cache, as a write statement's planning does.
void store_plan(Executor& ex, const char* text) {
  // Parsing gives the schema and filter in the form the planner takes. Only the first statement is
  // used, and it must be a select with a filter; anything else aborts. The filter is passed by
  // pointer into parsed, which lives until the call returns.
  auto parsed = parse_script(text);
  if (!parsed || parsed->empty()) std::abort();
  const auto* select = std::get_if<SelectStatement>(&parsed->front().node);
  if (!select || !select->filter) std::abort();
  (void)plan_update_delete_access(ex, select->schema, &*select->filter);
}

void BM_EngineCovering(benchmark::State& state) {
  Fixture& f = fixture();
  // Both texts ask for b alone. Adding c or id to the list would change what the index has to
  // supply and so what the case measures.
  const char* text = state.range(0) ? "select Cov = b filter .a = 7" : "select CovPlain = b filter .a = 7";
  // Runs before the loop, so storing the path isn't timed. The text must be the one the loop runs,
  // since the path is stored for that schema and filter.
  if (state.range(1)) store_plan(*f.ex, text);
  for (auto _ : state) {
    if (row_count(run_script(*f.ex, text)) != 100) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
// Unplanned cases first: a stored path stays for the rest of the run.
BENCHMARK(BM_EngineCovering)
    ->ArgNames({"index_only", "planned"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMicrosecond);

void BM_SqliteCovering(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    if (sqlite_count(f.db, "select b from cov where a = 7") != 100) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_SqliteCovering)->Unit(benchmark::kMicrosecond);

void BM_EngineOrderDistinct(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    // T is indexed only by id, so both the distinct and the order have to work from the scanned
    // values. The 100 results are the values 0 to 99.
    if (row_count(run_script(*f.ex, "select T = distinct a\norder by a")) != 100) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kScanRows);
}
BENCHMARK(BM_EngineOrderDistinct)->Unit(benchmark::kMillisecond);

void BM_SqliteOrderDistinct(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    if (sqlite_count(f.db, "select distinct a from t order by a") != 100) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kScanRows);
}
BENCHMARK(BM_SqliteOrderDistinct)->Unit(benchmark::kMillisecond);

// 10,000 vectors of dimension 128 in a schema without a vector index, in a
// database of their own, built only when a k-NN case runs.
struct VectorFixture {
  // Declared ahead of ex so that it is destroyed after the executor that has its files here.
  BenchDir dir;
  std::unique_ptr<Executor> ex;
  std::vector<float> data;     // kVectors × kDim
  std::vector<float> queries;  // kQueries × kDim

  VectorFixture() {
    const std::string path = dir.path + "/vec.zok";
    auto tm = open_transaction_manager(path, wal_path_for_database(path), kPoolFrames, std::nullopt);
    if (!tm) std::abort();
    {
      auto pool = (*tm)->lock_pool();
      if (!reserve_first_catalog_page(*pool)) std::abort();
    }
    ex = std::make_unique<Executor>(std::move(*tm), path, Catalog{});
    // The stored vectors and the queries come from one seeded sequence, vectors first. Runs are
    // therefore repeatable, but changing kVectors or kDim also changes the queries.
    std::mt19937 rng(128);
    std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
    // One flat array with the vectors end to end: vector 3 fills elements 384 to 511. The cast
    // makes the product a size_t rather than an int.
    data.resize(static_cast<std::size_t>(kVectors) * kDim);
    for (float& x : data) x = uni(rng);
    queries.resize(static_cast<std::size_t>(kQueries) * kDim);
    for (float& x : queries) x = uni(rng);
    expect_ok(run_script(*ex, "create schema VExact =\n    id int64\n    emb vector\nindex by id"));
    std::vector<std::string> s;
    for (int i = 0; i < kVectors; ++i) {
      // The select ranks values parsed back from this text, while the plain loop ranks the floats
      // in data. Seven decimals keep the two within about 0.00000005 of each other, so near ties
      // may order differently.
      s.push_back(fmt::format("insert VExact =\n    id = {}\n    emb = {}\n", i, vector_text(&data[vec_at(i)])));
    }
    run_in_chunks(*ex, s);
    set_result_cache_enabled(*ex, false);
  }
  static std::size_t vec_at(int i) { return static_cast<std::size_t>(i) * kDim; }
  static std::string vector_text(const float* v) {
    std::string out = "[";
    for (int i = 0; i < kDim; ++i) out += fmt::format("{}{:.7f}", i ? ", " : "", v[i]);
    return out + "]";
  }
  // Wraps the index, so any non-negative i is valid, and copies the 128 floats into a new Value.
  Value query(int i) const {
    const float* q = &queries[vec_at(i % kQueries)];
    return Value::vector(std::vector<float>(q, q + kDim));
  }
};

VectorFixture& vector_fixture() {
  static VectorFixture f;
  return f;
}

void BM_KnnExact(benchmark::State& state) {
  VectorFixture& f = vector_fixture();
  const bool loop = state.range(0) == 1;
  // Pairs of score and vector number, allocated once so that the loop road doesn't time an
  // allocation per query.
  std::vector<std::pair<float, int>> scored(kVectors);
  int i = 0;
  for (auto _ : state) {
    if (!loop) {
      // The parameters are moved into the call, so they are built anew each time. Their cost, with
      // the copy of the query vector, is part of the select's figure; the plain loop reads the
      // query in place.
      NameMap<Value> params;
      params.emplace("q", f.query(i));
      // The metric is named so that the select ranks by the same measure as Metric::L2 in the loop
      // below.
      auto r = run_script_with_params(*f.ex, "select VExact = id\nfilter .emb knn $q metric l2\nlimit 10",
                                      std::move(params));
      if (row_count(r) != kK) std::abort();
    } else {
      const std::span<const float> q(&f.queries[VectorFixture::vec_at(i % kQueries)], kDim);
      // Refills all entries on each iteration, because the partial sort below leaves them
      // reordered.
      for (int v = 0; v < kVectors; ++v) {
        scored[static_cast<std::size_t>(v)] = {
            metric_score(Metric::L2, q, std::span<const float>(&f.data[VectorFixture::vec_at(v)], kDim)), v};
      }
      // Puts the 10 largest scores in front in descending order and leaves the rest in no
      // particular order. The comparison takes a larger metric_score as the better match.
      std::partial_sort(scored.begin(), scored.begin() + kK, scored.end(),
                        [](const auto& a, const auto& b) { return a.first > b.first; });
      benchmark::DoNotOptimize(scored.data());
    }
    ++i;
  }
  state.SetItemsProcessed(state.iterations() * kVectors);
}
BENCHMARK(BM_KnnExact)->ArgName("loop")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zok

BENCHMARK_MAIN();
