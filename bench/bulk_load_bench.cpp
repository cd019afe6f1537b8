// Bulk loads of 1M rows into a schema with a key, two secondary indexes and
// a full-text index.
//
//   BM_InsertRows/<defer>     insert_rows of the rows, sync mode 2; defer 1
//                             builds the secondaries once after the load
//                             (and persists them), defer 0 keeps every index
//                             row by row
//   BM_SqliteLoad/<after>     SQLite, the same rows in one transaction
//                             through a prepared INSERT, WAL journal,
//                             synchronous OFF, an FTS5 table for the text;
//                             after 0 with the indexes present, after 1 with
//                             the indexes (and the FTS5 content) made after
//                             the load
//
// Items are rows. Every iteration loads into a fresh database; the rows are
// made with the timer paused.
#include "bench_executor.h"
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <sqlite3.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/executor/bulk_insert.h"
#include "engine/executor/script.h"

namespace zok {
namespace {

constexpr std::size_t kPoolFrames = 8192;
constexpr int64_t kRows = 1'000'000;

int64_t scrambled(int64_t i) { return (i * 2654435761LL) % 1'000'003; }
std::string name_of(int64_t i) { return fmt::format("name{}", scrambled(i) % 100'000); }
std::string body_of(int64_t i) { return fmt::format("word{} term{} common", i % 1000, scrambled(i) % 50); }

std::vector<Row> make_rows() {
  std::vector<Row> rows;
  rows.reserve(kRows);
  for (int64_t i = 0; i < kRows; ++i) {
    Row row;
    row.emplace("id", Value::int64(i));
    row.emplace("name", Value::text(name_of(i)));
    row.emplace("score", Value::int64(scrambled(i)));
    row.emplace("body", Value::text(body_of(i)));
    rows.push_back(std::move(row));
  }
  return rows;
}

void BM_InsertRows(benchmark::State& state) {
  const bool defer = state.range(0) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<BenchDir>();
    auto ex = open_bench_executor(*dir, kPoolFrames);
    ex->tx_manager->sync_mode = 2;
    expect_ok(run_script(*ex,
                         "create schema S =\n    id int64\n    name text\n    score int64\n    body text\nindex by id\n"
                         "create index S by name\ncreate index S by score\ncreate fts index S by body"));
    std::vector<Row> rows = make_rows();
    state.ResumeTiming();
    StatementResult r = insert_rows(*ex, "S", std::move(rows), defer);
    state.PauseTiming();
    if (!std::holds_alternative<StatementResult::Affected>(r.v)) {
      fmt::print(stderr, "{}\n", format_statement_result(r));
      std::abort();
    }
    ex.reset();
    dir.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_InsertRows)->ArgName("defer")->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

void sqlite_exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    fmt::print(stderr, "sqlite: {}\n", err ? err : "?");
    std::abort();
  }
}

void BM_SqliteLoad(benchmark::State& state) {
  const bool after = state.range(0) != 0;
  constexpr const char* kIndexes =
      "CREATE INDEX s_name ON s(name); CREATE INDEX s_score ON s(score); "
      "CREATE VIRTUAL TABLE f USING fts5(body);";
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<BenchDir>();
    sqlite3* db = nullptr;
    if (sqlite3_open((dir->path + "/s.db").c_str(), &db) != SQLITE_OK) std::abort();
    sqlite_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;");
    sqlite_exec(db, "CREATE TABLE s (id INTEGER PRIMARY KEY, name TEXT, score INTEGER, body TEXT)");
    if (!after) sqlite_exec(db, kIndexes);
    std::vector<std::string> names, bodies;
    names.reserve(kRows);
    bodies.reserve(kRows);
    for (int64_t i = 0; i < kRows; ++i) {
      names.push_back(name_of(i));
      bodies.push_back(body_of(i));
    }
    state.ResumeTiming();
    sqlite_exec(db, "BEGIN");
    sqlite3_stmt* stmt = nullptr;
    sqlite3_stmt* fts = nullptr;
    if (sqlite3_prepare_v2(db, "INSERT INTO s (id, name, score, body) VALUES (?, ?, ?, ?)", -1, &stmt, nullptr) !=
        SQLITE_OK) {
      std::abort();
    }
    if (!after && sqlite3_prepare_v2(db, "INSERT INTO f (rowid, body) VALUES (?, ?)", -1, &fts, nullptr) != SQLITE_OK) {
      std::abort();
    }
    for (int64_t i = 0; i < kRows; ++i) {
      const std::string& name = names[static_cast<std::size_t>(i)];
      const std::string& body = bodies[static_cast<std::size_t>(i)];
      sqlite3_bind_int64(stmt, 1, i);
      sqlite3_bind_text(stmt, 2, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
      sqlite3_bind_int64(stmt, 3, scrambled(i));
      sqlite3_bind_text(stmt, 4, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
      if (sqlite3_step(stmt) != SQLITE_DONE) std::abort();
      sqlite3_reset(stmt);
      if (fts) {
        sqlite3_bind_int64(fts, 1, i);
        sqlite3_bind_text(fts, 2, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
        if (sqlite3_step(fts) != SQLITE_DONE) std::abort();
        sqlite3_reset(fts);
      }
    }
    sqlite3_finalize(stmt);
    if (fts) sqlite3_finalize(fts);
    if (after) {
      sqlite_exec(db, kIndexes);
      sqlite_exec(db, "INSERT INTO f (rowid, body) SELECT id, body FROM s");
    }
    sqlite_exec(db, "COMMIT");
    state.PauseTiming();
    sqlite3_close(db);
    dir.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_SqliteLoad)->ArgName("after")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zok

BENCHMARK_MAIN();
