// The insert path and the access path over a real database file.
//
//   BM_InsertScript/<sync>/<kind>   INSERT statements through
//                               run_script_with_params: one cached parse, the
//                               values bound. kind 0: a key index and one
//                               secondary index; 1: the same and a unique
//                               index; 2: the same and a unique field without
//                               an index (its check reads every row, so its
//                               cost grows with the table)
//   BM_AutocommitInsert/<sync>  autocommit_insert of the same encoded records
//                               (the floor of the fast road: no parse, no
//                               index)
//   BM_SqliteInsert/<full>/<unique>  SQLite, the same rows through a prepared
//                               statement in autocommit, WAL journal,
//                               synchronous OFF (0) or FULL (1), an index on
//                               name, and with unique = 1 a unique index too
//   BM_InsertBatch/<rows>       insert_batch of 16,384 rows into a new schema
//   BM_BulkInsert/<rows>        bulk_insert of the same encoded records
//   BM_SeqScan                  exec_access_path SeqScan over 100,000 rows
//                               (items are rows)
//   BM_BareHeapWalk             scan_page_visible over the same heap
//   BM_EqLookup                 exec_access_path Eq on the key index, items
//                               are lookups
//
// Items are rows (or statements). Each insert case writes into a fresh
// database for a fixed number of iterations, so the table grows alike.
#include "bench_executor.h"
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/access/scan.h"
#include "engine/catalog/catalog_pages.h"
#include "engine/executor/insert.h"
#include "engine/executor/script.h"
#include "engine/state/executor.h"
#include "tx/open.h"
#include "types/key.h"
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

// --- Inserts ---------------------------------------------------------------

constexpr std::string_view kInsert = "insert S =\n    id = $id\n    name = $name\n    u = $u";

