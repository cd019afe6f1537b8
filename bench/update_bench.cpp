// UPDATE, DELETE and UPSERT statements over a real database file, schema S
// (id, name, u, note) with the key index on id and an index on name, loaded
// with kRows rows; SQLite does the same on the same rows and indexes in the
// same run through prepared statements (WAL journal, synchronous=OFF, as
// sync mode 2). Items are statements.
//
//   BM_UpdatePlain/<session>    "update S filter .id = $id\nset note = $v"
//   BM_UpdateIndexed/<session>  the same setting name (an indexed field)
//   BM_DeleteByKey/<session>    "delete S filter .id = $id"
//   BM_UpsertExisting/<session> "insert or update S = id = $id\n    name = $v"
//   BM_UpsertNew/<session>      the same with ids not yet present
//     session 0: each statement in its own transaction; 1: all of them in
//     one session transaction (its COMMIT, after the timed loop, not timed)
//   BM_Sqlite<same>/<session>   SQLite: autocommit statements, or one
//                               BEGIN ... COMMIT around them
//   BM_TmUpdateRecord           update_record of the same rows through the
//                               TransactionManager alone, one transaction
//                               each: the difference to BM_UpdatePlain/0 is
//                               planning, filtering, validation and upkeep
#include "bench_executor.h"
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <sqlite3.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/executor/script.h"
#include "engine/state/executor.h"
#include "types/value.h"

namespace zok {
namespace {

constexpr std::size_t kPoolFrames = 4096;
constexpr int64_t kRows = 10'000;
constexpr int64_t kStatements = 5'000;  // per case; DELETE closes at most kRows

int64_t scrambled(int64_t i) { return (i * 2654435761LL) % kRows; }
std::string name_of(int64_t i) { return fmt::format("name{}", i); }

constexpr std::string_view kSchema =
    "create schema S =\n    id int64\n    name text\n    u int64\n    note text\nindex by id\n"
    "create index on S by name";

std::unique_ptr<Executor> loaded_executor(const BenchDir& dir) {
  auto ex = open_bench_executor(dir, kPoolFrames);
  expect_ok(run_script(*ex, kSchema));
  ex->tx_manager->sync_mode = 2;
  expect_ok(run_script(*ex, "begin"));
  for (int64_t i = 0; i < kRows; ++i) {
    NameMap<Value> p;
    p.insert_or_assign("id", Value::int64(i));
    p.insert_or_assign("name", Value::text(name_of(i)));
    expect_ok(run_script_with_params(*ex, "insert S =\n    id = $id\n    name = $name\n    u = $id\n    note = n", std::move(p)));
  }
  expect_ok(run_script(*ex, "commit"));
  return ex;
}

void run_statement(Executor& ex, std::string_view script, int64_t id, std::string value) {
  NameMap<Value> p;
  p.insert_or_assign("id", Value::int64(id));
  p.insert_or_assign("v", Value::text(std::move(value)));
  auto results = run_script_with_params(ex, script, std::move(p));
  if (results.size() != 1 || !std::holds_alternative<StatementResult::Affected>(results[0].v)) {
    expect_ok(results);
    std::abort();
  }
}

enum class Case { UpdatePlain, UpdateIndexed, Delete, UpsertExisting, UpsertNew };

std::string_view script_of(Case c) {
  switch (c) {
    case Case::UpdatePlain: return "update S filter .id = $id\nset note = $v";
    case Case::UpdateIndexed: return "update S filter .id = $id\nset name = $v";
    case Case::Delete: return "delete S filter .id = $id";
    case Case::UpsertExisting:
    case Case::UpsertNew: return "insert or update S = id = $id\n    name = $v";
  }
  return {};
}

// Keys: a scrambled walk over the loaded rows (each once for DELETE), or
// fresh ids above them.
int64_t key_of(Case c, int64_t i) { return c == Case::UpsertNew ? kRows + i : scrambled(i); }

void run_engine_case(benchmark::State& state, Case c) {
  const bool session = state.range(0) != 0;
  BenchDir dir;
  auto ex = loaded_executor(dir);
  if (session) expect_ok(run_script(*ex, "begin"));
  int64_t i = 0;
  for (auto _ : state) {
    run_statement(*ex, script_of(c), key_of(c, i), fmt::format("v{}", i));
    ++i;
  }
  // After the timed loop: not timed.
  if (session) expect_ok(run_script(*ex, "commit"));
  state.SetItemsProcessed(state.iterations());
}

void BM_UpdatePlain(benchmark::State& s) { run_engine_case(s, Case::UpdatePlain); }
void BM_UpdateIndexed(benchmark::State& s) { run_engine_case(s, Case::UpdateIndexed); }
void BM_DeleteByKey(benchmark::State& s) { run_engine_case(s, Case::Delete); }
void BM_UpsertExisting(benchmark::State& s) { run_engine_case(s, Case::UpsertExisting); }
void BM_UpsertNew(benchmark::State& s) { run_engine_case(s, Case::UpsertNew); }

// --- SQLite ------------------------------------------------------------------

void sqlite_exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    fmt::print(stderr, "sqlite: {}\n", err ? err : "?");
    std::abort();
  }
}

const char* sqlite_of(Case c) {
  switch (c) {
    case Case::UpdatePlain: return "UPDATE s SET note = ?2 WHERE id = ?1";
    case Case::UpdateIndexed: return "UPDATE s SET name = ?2 WHERE id = ?1";
    case Case::Delete: return "DELETE FROM s WHERE id = ?1";
    case Case::UpsertExisting:
    case Case::UpsertNew:
      return "INSERT INTO s (id, name) VALUES (?1, ?2) ON CONFLICT(id) DO UPDATE SET name = excluded.name";
  }
  return "";
}

