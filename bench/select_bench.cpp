// Selects through run_script against SQLite over the same rows.
//
//   BM_EngineFilteredScan / BM_SqliteFilteredScan
//       `filter .a = 7` over 100,000 rows without an index on a (1,000
//       match); items are rows scanned
//   BM_EngineJoin/<hash> / BM_SqliteJoin
//       10,000 orders joined with 1,000 customers on customer_id = id, by
//       index nested loop (0) or hash join (1, the customers without an
//       index); items are orders
//
// The rows are written once per process and shared by every case.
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
#include "engine/state/executor.h"
#include "tx/open.h"
#include "wal/reader.h"

namespace zok {
namespace {

constexpr std::size_t kPoolFrames = 8192;
constexpr int kScanRows = 100'000;
constexpr int kOrders = 10'000;
constexpr int kCustomers = 1'000;
constexpr int kStatementsPerScript = 5'000;

void expect_ok(const std::vector<StatementResult>& results) {
  for (const StatementResult& r : results) {
    if (std::holds_alternative<StatementResult::Error>(r.v)) {
      fmt::print(stderr, "{}\n", format_statement_result(r));
      std::abort();
    }
  }
}

std::size_t row_count(const std::vector<StatementResult>& results) {
  const auto* rows = std::get_if<StatementResult::Rows>(&results.front().v);
  return rows ? rows->rows.size() : 0;
}

void run_in_chunks(Executor& ex, const std::vector<std::string>& statements) {
  for (std::size_t at = 0; at < statements.size(); at += kStatementsPerScript) {
    std::string text;
    for (std::size_t i = at; i < statements.size() && i < at + kStatementsPerScript; ++i) text += statements[i];
    expect_ok(run_script(ex, text));
  }
}

struct Fixture {
  BenchDir dir;
  std::unique_ptr<Executor> ex;
  sqlite3* db = nullptr;

  Fixture() {
    const std::string path = dir.path + "/db.zok";
    auto tm = open_transaction_manager(path, wal_path_for_database(path), kPoolFrames, std::nullopt);
    if (!tm) std::abort();
    {
      auto pool = (*tm)->lock_pool();
      if (!reserve_first_catalog_page(*pool)) std::abort();
    }
    ex = std::make_unique<Executor>(std::move(*tm), path, Catalog{});
    expect_ok(run_script(*ex, "create schema T =\n    id int64\n    a int64\n    b text\nindex by id"));
    expect_ok(run_script(*ex, "create schema Customers =\n    id int64\n    name text\nindex by id"));
    expect_ok(run_script(*ex, "create schema CustomersHash =\n    id int64\n    name text"));
    expect_ok(run_script(*ex, "create schema Orders =\n    id int64\n    customer_id int64\nindex by id"));
    std::vector<std::string> s;
    for (int i = 0; i < kScanRows; ++i) s.push_back(fmt::format("insert T =\n    id = {}\n    a = {}\n    b = row{}\n", i, i % 100, i));
    run_in_chunks(*ex, s);
    for (const char* table : {"Customers", "CustomersHash"}) {
      s.clear();
      for (int i = 0; i < kCustomers; ++i) s.push_back(fmt::format("insert {} =\n    id = {}\n    name = c{}\n", table, i, i));
      run_in_chunks(*ex, s);
    }
    s.clear();
    for (int i = 0; i < kOrders; ++i) s.push_back(fmt::format("insert Orders =\n    id = {}\n    customer_id = {}\n", i, i % kCustomers));
    run_in_chunks(*ex, s);

    if (sqlite3_open((dir.path + "/peer.db").c_str(), &db) != SQLITE_OK) std::abort();
    sqlite3_exec(db, "pragma journal_mode=wal; pragma synchronous=normal;", nullptr, nullptr, nullptr);
    sqlite3_exec(db,
                 "create table t(id integer primary key, a integer, b text);"
                 "create table c(id integer primary key, name text);"
                 "create table o(id integer primary key, customer_id integer); begin;",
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
    sqlite3_exec(db, "commit;", nullptr, nullptr, nullptr);
  }
  ~Fixture() { sqlite3_close(db); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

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

}  // namespace
}  // namespace zok

BENCHMARK_MAIN();
