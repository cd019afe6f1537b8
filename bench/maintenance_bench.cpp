// Maintenance over 1,000,000 rows (a key index and a secondary index), each
// iteration on a table whose every tenth live row was just deleted:
//
//   BM_Gc                 gc: the purge pass, then pruning every tree and
//                         persisting the pruned trees (items are rows)
//   BM_CollectGarbage     the purge pass of the transaction manager alone
//   BM_VacuumFull         vacuum_full: purge, compaction, every index rebuilt
//                         from the rows, persisted, checkpoint
//   BM_SqliteVacuum       SQLite's VACUUM of the same rows and indexes after
//                         the same deletions (synchronous=OFF, WAL)
//   BM_Backup             backup of the file (bytes: the file's size)
//   BM_CopyFile           copy_file of the same file (the floor)
//
// The deletions are made with timing paused.
#include "bench_executor.h"
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <sqlite3.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/access/heap_walk.h"
#include "engine/executor/insert.h"
#include "engine/executor/maintenance.h"
#include "engine/executor/script.h"
#include "platform/file.h"

namespace zok {
namespace {

constexpr int64_t kRows = 1'000'000;
constexpr int64_t kChunk = 16'384;
constexpr std::size_t kPoolFrames = 2048;
constexpr int kDeadEvery = 10;

std::string name_of(int64_t i) { return fmt::format("name{}", (i * 2654435761LL) % 100'003); }

std::unique_ptr<Executor> loaded_executor(const BenchDir& dir) {
  auto ex = open_bench_executor(dir, kPoolFrames);
  ex->tx_manager->sync_mode = 2;
  expect_ok(run_script(*ex, "create schema T =\n    id int64\n    name text\nindex by id\ncreate index on T by name"));
  for (int64_t from = 0; from < kRows; from += kChunk) {
    std::vector<Row> rows;
    for (int64_t i = from; i < std::min(kRows, from + kChunk); ++i) {
      Row row;
      row.emplace("id", Value::int64(i));
      row.emplace("name", Value::text(name_of(i)));
      rows.push_back(std::move(row));
    }
    StatementResult r = insert_batch(*ex, "T", std::move(rows));
    if (std::holds_alternative<StatementResult::Error>(r.v)) {
      fmt::print(stderr, "{}\n", format_statement_result(r));
      std::abort();
    }
  }
  if (!checkpoint(*ex)) std::abort();
  return ex;
}

// Deletes every kDeadEvery-th live row in one committed transaction.
void delete_tenth(Executor& ex) {
  TransactionManager& tm = *ex.tx_manager;
  const std::vector<RowId> rows =
      heap_row_ids(tm, ex.committed_catalog.at("T").first_data_page, kNoTransaction);
  auto tx = tm.begin_transaction();
  if (!tx) std::abort();
  for (std::size_t k = 0; k < rows.size(); k += kDeadEvery) {
    if (!tm.delete_record(*tx, rows[k].page, rows[k].slot)) std::abort();
  }
  if (!tm.commit_transaction(*tx)) std::abort();
}

template <typename Op>
void run_after_deletions(benchmark::State& state, Op&& op) {
  BenchDir dir;
  auto ex = loaded_executor(dir);
  for (auto _ : state) {
    state.PauseTiming();
    delete_tenth(*ex);
    state.ResumeTiming();
    op(*ex);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_Gc(benchmark::State& state) {
  run_after_deletions(state, [](Executor& ex) {
    auto report = gc(ex);
    if (!report || report->versions_removed == 0) std::abort();
  });
}
BENCHMARK(BM_Gc)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_CollectGarbage(benchmark::State& state) {
  run_after_deletions(state, [](Executor& ex) {
    auto report = ex.tx_manager->collect_garbage();
    if (!report || report->second == 0) std::abort();
  });
}
BENCHMARK(BM_CollectGarbage)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_VacuumFull(benchmark::State& state) {
  run_after_deletions(state, [](Executor& ex) {
    if (auto done = vacuum_full(ex); !done) {
      fmt::print(stderr, "{}\n", done.error().message);
      std::abort();
    }
  });
}
BENCHMARK(BM_VacuumFull)->Iterations(3)->Unit(benchmark::kMillisecond);

void sqlite_exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    fmt::print(stderr, "sqlite: {}\n", err ? err : "?");
    std::abort();
  }
}

void BM_SqliteVacuum(benchmark::State& state) {
  BenchDir dir;
  sqlite3* db = nullptr;
  if (sqlite3_open((dir.path + "/s.db").c_str(), &db) != SQLITE_OK) std::abort();
  sqlite_exec(db, "PRAGMA journal_mode=WAL");
  sqlite_exec(db, "PRAGMA synchronous=OFF");
  sqlite_exec(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)");
  sqlite_exec(db, "CREATE INDEX t_name ON t (name)");
  sqlite_exec(db, "BEGIN");
  sqlite3_stmt* insert = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?)", -1, &insert, nullptr) != SQLITE_OK) std::abort();
  for (int64_t i = 0; i < kRows; ++i) {
    const std::string name = name_of(i);
    sqlite3_bind_int64(insert, 1, i);
    sqlite3_bind_text(insert, 2, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite_exec(db, "COMMIT");
  for (auto _ : state) {
    state.PauseTiming();
    // Every tenth live row, as the engine's case deletes.
    sqlite_exec(db, "DELETE FROM t WHERE rowid IN (SELECT rowid FROM (SELECT rowid, row_number() OVER "
                    "(ORDER BY rowid) AS n FROM t) WHERE (n - 1) % 10 = 0)");
    state.ResumeTiming();
    sqlite_exec(db, "VACUUM");
  }
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_SqliteVacuum)->Iterations(3)->Unit(benchmark::kMillisecond);

uint64_t file_size_of(const std::string& path) {
  auto meta = file_metadata(path);
  if (!meta) std::abort();
  return meta->size;
}

void BM_Backup(benchmark::State& state) {
  BenchDir dir;
  auto ex = loaded_executor(dir);
  const std::string dest = dir.path + "/copy.zok";
  for (auto _ : state) {
    if (!backup(*ex, dest)) std::abort();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(file_size_of(ex->db_path)));
}
BENCHMARK(BM_Backup)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_CopyFile(benchmark::State& state) {
  BenchDir dir;
  auto ex = loaded_executor(dir);
  const std::string dest = dir.path + "/copy.zok";
  for (auto _ : state) {
    if (!copy_file(ex->db_path, dest)) std::abort();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(file_size_of(ex->db_path)));
}
BENCHMARK(BM_CopyFile)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zok

BENCHMARK_MAIN();
