// Aggregate selects over 1,000,000 rows (ZOK_AGG_BENCH_ROWS to change), each
// with the fast paths on (arg 1) and off (arg 0, the general path), beside
// SQLite over the same rows and indexes in the same run.
//
//   BM_Engine<Case>/<fast> and BM_Sqlite<Case>, the cases:
//     CountAll       count(*)
//     CountEq        count(*) filter .city = c7                (1% of rows)
//     CountTsRange   count(*) filter .ts >= 900000             (10%)
//     SumTsRange     sum(total) filter .ts >= 900000
//     MaxMin         max(price), min(price)
//     CoveringSum    count(*), sum(total) filter .city = c7
//     GroupBy        category, count(*), sum(total) over 100 categories
//                    (fast: the streamed GROUP BY; off: the general one)
//     KeyOrderAsc    id, total order by id limit 10
//     KeyOrderDesc   the same descending
//   BM_VisibleCount / BM_BareCount: the visibility test's cost, the ts
//   range's visible entries counted in batches against the bare length of
//   range_from_keys over the same range.
//   BM_EnginePaged<Case>: a few fast paths again with the trees only on
//   their pages (run last: they drop the nodes from memory).
//
// The result cache is off, so every iteration computes its answer.
#include "bench_executor.h"
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <sqlite3.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/executor/bulk_insert.h"
#include "engine/executor/persistence.h"
#include "engine/executor/script.h"
#include "engine/select/entry_scan.h"
#include "types/key.h"

namespace zok {
namespace {

constexpr std::size_t kPoolFrames = 16384;

int bench_rows() {
  const char* env = std::getenv("ZOK_AGG_BENCH_ROWS");
  return env ? std::atoi(env) : 1'000'000;
}

// A permutation of 0 .. rows-1 spread over 0 .. 999,999 (rows dividing a
// million), so ts >= 900000 holds a tenth of the rows.
int64_t ts_of(int64_t i, int64_t rows) { return (i * 37) % rows * (1'000'000 / rows); }

struct Fixture {
  BenchDir dir;
  std::unique_ptr<Executor> ex;
  sqlite3* db = nullptr;
  int rows = bench_rows();

