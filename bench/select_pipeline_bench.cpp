// Whole selects through run_script, with the select cache on and off, next
// to SQLite running the same SELECT text in the same process: prepared and
// stepped each time, and one prepared statement reset and stepped again.
//
//   BM_Engine<Query>/cache:<0|1>, BM_Sqlite<Query>/reused:<0|1>
//       Point: `filter .id = 777` over 100,000 rows (key index)
//       Range: `filter .id >= 50000` with `limit 100`
//       Count: `count *` with `filter .a = 7` (1,000 of 100,000)
//       Join:  10,000 orders with their 1,000 customers (never cached)
//   BM_CacheHitOrMiss/hit:<0|1>
//       a 1,000-row answer from the cache, against a miss that runs the
//       select and stores it (a fresh parameter value per run makes the key
//       new; the value does not change the answer)
//   BM_Knn/<road>
//       limit 10 over 20,000 vectors of dimension 128: the select through
//       the vector index (0), the same select over a schema without one,
//       ranked exactly (1), the bare search_vector_index call (2), and
//       hnswlib over the same vectors, M 16, ef 64 (3); 100 queries in turn,
//       cache off
//   BM_Hybrid: a Knn and a Match on a full-text indexed body, limit 10
#include "bench_dir.h"
#include "bench_executor.h"

#include <benchmark/benchmark.h>
#include <hnswlib/hnswlib.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/executor/script.h"
#include "engine/select/select_cache.h"
#include "index/vector_index.h"

