// Session transactions over a real database file, schema S with three
// indexes (the key index on id, one on name, one on u).
//
//   BM_SessionCommit/<sync>/<n>  begin, n INSERT statements, commit through
//                               run_script (items are rows)
//   BM_TmCommit/<sync>/<n>       the same records through the
//                               TransactionManager alone: begin_transaction,
//                               insert_record, commit_transaction (no index:
//                               the difference is the index upkeep and its
//                               persistence)
//   BM_SqliteCommit/<full>/<n>   SQLite, BEGIN, n inserts through a prepared
//                               statement, COMMIT; WAL journal, synchronous
//                               FULL (1, as sync mode 0) or OFF (0, as sync
//                               mode 2), indexes on name and u
//   BM_SessionAbort              abort of a session transaction holding
//                               10,000 inserts (only the abort is timed;
//                               items are rows)
//   BM_TmAbort                   abort_transaction of 10,000 records alone
//   BM_OwnCommitBesideOpen/<changes>  an own INSERT that persists (the
//                               counter is put at the threshold first) while
//                               another session holds an open transaction
//                               with <changes> index changes on S (a third
//                               as many rows); items are commits
//   BM_EmptyBeginCommit/<indexes>  begin and commit with nothing between,
//                               with <indexes> trees in the database (schemas
//                               of two indexes each); items are transactions
//   BM_SmallCommit/<indexes>     the same with one insert between
//   BM_CreateSchemaOnLargeCatalog/<schemas>, BM_CreateIndexOnLargeCatalog/
//                               <schemas>  an own definition beside <schemas>
//                               schemas of one key index and one row each
//
// Each commit case writes into a fresh database, so the table grows alike.
#include "bench_executor.h"
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <sqlite3.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/catalog/catalog_pages.h"
#include "engine/executor/script.h"
#include "engine/executor/transactions.h"
#include "engine/state/executor.h"
#include "tx/open.h"
#include "types/value.h"
#include "wal/reader.h"

