// The sales procedure over a real database file: "Product" (id, name,
// stock; key index on id) with kProducts rows and "Sale" (id, product, qty;
// key index on id), sync mode 2. Items are batches.
//
//   BM_CommitSalesBatch   commit_sales_batch of 100 stock entries (products
//                         in a scrambled walk) and 400 sales in its own
//                         transaction
//   BM_SqliteSalesBatch   SQLite in one BEGIN ... COMMIT: 100 updates by
//                         primary key and 400 inserts through prepared
//                         statements (WAL journal, synchronous=OFF)
#include "bench_executor.h"
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <sqlite3.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/executor/sales.h"
#include "engine/executor/script.h"
#include "engine/state/executor.h"
#include "types/value.h"

namespace zok {
namespace {

constexpr std::size_t kPoolFrames = 4096;
constexpr int64_t kProducts = 10'000;
constexpr int64_t kStockEntries = 100;
constexpr int64_t kSales = 400;
// Fixed and equal for both engines because the sale table grows with every batch: each run ends
// with 80,000 sales, having walked the products twice.
constexpr int64_t kBatches = 200;

// The multiplier shares no factor with 10,000, so any 10,000 consecutive values of i hit each
// product once: 0, 1, 2 give 0, 5761, 1522. The 100 stock entries of a batch thus name different
// products.
int64_t product_of(int64_t i) { return (i * 2654435761LL) % kProducts; }

std::unique_ptr<Executor> shop(const BenchDir& dir) {
  auto ex = open_bench_executor(dir, kPoolFrames);
  expect_ok(run_script(*ex,
                       "create schema Product =\n    id int64\n    name text\n    stock int64\nindex by id\n"
                       "create schema Sale =\n    id int64\n    product int64\n    qty int64\nindex by id"));
  ex->tx_manager->sync_mode = 2;
  // One transaction around the load, so that the 10,000 inserts do not each commit on their own.
  expect_ok(run_script(*ex, "begin"));
  for (int64_t i = 0; i < kProducts; ++i) {
    expect_ok(run_script(*ex, fmt::format("insert Product =\n    id = {}\n    name = p{}\n    stock = 100", i, i)));
  }
  expect_ok(run_script(*ex, "commit"));
  return ex;
}

void BM_CommitSalesBatch(benchmark::State& state) {
  BenchDir dir;
  auto ex = shop(dir);
  // Both counters run on across batches. Sale ids therefore never repeat: the first batch uses 0
  // to 399, the second 400 to 799.
  int64_t walk = 0;
  int64_t sale_id = 0;
  for (auto _ : state) {
    // Filled inside the timed loop because the call below takes both vectors by move; each batch
    // needs new ones.
    std::vector<StockEntry> stock;
    stock.reserve(kStockEntries);
    for (int64_t k = 0; k < kStockEntries; ++k, ++walk) stock.emplace_back(product_of(walk), walk % 1000);
    std::vector<Row> sales;
    sales.reserve(kSales);
    for (int64_t k = 0; k < kSales; ++k, ++sale_id) {
      sales.push_back(Row{{"id", Value::int64(sale_id)},
                          {"product", Value::int64(product_of(sale_id))},
                          {"qty", Value::int64(sale_id % 7 + 1)}});
    }
    StatementResult r = commit_sales_batch(*ex, std::move(stock), std::move(sales));
    auto* affected = std::get_if<StatementResult::Affected>(&r.v);
    // Every entry must count, 100 + 400 = 500. Any other number, or a result of another kind, is
    // printed and aborts the run.
    if (!affected || affected->count != static_cast<uint64_t>(kStockEntries + kSales)) {
      fmt::print(stderr, "{}\n", format_statement_result(r));
      std::abort();
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void sqlite_exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    fmt::print(stderr, "sqlite: {}\n", err ? err : "?");
    std::abort();
  }
}

sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) std::abort();
  return stmt;
}

// For statements that return no rows, so anything but SQLITE_DONE is a failure. The reset makes
// the statement ready for new values; old bindings survive it, which is why callers bind every
// parameter each time.
void step_reset(sqlite3_stmt* stmt) {
  if (sqlite3_step(stmt) != SQLITE_DONE) std::abort();
  sqlite3_reset(stmt);
}

void BM_SqliteSalesBatch(benchmark::State& state) {
  BenchDir dir;
  sqlite3* db = nullptr;
  if (sqlite3_open((dir.path + "/s.db").c_str(), &db) != SQLITE_OK) std::abort();
  sqlite_exec(db, "PRAGMA journal_mode=WAL");
  sqlite_exec(db, "PRAGMA synchronous=OFF");
  // The INTEGER PRIMARY KEY is the rowid, so updates find a product through the table's own tree,
  // without a second index.
  sqlite_exec(db, "CREATE TABLE product (id INTEGER PRIMARY KEY, name TEXT, stock INTEGER)");
  sqlite_exec(db, "CREATE TABLE sale (id INTEGER PRIMARY KEY, product INTEGER, qty INTEGER)");
  sqlite3_stmt* load = prepare(db, "INSERT INTO product VALUES (?1, ?2, 100)");
  sqlite_exec(db, "BEGIN");
  for (int64_t i = 0; i < kProducts; ++i) {
    const std::string name = fmt::format("p{}", i);
    sqlite3_bind_int64(load, 1, i);
    // The name lives for one pass only, so SQLite is told to copy it.
    sqlite3_bind_text(load, 2, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    step_reset(load);
  }
  sqlite_exec(db, "COMMIT");
  sqlite3_finalize(load);
  // The id is ?1 although it comes last in the text; the binds in the loop follow these numbers,
  // not the order of appearance.
  sqlite3_stmt* update = prepare(db, "UPDATE product SET stock = ?2 WHERE id = ?1");
  sqlite3_stmt* insert = prepare(db, "INSERT INTO sale VALUES (?1, ?2, ?3)");
  int64_t walk = 0;
  int64_t sale_id = 0;
  for (auto _ : state) {
    // Without the explicit transaction each of the 500 statements would commit by itself, which
    // commit_sales_batch does not do.
    sqlite_exec(db, "BEGIN");
    for (int64_t k = 0; k < kStockEntries; ++k, ++walk) {
      sqlite3_bind_int64(update, 1, product_of(walk));
      sqlite3_bind_int64(update, 2, walk % 1000);
      step_reset(update);
    }
    for (int64_t k = 0; k < kSales; ++k, ++sale_id) {
      sqlite3_bind_int64(insert, 1, sale_id);
      sqlite3_bind_int64(insert, 2, product_of(sale_id));
      sqlite3_bind_int64(insert, 3, sale_id % 7 + 1);
      step_reset(insert);
    }
    sqlite_exec(db, "COMMIT");
  }
  // Both statements go before the connection: sqlite3_close refuses to close while prepared
  // statements remain.
  sqlite3_finalize(update);
  sqlite3_finalize(insert);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}

// Keep the iteration count the same in both lines, or the two engines would work against tables of
// different size.
BENCHMARK(BM_CommitSalesBatch)->Iterations(kBatches)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteSalesBatch)->Iterations(kBatches)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zok

BENCHMARK_MAIN();