  Fixture() {
    ex = open_bench_executor(dir, kPoolFrames);
    expect_ok(run_script(*ex,
                         "create schema Sales =\n    id int64\n    category text\n    ts int64\n    total float64\n"
                         "    price float64\n    city text\nindex by id\n"
                         "create index on Sales by ts include total\n"
                         "create index on Sales by category include total\n"
                         "create index on Sales by price\n"
                         "create index on Sales by city include total"));
    // One bulk load, the secondary trees built once at its end.
    ex->tx_manager->sync_mode = 2;
    std::vector<Row> load;
    load.reserve(static_cast<std::size_t>(rows));
    for (int i = 0; i < rows; ++i) {
      Row row;
      row.emplace("id", Value::int64(i));
      row.emplace("category", Value::text(fmt::format("c{:02}", (i * 7) % 100)));
      row.emplace("ts", Value::int64(ts_of(i, rows)));
      row.emplace("total", Value::float64((i % 400) * 0.25));
      row.emplace("price", Value::float64(((i * 13) % 20001) * 0.5 - 5000));
      row.emplace("city", Value::text(fmt::format("c{}", i % 100)));
      load.push_back(std::move(row));
    }
    const StatementResult loaded = insert_rows(*ex, "Sales", std::move(load), true);
    if (!std::holds_alternative<StatementResult::Affected>(loaded.v)) {
      fmt::print(stderr, "{}\n", format_statement_result(loaded));
      std::abort();
    }
    ex->result_cache_enabled = false;

    if (sqlite3_open((dir.path + "/peer.db").c_str(), &db) != SQLITE_OK) std::abort();
    sqlite3_exec(db,
                 "pragma journal_mode=wal; pragma synchronous=normal;"
                 "create table sales(id integer primary key, category text, ts integer, total real, price real, city text);"
                 "begin;",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "insert into sales values(?,?,?,?,?,?)", -1, &st, nullptr);
    for (int i = 0; i < rows; ++i) {
      const std::string cat = fmt::format("c{:02}", (i * 7) % 100);
      const std::string city = fmt::format("c{}", i % 100);
      sqlite3_bind_int64(st, 1, i);
      sqlite3_bind_text(st, 2, cat.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(st, 3, ts_of(i, rows));
      sqlite3_bind_double(st, 4, (i % 400) * 0.25);
      sqlite3_bind_double(st, 5, ((i * 13) % 20001) * 0.5 - 5000);
      sqlite3_bind_text(st, 6, city.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db,
                 "commit;"
                 "create index s_ts on sales(ts, total); create index s_cat on sales(category, total);"
                 "create index s_price on sales(price); create index s_city on sales(city, total); analyze;",
                 nullptr, nullptr, nullptr);
  }
  ~Fixture() { sqlite3_close(db); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

std::size_t answer_rows(const std::vector<StatementResult>& results) {
  const auto* r = std::get_if<StatementResult::Rows>(&results.front().v);
  if (!r) {
    fmt::print(stderr, "{}\n", format_statement_result(results.front()));
    std::abort();
  }
  return r->rows.size();
}

void engine_case(benchmark::State& state, const char* text) {
  Fixture& f = fixture();
  f.ex->fast_paths_enabled = state.range(0) != 0;
  for (auto _ : state) benchmark::DoNotOptimize(answer_rows(run_script(*f.ex, text)));
  f.ex->fast_paths_enabled = true;
}

void sqlite_case(benchmark::State& state, const char* sql) {
  Fixture& f = fixture();
  for (auto _ : state) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(f.db, sql, -1, &st, nullptr) != SQLITE_OK) std::abort();
    std::size_t n = 0;
    while (sqlite3_step(st) == SQLITE_ROW) ++n;
    sqlite3_finalize(st);
    benchmark::DoNotOptimize(n);
  }
}

#define AGG_CASE(name, zeq, sql)                                                       \
  void BM_Engine##name(benchmark::State& s) { engine_case(s, zeq); }                  \
  BENCHMARK(BM_Engine##name)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);           \
  void BM_Sqlite##name(benchmark::State& s) { sqlite_case(s, sql); }                  \
  BENCHMARK(BM_Sqlite##name)->Unit(benchmark::kMillisecond);

AGG_CASE(CountAll, "select Sales = count *", "select count(*) from sales")
AGG_CASE(CountEq, "select Sales = count *\nfilter .city = c7", "select count(*) from sales where city = 'c7'")
AGG_CASE(CountTsRange, "select Sales = count *\nfilter .ts >= 900000", "select count(*) from sales where ts >= 900000")
AGG_CASE(SumTsRange, "select Sales = sum total\nfilter .ts >= 900000", "select sum(total) from sales where ts >= 900000")
AGG_CASE(MaxMin, "select Sales = max price, min price", "select max(price), min(price) from sales")
AGG_CASE(CoveringSum, "select Sales = count *, sum total\nfilter .city = c7",
         "select count(*), sum(total) from sales where city = 'c7'")
AGG_CASE(GroupBy, "select Sales = category, count *, sum total\nfilter .category >= c\ngroup by category",
         "select category, count(*), sum(total) from sales where category >= 'c' group by category")
AGG_CASE(KeyOrderAsc, "select Sales = id, total\norder by id\nlimit 10", "select id, total from sales order by id limit 10")
AGG_CASE(KeyOrderDesc, "select Sales = id, total\norder by -id\nlimit 10",
         "select id, total from sales order by id desc limit 10")

const IndexTree& ts_index() {
  Fixture& f = fixture();
  return f.ex->index_map.at("Sales").at("idx_sales_ts");
}

void BM_VisibleCount(benchmark::State& state) {
  Fixture& f = fixture();
  const IndexTree& index = ts_index();
  const Bytes lo = encode_key(Value::int64(900'000)), hi(256, '\xFF');
  for (auto _ : state) {
    uint64_t n = 0;
    for_each_visible_entry(*f.ex, index.tree, lo, hi, kNoTransaction, [&](BytesView, BytesView) {
      ++n;
      return true;
    });
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_VisibleCount)->Unit(benchmark::kMillisecond);

void BM_BareCount(benchmark::State& state) {
  const IndexTree& index = ts_index();
  const Bytes lo = encode_key(Value::int64(900'000)), hi(256, '\xFF');
  for (auto _ : state) benchmark::DoNotOptimize(range_from_keys(index.tree, lo, hi).size());
}
BENCHMARK(BM_BareCount)->Unit(benchmark::kMillisecond);

// Last, since they leave the trees only on their pages: the same selects
// read from index pages (persisted and clean, no node in memory).
void drop_nodes_once() {
  static bool dropped = false;
  if (dropped) return;
  Fixture& f = fixture();
  if (!flush_dirty_indexes(*f.ex)) std::abort();
  for (auto& [name, index] : f.ex->index_map.at("Sales")) index.tree.nodes.clear();
  dropped = true;
}

#define PAGED_CASE(name, zeq)                                                          \
  void BM_EnginePaged##name(benchmark::State& s) {                                     \
    drop_nodes_once();                                                                 \
    engine_case(s, zeq);                                                               \
  }                                                                                    \
  BENCHMARK(BM_EnginePaged##name)->Arg(1)->Unit(benchmark::kMillisecond);

PAGED_CASE(CountAll, "select Sales = count *")
PAGED_CASE(CountTsRange, "select Sales = count *\nfilter .ts >= 900000")
PAGED_CASE(SumTsRange, "select Sales = sum total\nfilter .ts >= 900000")
PAGED_CASE(MaxMin, "select Sales = max price, min price")
PAGED_CASE(KeyOrderDesc, "select Sales = id, total\norder by -id\nlimit 10")

}  // namespace
}  // namespace zok

BENCHMARK_MAIN();