void run_sqlite_case(benchmark::State& state, Case c) {
  const bool session = state.range(0) != 0;
  BenchDir dir;
  sqlite3* db = nullptr;
  if (sqlite3_open((dir.path + "/s.db").c_str(), &db) != SQLITE_OK) std::abort();
  sqlite_exec(db, "PRAGMA journal_mode=WAL");
  sqlite_exec(db, "PRAGMA synchronous=OFF");
  sqlite_exec(db, "CREATE TABLE s (id INTEGER PRIMARY KEY, name TEXT, u INTEGER, note TEXT)");
  sqlite_exec(db, "CREATE INDEX s_name ON s (name)");
  sqlite3_stmt* load = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO s VALUES (?1, ?2, ?1, 'n')", -1, &load, nullptr) != SQLITE_OK) std::abort();
  sqlite_exec(db, "BEGIN");
  for (int64_t i = 0; i < kRows; ++i) {
    const std::string name = name_of(i);
    sqlite3_bind_int64(load, 1, i);
    sqlite3_bind_text(load, 2, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(load) != SQLITE_DONE) std::abort();
    sqlite3_reset(load);
  }
  sqlite_exec(db, "COMMIT");
  sqlite3_finalize(load);

  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sqlite_of(c), -1, &stmt, nullptr) != SQLITE_OK) std::abort();
  if (session) sqlite_exec(db, "BEGIN");
  int64_t i = 0;
  for (auto _ : state) {
    const std::string v = fmt::format("v{}", i);
    sqlite3_bind_int64(stmt, 1, key_of(c, i));
    if (c != Case::Delete) sqlite3_bind_text(stmt, 2, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(stmt) != SQLITE_DONE) std::abort();
    sqlite3_reset(stmt);
    ++i;
  }
  if (session) sqlite_exec(db, "COMMIT");
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}

void BM_SqliteUpdatePlain(benchmark::State& s) { run_sqlite_case(s, Case::UpdatePlain); }
void BM_SqliteUpdateIndexed(benchmark::State& s) { run_sqlite_case(s, Case::UpdateIndexed); }
void BM_SqliteDeleteByKey(benchmark::State& s) { run_sqlite_case(s, Case::Delete); }
void BM_SqliteUpsertExisting(benchmark::State& s) { run_sqlite_case(s, Case::UpsertExisting); }
void BM_SqliteUpsertNew(benchmark::State& s) { run_sqlite_case(s, Case::UpsertNew); }

// --- The manager alone ----------------------------------------------------------

void BM_TmUpdateRecord(benchmark::State& state) {
  BenchDir dir;
  auto ex = loaded_executor(dir);
  TransactionManager& tm = *ex->tx_manager;
  const TableSchema& s = ex->committed_catalog.at("S");
  // Each row's current RowId, found once; every update moves its row.
  std::vector<RowId> rids;
  for (uint32_t page = s.first_data_page; page != 0;) {
    auto slots = tm.scan_page_visible(kNoTransaction, page);
    if (!slots) std::abort();
    for (uint16_t slot : slots->first) rids.push_back(RowId{page, slot});
    page = slots->second;
  }
  if (rids.size() != static_cast<std::size_t>(kRows)) std::abort();
  uint32_t tail = s.last_data_page;
  int64_t i = 0;
  for (auto _ : state) {
    RowId& rid = rids[static_cast<std::size_t>(scrambled(i))];
    auto row = tm.read_row(kNoTransaction, rid.page, rid.slot);
    if (!row || !*row) std::abort();
    (**row).insert_or_assign("note", Value::text(fmt::format("v{}", i)));
    const std::string record = encode_row(**row);
    auto tx = tm.begin_transaction();
    if (!tx) std::abort();
    auto written = tm.update_record(*tx, rid.page, rid.slot, record, tail);
    if (!written) std::abort();
    if (written->new_last_page) tail = *written->new_last_page;
    rid = written->row;
    if (!tm.commit_transaction(*tx)) std::abort();
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}

#define ZOK_STATEMENT_CASES(bm)                                                                   \
  BENCHMARK(bm)->ArgName("session")->Arg(0)->Iterations(kStatements)->Unit(benchmark::kMicrosecond); \
  BENCHMARK(bm)->ArgName("session")->Arg(1)->Iterations(kStatements)->Unit(benchmark::kMicrosecond)

ZOK_STATEMENT_CASES(BM_UpdatePlain);
ZOK_STATEMENT_CASES(BM_SqliteUpdatePlain);
ZOK_STATEMENT_CASES(BM_UpdateIndexed);
ZOK_STATEMENT_CASES(BM_SqliteUpdateIndexed);
ZOK_STATEMENT_CASES(BM_DeleteByKey);
ZOK_STATEMENT_CASES(BM_SqliteDeleteByKey);
ZOK_STATEMENT_CASES(BM_UpsertExisting);
ZOK_STATEMENT_CASES(BM_SqliteUpsertExisting);
ZOK_STATEMENT_CASES(BM_UpsertNew);
ZOK_STATEMENT_CASES(BM_SqliteUpsertNew);
BENCHMARK(BM_TmUpdateRecord)->Iterations(kStatements)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zok

BENCHMARK_MAIN();
