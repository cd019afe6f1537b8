// Point selects by key on 1, 2, 4 and 8 connections, each on its own
// thread: on the read-only road (shared lock, readers at once) and, for
// comparison, the same script inside a transaction (the exclusive road,
// one at a time). 100,000 rows with a key and a unique index (more pages
// than the buffer pool holds), and 5,000 rows (every page cached).
#include "bench_dir.h"
#include "engine/database/database.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <random>

namespace zok {
namespace {

struct Fixture {
  BenchDir dir;
  std::shared_ptr<DatabaseShared> db;
  int rows;
  explicit Fixture(int n) : rows(n) {
    auto opened = open_database(dir.path + "/bench.zok", std::nullopt);
    if (!opened) std::abort();
    db = std::move(*opened);
    run_on_default_session(*db, "create schema Users =\n    id int64\n    name text\nindex by id\n"
                                "create unique index Users by name");
    run_on_default_session(*db, "begin");
    for (int id = 1; id <= rows; ++id) {
      run_on_default_session(*db, fmt::format("insert Users =\n    id = {}\n    name = user{}", id, id));
    }
    run_on_default_session(*db, "commit");
  }
};

Fixture& fixture(int rows) {
  if (rows > 5000) {
    static Fixture large(rows);
    return large;
  }
  static Fixture small(rows);
  return small;
}

void point_selects(benchmark::State& state, bool in_transaction) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  Connection conn(f.db, take_session_id(*f.db));
  if (in_transaction) run_on_connection(conn, "begin");
  std::mt19937 rng(static_cast<unsigned>(state.thread_index() + 1));
  std::uniform_int_distribution<int> pick(1, f.rows);
  for (auto _ : state) {
    auto results = run_on_connection(conn, fmt::format("select Users = id, name\nfilter .id = {}", pick(rng)));
    benchmark::DoNotOptimize(results);
  }
  if (in_transaction) run_on_connection(conn, "abort");
  state.SetItemsProcessed(state.iterations());
}

void BM_PointSelectSharedRoad(benchmark::State& state) { point_selects(state, false); }
void BM_PointSelectExclusiveRoad(benchmark::State& state) { point_selects(state, true); }

BENCHMARK(BM_PointSelectSharedRoad)->Arg(5000)->Arg(100000)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_PointSelectExclusiveRoad)->Arg(5000)->Arg(100000)->ThreadRange(1, 8)->UseRealTime();

}  // namespace
}  // namespace zok

BENCHMARK_MAIN();