void BM_InsertScript(benchmark::State& state) {
  const auto sync = static_cast<uint8_t>(state.range(0));
  const int64_t kind = state.range(1);
  BenchDir dir;
  auto ex = open_executor(dir);
  const char* u_decl = kind == 2 ? "    u int64 unique\n" : "    u int64\n";
  expect_ok(run_script(*ex, fmt::format("create schema S =\n    id int64\n    name text\n{}index by id\n"
                                        "create index on S by name",
                                        u_decl)));
  if (kind == 1) expect_ok(run_script(*ex, "create unique index on S by u"));
  ex->tx_manager->sync_mode = sync;
  int64_t i = 0;
  for (auto _ : state) {
    NameMap<Value> params;
    params.insert_or_assign("id", Value::int64(i));
    params.insert_or_assign("name", Value::text(name_of(i)));
    params.insert_or_assign("u", Value::int64(i));
    auto results = run_script_with_params(*ex, kInsert, std::move(params));
    if (results.size() != 1 || !std::holds_alternative<StatementResult::Affected>(results[0].v)) {
      expect_ok(results);
      std::abort();
    }
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertScript)
    ->ArgNames({"sync", "kind"})
    ->Args({2, 0})->Args({2, 1})->Args({0, 0})->Args({0, 1})
    ->Iterations(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InsertScript)->ArgNames({"sync", "kind"})->Args({2, 2})->Iterations(5000)->Unit(benchmark::kMicrosecond);

void BM_AutocommitInsert(benchmark::State& state) {
  BenchDir dir;
  auto ex = open_executor(dir);
  TransactionManager& tm = *ex->tx_manager;
  tm.sync_mode = static_cast<uint8_t>(state.range(0));
  auto page = tm.new_data_page();
  if (!page) std::abort();
  int64_t i = 0;
  for (auto _ : state) {
    const Bytes record = encode_row(row_number(i++));
    auto slot = tm.autocommit_insert(*page, record);
    if (!slot) {
      auto fresh = tm.new_data_page();
      if (!fresh || !tm.link_heap_page(*page, *fresh, HeapLinkRoad::OwnTransaction)) std::abort();
      page = fresh;
      if (!tm.autocommit_insert(*page, record)) std::abort();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AutocommitInsert)->ArgName("sync")->Arg(2)->Arg(0)->Iterations(20000)->Unit(benchmark::kMicrosecond);

void sqlite_exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    fmt::print(stderr, "sqlite: {}\n", err ? err : "?");
    std::abort();
  }
}

void BM_SqliteInsert(benchmark::State& state) {
  BenchDir dir;
  sqlite3* db = nullptr;
  if (sqlite3_open((dir.path + "/s.db").c_str(), &db) != SQLITE_OK) std::abort();
  sqlite_exec(db, "PRAGMA journal_mode=WAL");
  sqlite_exec(db, state.range(0) ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF");
  sqlite_exec(db, "CREATE TABLE s (id INTEGER PRIMARY KEY, name TEXT, u INTEGER)");
  sqlite_exec(db, "CREATE INDEX s_name ON s (name)");
  if (state.range(1)) sqlite_exec(db, "CREATE UNIQUE INDEX s_u ON s (u)");
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO s (id, name, u) VALUES (?, ?, ?)", -1, &stmt, nullptr) != SQLITE_OK) {
    std::abort();
  }
  int64_t i = 0;
  for (auto _ : state) {
    const std::string name = name_of(i);
    sqlite3_bind_int64(stmt, 1, i);
    sqlite3_bind_text(stmt, 2, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt, 3, i);
    if (sqlite3_step(stmt) != SQLITE_DONE) std::abort();
    sqlite3_reset(stmt);
    ++i;
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SqliteInsert)
    ->ArgNames({"full", "unique"})
    ->Args({0, 0})->Args({0, 1})->Args({1, 0})->Args({1, 1})
    ->Iterations(20000)->Unit(benchmark::kMicrosecond);

// --- Batches ---------------------------------------------------------------

constexpr int kBatchRows = 16384;

void BM_InsertBatch(benchmark::State& state) {
  BenchDir dir;
  auto ex = open_executor(dir);
  ex->tx_manager->sync_mode = 2;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Row> rows;
    rows.reserve(kBatchRows);
    for (int64_t i = 0; i < kBatchRows; ++i) rows.push_back(row_number(i));
    const std::string schema = fmt::format("B{}", n++);
    state.ResumeTiming();
    const StatementResult r = insert_batch(*ex, schema, std::move(rows));
    if (!std::holds_alternative<StatementResult::Affected>(r.v)) {
      fmt::print(stderr, "{}\n", format_statement_result(r));
      std::abort();
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatchRows);
}
BENCHMARK(BM_InsertBatch)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_BulkInsert(benchmark::State& state) {
  BenchDir dir;
  auto ex = open_executor(dir);
  TransactionManager& tm = *ex->tx_manager;
  tm.sync_mode = 2;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::pair<uint32_t, Bytes>> records;
    records.reserve(kBatchRows);
    // Records per page as their size allows (header 16 and slot 4 bytes each).
    constexpr std::size_t kPageRoom = 4000;
    std::size_t used = kPageRoom;
    uint32_t page = 0;
    for (int64_t i = 0; i < kBatchRows; ++i) {
      Bytes record = encode_row(row_number(i));
      if (used + record.size() + 20 > kPageRoom) {
        auto fresh = tm.new_data_page();
        if (!fresh) std::abort();
        page = *fresh;
        used = 0;
      }
      used += record.size() + 20;
      records.emplace_back(page, std::move(record));
    }
    state.ResumeTiming();
    auto tx = tm.begin_transaction();
    if (!tx || !tm.bulk_insert(*tx, records) || !tm.commit_transaction(*tx)) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kBatchRows);
}
BENCHMARK(BM_BulkInsert)->Iterations(5)->Unit(benchmark::kMillisecond);

// --- Scans -----------------------------------------------------------------

constexpr int kScanRows = 100'000;

// One database of 100,000 rows in schema S (key index on id), shared by the
// scan cases.
struct ScanDb {
  BenchDir dir;
  std::unique_ptr<Executor> ex = open_executor(dir);
  ScanDb() {
    ex->tx_manager->sync_mode = 2;
    std::vector<Row> rows;
    rows.reserve(kScanRows);
    for (int64_t i = 0; i < kScanRows; ++i) rows.push_back(row_number(i));
    const StatementResult r = insert_batch(*ex, "S", std::move(rows));
    if (!std::holds_alternative<StatementResult::Affected>(r.v)) std::abort();
  }
  const TableSchema& schema() const { return ex->committed_catalog.at("S"); }
};

ScanDb& scan_db() {
  static ScanDb db;
  return db;
}

void BM_SeqScan(benchmark::State& state) {
  ScanDb& db = scan_db();
  const AccessPath path{SeqScan{}};
  for (auto _ : state) {
    auto rows = exec_access_path(*db.ex, db.schema(), reader_id(*db.ex), path);
    if (rows.size() != static_cast<std::size_t>(kScanRows)) std::abort();
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * kScanRows);
}
BENCHMARK(BM_SeqScan)->Unit(benchmark::kMillisecond);

void BM_BareHeapWalk(benchmark::State& state) {
  ScanDb& db = scan_db();
  TransactionManager& tm = *db.ex->tx_manager;
  const uint64_t reader = reader_id(*db.ex);
  for (auto _ : state) {
    std::size_t n = 0;
    for (uint32_t page = db.schema().first_data_page; page != 0;) {
      auto visible = tm.scan_page_visible(reader, page);
      if (!visible) std::abort();
      n += visible->first.size();
      page = visible->second;
    }
    if (n != static_cast<std::size_t>(kScanRows)) std::abort();
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * kScanRows);
}
BENCHMARK(BM_BareHeapWalk)->Unit(benchmark::kMillisecond);

void BM_EqLookup(benchmark::State& state) {
  ScanDb& db = scan_db();
  const TableSchema& schema = db.schema();
  const std::string index = schema.indexes.front().name;
  const uint64_t reader = reader_id(*db.ex);
  int64_t i = 0;
  for (auto _ : state) {
    const AccessPath path{IndexScan{CmpOp::Eq, false, index, encode_key(Value::int64(scrambled(i++) % kScanRows))}};
    auto rows = exec_access_path(*db.ex, schema, reader, path);
    if (rows.size() != 1) std::abort();
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EqLookup)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zok

BENCHMARK_MAIN();