namespace zok {
namespace {

constexpr std::size_t kPoolFrames = 16384;
constexpr int kRows = 100'000;
constexpr int kOrders = 10'000;
constexpr int kCustomers = 1'000;
constexpr int kVectors = 20'000;
constexpr int kDim = 128;
constexpr int kQueries = 100;
constexpr std::size_t kK = 10;
// The 100,000 inserts into T go in as 50 scripts of this many statements.
constexpr int kStatementsPerScript = 2'000;
// The number of words is written as a literal 8 where rows and match terms are built. A shorter
// list would be read past its end, and added words would go unused until those places change.
constexpr const char* kWords[] = {"alpha", "beta", "gamma", "delta", "omega", "sigma", "kappa", "lambda"};

// A result that isn't a row set gives SIZE_MAX, so a failed select can't pass for one that
// returned the expected number of rows, whatever that number is. The list must hold at least one
// result.
std::size_t row_count(const std::vector<StatementResult>& results) {
  const auto* rows = std::get_if<StatementResult::Rows>(&results.front().v);
  return rows ? rows->rows.size() : SIZE_MAX;
}

// Statements are concatenated as they are, so each has to end its own last line; expect_ok checks
// every chunk.
void run_in_chunks(Executor& ex, const std::vector<std::string>& statements) {
  for (std::size_t at = 0; at < statements.size(); at += kStatementsPerScript) {
    std::string text;
    for (std::size_t i = at; i < statements.size() && i < at + kStatementsPerScript; ++i) text += statements[i];
    expect_ok(run_script(ex, text));
  }
}

// Writes kDim floats as a bracketed list for an insert statement, so v must point at that many.
// The comma goes before every element but the first.
std::string vector_text(const float* v) {
  std::string out = "[";
  for (int i = 0; i < kDim; ++i) out += fmt::format("{}{:.7f}", i ? ", " : "", v[i]);
  return out + "]";
}

// The SQLite tables carry the same names as the engine schemas and hold the same rows, so each
// Query can pair two texts over equal data. The destructor body closes SQLite first, then ex is
// destroyed, then dir.
struct Fixture {
  BenchDir dir;
  std::unique_ptr<Executor> ex;
  sqlite3* db = nullptr;
  Fixture() {
    ex = open_bench_executor(dir, kPoolFrames);
    expect_ok(run_script(*ex, "create schema T =\n    id int64\n    a int64\n    b text\nindex by id"));
    expect_ok(run_script(*ex, "create schema Customers =\n    id int64\n    name text\nindex by id"));
    expect_ok(run_script(*ex, "create schema Orders =\n    id int64\n    customer_id int64\nindex by id"));
    std::vector<std::string> s;
    for (int i = 0; i < kRows; ++i) s.push_back(fmt::format("insert T =\n    id = {}\n    a = {}\n    b = row{}\n", i, i % 100, i));
    run_in_chunks(*ex, s);
    s.clear();
    // Customers and orders share one batch of 11,000 statements, which makes 6 scripts. All the
    // customers are in the first one, ahead of the orders that refer to them.
    for (int i = 0; i < kCustomers; ++i) s.push_back(fmt::format("insert Customers =\n    id = {}\n    name = c{}\n", i, i));
    for (int i = 0; i < kOrders; ++i) {
      s.push_back(fmt::format("insert Orders =\n    id = {}\n    customer_id = {}\n", i, i % kCustomers));
    }
    run_in_chunks(*ex, s);

    if (sqlite3_open((dir.path + "/peer.db").c_str(), &db) != SQLITE_OK) std::abort();
    sqlite3_exec(db, "pragma journal_mode=wal; pragma synchronous=normal;", nullptr, nullptr, nullptr);
    // The trailing begin keeps the whole load in one transaction until the commit after the last
    // insert. T has no index on a, so the Count query scans on this side as well.
    sqlite3_exec(db,
                 "create table T(id integer primary key, a integer, b text);"
                 "create table Customers(id integer primary key, name text);"
                 "create table Orders(id integer primary key, customer_id integer); begin;",
                 nullptr, nullptr, nullptr);
    for (int i = 0; i < kRows; ++i) {
      sqlite3_exec(db, fmt::format("insert into T values({}, {}, 'row{}')", i, i % 100, i).c_str(), nullptr, nullptr,
                   nullptr);
    }
    for (int i = 0; i < kCustomers; ++i) {
      sqlite3_exec(db, fmt::format("insert into Customers values({}, 'c{}')", i, i).c_str(), nullptr, nullptr, nullptr);
    }
    for (int i = 0; i < kOrders; ++i) {
      sqlite3_exec(db, fmt::format("insert into Orders values({}, {})", i, i % kCustomers).c_str(), nullptr, nullptr,
                   nullptr);
    }
    sqlite3_exec(db, "commit;", nullptr, nullptr, nullptr);
  }
  // sqlite_query finalises its statements before it returns, which leaves none open at this point.
  ~Fixture() { sqlite3_close(db); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The vector schemas in a database of their own, built only when a vector
// case runs.
struct VectorFixture {
  // The executor's files live here, so the directory is declared first and destroyed last.
  BenchDir dir;
  std::unique_ptr<Executor> ex;
  std::vector<float> data;     // kVectors × kDim
  std::vector<float> queries;  // kQueries × kDim
  // hnswlib's index keeps a pointer to data inside the space, so the space has to outlive it.
  // Declaring it before hnsw gives that order on destruction.
  std::unique_ptr<hnswlib::InnerProductSpace> space;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> hnsw;

  VectorFixture() {
    ex = open_bench_executor(dir, kPoolFrames);
    std::mt19937 rng(128);
    std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
    data.resize(static_cast<std::size_t>(kVectors) * kDim);
    for (float& x : data) x = uni(rng);
    queries.resize(static_cast<std::size_t>(kQueries) * kDim);
    for (float& x : queries) x = uni(rng);
    expect_ok(run_script(*ex, "create schema V =\n    id int64\n    body text\n    emb vector\nindex by id"));
    // The index is declared with the dimension of the vectors inserted below. VExact gets no such
    // index, which makes the same select rank all its rows.
    expect_ok(run_script(*ex, fmt::format("create index V by emb vector {}", kDim)));
    expect_ok(run_script(*ex, "create fts index V by body"));
    expect_ok(run_script(*ex, "create schema VExact =\n    id int64\n    emb vector\nindex by id"));
    std::vector<std::string> s;
    for (int i = 0; i < kVectors; ++i) {
      const std::string emb = vector_text(&data[static_cast<std::size_t>(i) * kDim]);
      // The words follow the base-8 digits of i, lowest first. Row 100 has the digits 4, 4 and 1
      // and gets `omega omega beta`. The pattern repeats every 512 rows, so each word occurs in
      // thousands of bodies and a match on one has far more than 10 candidates.
      const std::string body = fmt::format("{} {} {}", kWords[i % 8], kWords[(i / 8) % 8], kWords[(i / 64) % 8]);
      s.push_back(fmt::format("insert V =\n    id = {}\n    body = {}\n    emb = {}\n", i, body, emb));
      // Both schemas get the same id and the same vector text, so the indexed and the exact select
      // rank equal data.
      s.push_back(fmt::format("insert VExact =\n    id = {}\n    emb = {}\n", i, emb));
    }
    run_in_chunks(*ex, s);

    // hnswlib's cosine: inner product over normalised copies.
    space = std::make_unique<hnswlib::InnerProductSpace>(kDim);
    // The arguments after the space are the capacity, M and the construction ef. The capacity is
    // exactly the number of points added below; one more would make addPoint throw.
    hnsw = std::make_unique<hnswlib::HierarchicalNSW<float>>(space.get(), kVectors, 16, 128);
    std::vector<float> unit(kDim);
    for (int i = 0; i < kVectors; ++i) {
      normalise(&data[static_cast<std::size_t>(i) * kDim], unit.data());
      // addPoint copies the vector, so the one buffer can be overwritten for the next. The label
      // is the row's id.
      hnsw->addPoint(unit.data(), static_cast<std::size_t>(i));
    }
    // The search ef is set once for all queries and has to stay at or above kK to be of use, since
    // hnswlib searches with the larger of the two.
    hnsw->setEf(64);
  }

  // Scales a vector to length 1: (3, 4, 0, ...) has the sum 25, so the factor is 0.2 and the
  // result (0.6, 0.8, 0, ...). The sum is kept in double to limit rounding over 128 terms. A zero
  // vector stays zero instead of dividing by zero.
  static void normalise(const float* in, float* out) {
    double sum = 0;
    for (int d = 0; d < kDim; ++d) sum += static_cast<double>(in[d]) * in[d];
    const float inv = sum > 0 ? static_cast<float>(1.0 / std::sqrt(sum)) : 0.0f;
    for (int d = 0; d < kDim; ++d) out[d] = in[d] * inv;
  }
  Value query(int i) const {
    const float* q = &queries[static_cast<std::size_t>(i % kQueries) * kDim];
    return Value::vector(std::vector<float>(q, q + kDim));
  }
};

VectorFixture& vector_fixture() {
  static VectorFixture f;
  return f;
}

// One query in both languages with the number of rows each must return. The two texts have to ask
// for the same thing, as both runners check against the same figure.
struct Query {
  const char* zeq;
  const char* sql;
  std::size_t rows;
};
const Query kPoint{"select T = id, a, b\nfilter .id = 777", "select id, a, b from T where id = 777", 1};
// Ids 50000 to 99999 match, so the limit is what ends the answer at 100 rows. No order is given,
// and only the number of rows is checked.
const Query kRange{"select T = id, b\nfilter .id >= 50000\nlimit 100", "select id, b from T where id >= 50000 limit 100",
                   100};
// The answer is a single row that holds the count, so the expected number is 1 and not the 1,000
// rows counted.
const Query kCount{"select T = count *\nfilter .a = 7", "select count(*) from T where a = 7", 1};
// Has no filter, so it shows the cost of fetching the first 100 rows alone.
const Query kFirst{"select T = id, b\nlimit 100", "select id, b from T limit 100", 100};
const Query kJoin{"select Orders = id, name\njoin Customers on .customer_id = Customers.id",
                  "select Orders.id, Customers.name from Orders join Customers on Orders.customer_id = Customers.id",
                  kOrders};

// Sets the cache switch from the argument before the timed loop. The text is the same on every
// iteration, so with the cache on, repeats may be answered from it.
void engine_query(benchmark::State& state, const Query& q) {
  Fixture& f = fixture();
  set_result_cache_enabled(*f.ex, state.range(0) != 0);
  for (auto _ : state) {
    auto r = run_script(*f.ex, q.zeq);
    if (row_count(r) != q.rows) {
      // Reports the first result as the reason. SkipWithError doesn't leave the loop by itself, so
      // the break has to follow.
      state.SkipWithError(format_statement_result(r.front()).c_str());
      break;
    }
  }
  // The executor is shared between cases. BM_CacheHitOrMiss doesn't set the switch itself and
  // depends on finding the cache on.
  set_result_cache_enabled(*f.ex, true);
}

void sqlite_query(benchmark::State& state, const Query& q) {
  Fixture& f = fixture();
  const bool reused = state.range(0) != 0;
  sqlite3_stmt* kept = nullptr;
  // Prepared outside the timed loop, so the reused case times only stepping and reset. Otherwise
  // kept stays null.
  if (reused && sqlite3_prepare_v2(f.db, q.sql, -1, &kept, nullptr) != SQLITE_OK) std::abort();
  for (auto _ : state) {
    // Starts as the kept statement; in the other case the prepare below replaces it with a new one
    // for this iteration.
    sqlite3_stmt* st = kept;
    if (!reused && sqlite3_prepare_v2(f.db, q.sql, -1, &st, nullptr) != SQLITE_OK) std::abort();
    std::size_t n = 0;
    while (sqlite3_step(st) == SQLITE_ROW) ++n;
    if (n != q.rows) std::abort();
    // A kept statement must be reset before it can be stepped from its first row again. One
    // prepared in this iteration is finalised here, or each pass would leak a statement.
    if (reused) {
      sqlite3_reset(st);
    } else {
      sqlite3_finalize(st);
    }
  }
  // Finalising a null statement does nothing in SQLite, so this line serves both cases.
  sqlite3_finalize(kept);
}

// The benchmark macro registers plain functions by name, so each query needs a pair of wrappers
// that bind it to the two runners.
void BM_EnginePoint(benchmark::State& s) { engine_query(s, kPoint); }
void BM_SqlitePoint(benchmark::State& s) { sqlite_query(s, kPoint); }
void BM_EngineRange(benchmark::State& s) { engine_query(s, kRange); }
void BM_SqliteRange(benchmark::State& s) { sqlite_query(s, kRange); }
void BM_EngineCount(benchmark::State& s) { engine_query(s, kCount); }
void BM_SqliteCount(benchmark::State& s) { sqlite_query(s, kCount); }
void BM_EngineFirst(benchmark::State& s) { engine_query(s, kFirst); }
void BM_SqliteFirst(benchmark::State& s) { sqlite_query(s, kFirst); }
void BM_EngineJoin(benchmark::State& s) { engine_query(s, kJoin); }
void BM_SqliteJoin(benchmark::State& s) { sqlite_query(s, kJoin); }
BENCHMARK(BM_EnginePoint)->ArgName("cache")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SqlitePoint)->ArgName("reused")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EngineRange)->ArgName("cache")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SqliteRange)->ArgName("reused")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EngineCount)->ArgName("cache")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SqliteCount)->ArgName("reused")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
// Registered only with the cache off, unlike the other engine queries.
BENCHMARK(BM_EngineFirst)->ArgName("cache")->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SqliteFirst)->ArgName("reused")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EngineJoin)->ArgName("cache")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteJoin)->ArgName("reused")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_CacheHitOrMiss(benchmark::State& state) {
  Fixture& f = fixture();
  const bool hit = state.range(0) != 0;
  // Column a runs from 0 to 99, so any negative n leaves `.a != $n` true for all rows. The filter
  // then keeps ids 0 to 999 and the answer has 1,000 rows, whichever value is passed.
  int64_t fresh = -1;
  for (auto _ : state) {
    NameMap<Value> params;
    // The hit case sends -1 each time, so its parameters never change. The other case counts down
    // from -1, so each pass of the loop sends a value this loop hasn't used.
    params.emplace("n", Value::int64(hit ? -1 : fresh--));
    auto r = run_script_with_params(*f.ex, "select T = id, b\nfilter .id < 1000 and .a != $n", std::move(params));
    if (row_count(r) != 1000) std::abort();
  }
}
BENCHMARK(BM_CacheHitOrMiss)->ArgName("hit")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_Knn(benchmark::State& state) {
  VectorFixture& f = vector_fixture();
  set_result_cache_enabled(*f.ex, false);
  const int road = static_cast<int>(state.range(0));
  // Looked up ahead of the loop, so road 2 times the search and not the two map lookups.
  const VectorIndex& index = f.ex->vector_indexes.at("V").at("emb");
  std::vector<float> unit(kDim);
  int i = 0;
  for (auto _ : state) {
    if (road <= 1) {
      NameMap<Value> params;
      // The call consumes the map, so it is filled again on each pass, and roads 0 and 1 include
      // the cost of building the query value.
      params.emplace("q", f.query(i));
      // The two texts differ only in the schema, so the gap between roads 0 and 1 comes from the
      // vector index.
      auto r = run_script_with_params(*f.ex, road == 0 ? "select V = id\nfilter .emb knn $q\nlimit 10"
                                                       : "select VExact = id\nfilter .emb knn $q\nlimit 10",
                                      std::move(params));
      if (row_count(r) != kK) std::abort();
    } else if (road == 2) {
      const float* q = &f.queries[static_cast<std::size_t>(i % kQueries) * kDim];
      // Works on the query in place, with no script to parse and no records to fetch; set against
      // road 0 it shows what the select adds around the search.
      auto hits = search_vector_index(index, std::span<const float>(q, kDim), kK);
      benchmark::DoNotOptimize(hits);
    } else {
      // The stored points have length 1, so the query must be scaled too for the inner product to
      // rank by cosine. This is done inside the loop and counts towards road 3.
      VectorFixture::normalise(&f.queries[static_cast<std::size_t>(i % kQueries) * kDim], unit.data());
      auto heap = f.hnsw->searchKnn(unit.data(), kK);
      benchmark::DoNotOptimize(heap);
    }
    ++i;
  }
  // Turns the cache back on for later cases that use this executor.
  set_result_cache_enabled(*f.ex, true);
}
BENCHMARK(BM_Knn)->ArgName("road")->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMicrosecond);

void BM_Hybrid(benchmark::State& state) {
  VectorFixture& f = vector_fixture();
  set_result_cache_enabled(*f.ex, false);
  int i = 0;
  for (auto _ : state) {
    NameMap<Value> params;
    // The vector changes with a period of 100 and the word with one of 8, so the same pair comes
    // back after 200 iterations.
    params.emplace("q", f.query(i));
    params.emplace("t", Value::text(kWords[i % 8]));
    auto r = run_script_with_params(*f.ex, "select V = id\nfilter .emb knn $q and match .body against $t\nlimit 10",
                                    std::move(params));
    // The check needs exactly 10 rows; with 20,000 rows and every word common, neither half of the
    // filter is short of candidates.
    if (row_count(r) != kK) std::abort();
    ++i;
  }
  set_result_cache_enabled(*f.ex, true);
}
BENCHMARK(BM_Hybrid)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zok

BENCHMARK_MAIN();