namespace zok {
namespace {

constexpr std::size_t kPoolFrames = 4096;

std::unique_ptr<Executor> open_executor(const BenchDir& dir) { return open_bench_executor(dir, kPoolFrames); }

int64_t scrambled(int64_t i) { return (i * 2654435761LL) % 1'000'003; }

std::string name_of(int64_t i) { return fmt::format("name{}", scrambled(i) % 100'000); }

Row row_number(int64_t i) {
  Row row;
  row.emplace("id", Value::int64(i));
  row.emplace("name", Value::text(name_of(i)));
  row.emplace("u", Value::int64(i));
  return row;
}

constexpr std::string_view kSchema =
    "create schema S =\n    id int64\n    name text\n    u int64\nindex by id\n"
    "create index on S by name\n"
    "create index on S by u";
constexpr std::string_view kInsert = "insert S =\n    id = $id\n    name = $name\n    u = $u";

std::unique_ptr<Executor> open_with_schema(const BenchDir& dir, uint8_t sync) {
  auto ex = open_executor(dir);
  expect_ok(run_script(*ex, kSchema));
  ex->tx_manager->sync_mode = sync;
  return ex;
}

void insert_row(Executor& ex, int64_t i) {
  NameMap<Value> params;
  params.insert_or_assign("id", Value::int64(i));
  params.insert_or_assign("name", Value::text(name_of(i)));
  params.insert_or_assign("u", Value::int64(i));
  auto results = run_script_with_params(ex, kInsert, std::move(params));
  if (results.size() != 1 || !std::holds_alternative<StatementResult::Affected>(results[0].v)) {
    expect_ok(results);
    std::abort();
  }
}

void run_ok(Executor& ex, std::string_view script) { expect_ok(run_script(ex, script)); }

int64_t iterations_for(int64_t n) { return n >= 10'000 ? 3 : n >= 100 ? 30 : 300; }

// --- Commits ---------------------------------------------------------------

void BM_SessionCommit(benchmark::State& state) {
  const auto sync = static_cast<uint8_t>(state.range(0));
  const int64_t n = state.range(1);
  BenchDir dir;
  auto ex = open_with_schema(dir, sync);
  int64_t i = 0;
  for (auto _ : state) {
    run_ok(*ex, "begin");
    for (int64_t k = 0; k < n; ++k) insert_row(*ex, i++);
    run_ok(*ex, "commit");
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// Records per data page as their size allows (header 16 and slot 4 bytes).
struct HeapFiller {
  TransactionManager& tm;
  uint32_t page = 0;
  void insert(uint64_t tx, BytesView record) {
    if (page != 0 && tm.insert_record(tx, page, record)) return;
    auto fresh = tm.new_data_page();
    if (!fresh) std::abort();
    page = *fresh;
    if (!tm.insert_record(tx, page, record)) std::abort();
  }
};

void BM_TmCommit(benchmark::State& state) {
  const int64_t n = state.range(1);
  BenchDir dir;
  auto ex = open_executor(dir);
  TransactionManager& tm = *ex->tx_manager;
  tm.sync_mode = static_cast<uint8_t>(state.range(0));
  HeapFiller heap{tm};
  int64_t i = 0;
  for (auto _ : state) {
    auto tx = tm.begin_transaction();
    if (!tx) std::abort();
    for (int64_t k = 0; k < n; ++k) heap.insert(*tx, encode_row(row_number(i++)));
    if (!tm.commit_transaction(*tx)) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void sqlite_exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    fmt::print(stderr, "sqlite: {}\n", err ? err : "?");
    std::abort();
  }
}

void BM_SqliteCommit(benchmark::State& state) {
  const int64_t n = state.range(1);
  BenchDir dir;
  sqlite3* db = nullptr;
  if (sqlite3_open((dir.path + "/s.db").c_str(), &db) != SQLITE_OK) std::abort();
  sqlite_exec(db, "PRAGMA journal_mode=WAL");
  sqlite_exec(db, state.range(0) ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF");
  sqlite_exec(db, "CREATE TABLE s (id INTEGER PRIMARY KEY, name TEXT, u INTEGER)");
  sqlite_exec(db, "CREATE INDEX s_name ON s (name)");
  sqlite_exec(db, "CREATE INDEX s_u ON s (u)");
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO s (id, name, u) VALUES (?, ?, ?)", -1, &stmt, nullptr) != SQLITE_OK) {
    std::abort();
  }
  int64_t i = 0;
  for (auto _ : state) {
    sqlite_exec(db, "BEGIN");
    for (int64_t k = 0; k < n; ++k, ++i) {
      const std::string name = name_of(i);
      sqlite3_bind_int64(stmt, 1, i);
      sqlite3_bind_text(stmt, 2, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(stmt, 3, i);
      if (sqlite3_step(stmt) != SQLITE_DONE) std::abort();
      sqlite3_reset(stmt);
    }
    sqlite_exec(db, "COMMIT");
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * n);
}

// One registration per size, each with its own fixed iteration count.
#define ZOK_COMMIT_CASE(bm, mode_name, mode, n) \
  BENCHMARK(bm)->ArgNames({mode_name, "n"})->Args({mode, n})->Iterations(iterations_for(n))->Unit(benchmark::kMillisecond)
#define ZOK_COMMIT_CASES(bm, mode_name, a, b)                                                           \
  ZOK_COMMIT_CASE(bm, mode_name, a, 1);                                                                 \
  ZOK_COMMIT_CASE(bm, mode_name, a, 100);                                                               \
  ZOK_COMMIT_CASE(bm, mode_name, a, 10'000);                                                            \
  ZOK_COMMIT_CASE(bm, mode_name, b, 1);                                                                 \
  ZOK_COMMIT_CASE(bm, mode_name, b, 100);                                                               \
  ZOK_COMMIT_CASE(bm, mode_name, b, 10'000)

ZOK_COMMIT_CASES(BM_SessionCommit, "sync", 0, 2);
ZOK_COMMIT_CASES(BM_TmCommit, "sync", 0, 2);
ZOK_COMMIT_CASES(BM_SqliteCommit, "full", 1, 0);

// --- Aborts ----------------------------------------------------------------

constexpr int64_t kAbortRows = 10'000;

void BM_SessionAbort(benchmark::State& state) {
  BenchDir dir;
  auto ex = open_with_schema(dir, 2);
  int64_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    run_ok(*ex, "begin");
    for (int64_t k = 0; k < kAbortRows; ++k) insert_row(*ex, i++);
    state.ResumeTiming();
    run_ok(*ex, "abort");
  }
  state.SetItemsProcessed(state.iterations() * kAbortRows);
}
BENCHMARK(BM_SessionAbort)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_TmAbort(benchmark::State& state) {
  BenchDir dir;
  auto ex = open_executor(dir);
  TransactionManager& tm = *ex->tx_manager;
  tm.sync_mode = 2;
  HeapFiller heap{tm};
  int64_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto tx = tm.begin_transaction();
    if (!tx) std::abort();
    for (int64_t k = 0; k < kAbortRows; ++k) heap.insert(*tx, encode_row(row_number(i++)));
    state.ResumeTiming();
    if (!tm.abort_transaction(*tx)) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kAbortRows);
}
BENCHMARK(BM_TmAbort)->Iterations(3)->Unit(benchmark::kMillisecond);

// --- The committed view ----------------------------------------------------

void BM_OwnCommitBesideOpen(benchmark::State& state) {
  const int64_t changes = state.range(0);
  BenchDir dir;
  auto ex = open_with_schema(dir, 1);
  // The other session: its transaction stays open for the whole case.
  SessionState other;
  swap_session(*ex, other);
  run_ok(*ex, "begin");
  int64_t i = 0;
  for (; i < changes / 3; ++i) insert_row(*ex, i);
  swap_session(*ex, other);
  const uint32_t threshold = index_persist_threshold(*ex);
  for (auto _ : state) {
    ex->commits_since_index_persist = threshold - 1;
    insert_row(*ex, 1'000'000 + i++);
  }
  state.SetItemsProcessed(state.iterations());
  swap_session(*ex, other);
  run_ok(*ex, "abort");
  swap_session(*ex, other);
}
BENCHMARK(BM_OwnCommitBesideOpen)
    ->ArgName("changes")->Arg(0)->Arg(1'000)->Arg(10'000)
    ->Iterations(300)->Unit(benchmark::kMicrosecond);

// --- Empty transactions ----------------------------------------------------

void BM_EmptyBeginCommit(benchmark::State& state) {
  const int64_t indexes = state.range(0);
  BenchDir dir;
  auto ex = open_executor(dir);
  ex->tx_manager->sync_mode = 2;
  // One transaction makes the catalog: one persistence, not one per schema.
  std::string setup = "begin\n";
  for (int64_t s = 0; s < indexes / 2; ++s) {
    setup += fmt::format("create schema T{0} =\n    id int64\n    name text\nindex by id\n"
                         "create index on T{0} by name\n",
                         s);
  }
  run_ok(*ex, setup + "commit");
  for (auto _ : state) run_ok(*ex, "begin\ncommit");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EmptyBeginCommit)->ArgName("indexes")->Arg(10)->Arg(1'000)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// begin, one insert into T0, commit: a small COMMIT beside <indexes> trees.
void BM_SmallCommit(benchmark::State& state) {
  const int64_t indexes = state.range(0);
  BenchDir dir;
  auto ex = open_executor(dir);
  ex->tx_manager->sync_mode = 2;
  std::string setup = "begin\n";
  for (int64_t s = 0; s < indexes / 2; ++s) {
    setup += fmt::format("create schema T{0} =\n    id int64\n    name text\nindex by id\n"
                         "create index on T{0} by name\n",
                         s);
  }
  run_ok(*ex, setup + "commit");
  int64_t i = 0;
  for (auto _ : state) {
    run_ok(*ex, fmt::format("begin\ninsert T0 =\n    id = {0}\n    name = n{0}\ncommit", i++));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SmallCommit)->ArgName("indexes")->Arg(10)->Arg(1'000)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// Definitions beside <schemas> committed schemas (one key index each):
//   BM_CreateSchemaOnLargeCatalog  an own CREATE SCHEMA per iteration
//   BM_CreateIndexOnLargeCatalog   an own CREATE INDEX on the next schema
std::unique_ptr<Executor> open_with_schemas(const BenchDir& dir, int64_t schemas) {
  auto ex = open_executor(dir);
  ex->tx_manager->sync_mode = 2;
  std::string setup = "begin\n";
  for (int64_t s = 0; s < schemas; ++s) {
    setup += fmt::format("create schema T{0} =\n    id int64\n    name text\nindex by id\n", s);
  }
  run_ok(*ex, setup + "commit");
  for (int64_t s = 0; s < schemas; ++s) run_ok(*ex, fmt::format("insert T{0} =\n    id = 1\n    name = a", s));
  return ex;
}

void BM_CreateSchemaOnLargeCatalog(benchmark::State& state) {
  BenchDir dir;
  auto ex = open_with_schemas(dir, state.range(0));
  int64_t i = 0;
  for (auto _ : state) {
    run_ok(*ex, fmt::format("create schema U{0} =\n    id int64\n    name text\nindex by id", i++));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CreateSchemaOnLargeCatalog)->ArgName("schemas")->Arg(10)->Arg(1'000)->Iterations(200)->Unit(benchmark::kMicrosecond);

void BM_CreateIndexOnLargeCatalog(benchmark::State& state) {
  BenchDir dir;
  auto ex = open_with_schemas(dir, state.range(0));
  int64_t i = 0;
  for (auto _ : state) run_ok(*ex, fmt::format("create index on T{} by name", i++));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CreateIndexOnLargeCatalog)->ArgName("schemas")->Arg(1'000)->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zok

BENCHMARK_MAIN();
