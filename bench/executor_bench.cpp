// The executor: scripts, index builds and cache upkeep.
//
//   BM_RunScriptPrint/<hit>     a 20-statement PRINT script through run_script,
//                               its text in the parse cache (1) or not (0: the
//                               cache is emptied before each run); items are
//                               statements
//   BM_CreateIndex/<rows>/<k>   CREATE INDEX through run_script over <rows>
//                               stored rows; k = 0 single field, 1 composite
//                               (two fields), 2 full text
//   BM_BulkBuild/<rows>/<k>     bulk_build of the same entries, already sorted
//                               (the floor of the tree-making step)
//   BM_SqliteCreateIndex/<rows>/<k>  the same rows in SQLite: CREATE INDEX
//                               (k = 0, 1), an external-content FTS5 table
//                               rebuilt (k = 2)
//   BM_InvalidateAfterWrite/<others>  invalidate_after_write of a schema
//                               holding 8 cached selects and 8 cached
//                               aggregates (items are calls), beside <others> cached entries of
//                               other schemas (0, 10,000): the cost must not
//                               grow with them
//
// The rows of one size are written once and shared by every case over them.
#include "bench_dir.h"
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/executor/cache_upkeep.h"
#include "engine/executor/index_entries.h"
#include "engine/executor/script.h"
#include "engine/state/executor.h"
#include "index/btree.h"
#include "tx/open.h"
#include "tx/toast.h"
#include "types/key.h"
#include "wal/reader.h"

namespace zok {
namespace {

constexpr std::size_t kPoolFrames = 2048;

std::unique_ptr<Executor> open_executor(const BenchDir& dir) {
  const std::string path = dir.path + "/db.zok";
  auto tm = open_transaction_manager(path, wal_path_for_database(path), kPoolFrames, std::nullopt);
  if (!tm) std::abort();
  return std::make_unique<Executor>(std::move(*tm), path, Catalog{});
}

void expect_all_ok(const std::vector<StatementResult>& results) {
  for (const StatementResult& r : results) {
    if (std::holds_alternative<StatementResult::Error>(r.v)) {
      fmt::print(stderr, "{}\n", format_statement_result(r));
      std::abort();
    }
  }
}

// --- Scripts ---------------------------------------------------------------

void BM_RunScriptPrint(benchmark::State& state) {
  BenchDir dir;
  auto ex = open_executor(dir);
  std::string script;
  for (int i = 0; i < 20; ++i) script += fmt::format("print line {} of the script\n", i);
  const bool hit = state.range(0) != 0;
  expect_all_ok(run_script(*ex, script));
  for (auto _ : state) {
    if (!hit) ex->parse_cache.clear();  // one entry: next to nothing beside a parse
    auto results = run_script(*ex, script);
    if (results.size() != 20) std::abort();
    benchmark::DoNotOptimize(results);
  }
  state.SetItemsProcessed(state.iterations() * 20);
}
BENCHMARK(BM_RunScriptPrint)->ArgName("hit")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// --- Index builds ----------------------------------------------------------

constexpr int kVocabulary = 5000;

int64_t scrambled(int64_t i) { return (i * 2654435761LL) % 1'000'003; }

Row row_number(int64_t i) {
  Row row;
  row.emplace("id", Value::int64(i));
  row.emplace("a", Value::int64(scrambled(i)));
  row.emplace("b", Value::text(fmt::format("name{}", scrambled(i * 7 + 3) % 100'000)));
  row.emplace("body", Value::text(fmt::format("w{} w{} w{} w{}", scrambled(i) % kVocabulary,
                                              scrambled(i + 1) % kVocabulary, scrambled(i * 3) % kVocabulary,
                                              scrambled(i * 5 + 1) % kVocabulary)));
  return row;
}

// Long values out of line, as the insert path stores them. Kept out of line
// itself: inlined, g++ 12 misreads the Result's destruction.
[[gnu::noinline]] Row stored_form(TransactionManager& tm, Row row) {
  auto pool = tm.lock_pool();
  auto toasted = toast_row(*pool, std::move(row));
  if (!toasted) std::abort();
  return std::move(*toasted);
}

const char* const kZokIndexStatement[] = {"create index T by a", "create index T by a, b",
                                          "create fts index T by body"};
const char* const kZokIndexName[] = {"idx_t_a", "idx_t_a_b", "fts_t_body"};

// The rows of one size, stored once in an executor and in SQLite, and the
// sorted entries of each index kind over them.
struct RowSet {
  BenchDir dir;
  std::unique_ptr<Executor> ex;
  std::vector<IndexEntry> entries[3];
  sqlite3* db = nullptr;

  explicit RowSet(int64_t rows) {
    ex = open_executor(dir);
    ex->tx_manager->sync_mode = 2;
    expect_all_ok(run_script(*ex, "create schema T"));
    std::vector<IndexDef> defs(3);
    defs[0].fields = {"a"};
    defs[1].fields = {"a", "b"};
    defs[2].fields = {"body"};
    defs[2].fts = true;
    write_rows(rows, defs);
    for (auto& list : entries) {
      std::sort(list.begin(), list.end(), [](const IndexEntry& x, const IndexEntry& y) {
        return key_less(x.key, y.key);
      });
    }
    fill_sqlite(rows);
  }
  ~RowSet() { sqlite3_close(db); }

  void write_rows(int64_t rows, const std::vector<IndexDef>& defs) {
    TransactionManager& tm = *ex->tx_manager;
    TableSchema* schema = find_schema(*ex, "T");
    if (schema == nullptr) std::abort();
    const uint64_t txid = tm.begin_transaction().value();
    std::string bytes;
    for (int64_t i = 0; i < rows; ++i) {
      const Row row = stored_form(tm, row_number(i));
      bytes.clear();
      encode_row_into(row, bytes);
      auto slot = tm.insert_record(txid, schema->last_data_page, bytes);
      if (!slot) {
        const uint32_t page = tm.new_data_page().value();
        // From the known tail: the walk from the first page would make the
        // setup quadratic in pages.
        if (!tm.link_heap_page(schema->last_data_page, page, HeapLinkRoad::InTransaction, txid)) std::abort();
        schema->last_data_page = page;
        slot = tm.insert_record(txid, page, bytes);
      }
      const RowId rid{schema->last_data_page, slot.value()};
      for (int k = 0; k < 3; ++k) {
        auto made = index_entries_for_row(defs[k], row);
        if (!made) std::abort();
        for (RowEntry& e : *made) {
          entries[k].push_back(IndexEntry{std::move(e.key), rid, std::move(e.payload)});
        }
      }
    }
    if (!tm.commit_transaction(txid)) std::abort();
  }

  void exec_sqlite(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      fmt::print(stderr, "sqlite: {}\n", err ? err : "?");
      std::abort();
    }
  }

  void fill_sqlite(int64_t rows) {
    if (sqlite3_open((dir.path + "/peer.sqlite").c_str(), &db) != SQLITE_OK) std::abort();
    exec_sqlite("pragma journal_mode=off; pragma synchronous=off; pragma cache_size=-65536;");
    exec_sqlite("create table t(id integer primary key, a integer, b text, body text)");
    exec_sqlite("begin");
    sqlite3_stmt* insert = nullptr;
    if (sqlite3_prepare_v2(db, "insert into t values(?, ?, ?, ?)", -1, &insert, nullptr) != SQLITE_OK) std::abort();
    for (int64_t i = 0; i < rows; ++i) {
      const Row row = row_number(i);
      sqlite3_bind_int64(insert, 1, i);
      sqlite3_bind_int64(insert, 2, *row.at("a").get_if<int64_t>());
      const std::string& b = *row.at("b").get_if<std::string>();
      const std::string& body = *row.at("body").get_if<std::string>();
      sqlite3_bind_text(insert, 3, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 4, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    exec_sqlite("commit");
  }

  // Takes the index made by a CREATE INDEX back out of memory, so the next
  // run builds it again over the same rows.
  void forget_index(const std::string& name) {
    if (auto it = ex->index_map.find("T"); it != ex->index_map.end()) it->second.erase(name);
    if (auto it = ex->covering_cache.find("T"); it != ex->covering_cache.end()) it->second.erase(name);
    auto& defs = find_schema(*ex, "T")->indexes;
    std::erase_if(defs, [&](const IndexDef& d) { return d.name == name; });
  }
};

RowSet& rows_of(int64_t rows) {
  static std::map<int64_t, std::unique_ptr<RowSet>> sets;
  auto& set = sets[rows];
  if (!set) set = std::make_unique<RowSet>(rows);
  return *set;
}

void BM_CreateIndex(benchmark::State& state) {
  RowSet& set = rows_of(state.range(0));
  const int kind = static_cast<int>(state.range(1));
  for (auto _ : state) {
    auto results = run_script(*set.ex, kZokIndexStatement[kind]);
    state.PauseTiming();
    expect_all_ok(results);
    set.forget_index(kZokIndexName[kind]);
    state.ResumeTiming();
  }
  state.counters["entries"] = static_cast<double>(set.entries[kind].size());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_BulkBuild(benchmark::State& state) {
  RowSet& set = rows_of(state.range(0));
  const int kind = static_cast<int>(state.range(1));
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<IndexEntry> copy = set.entries[kind];
    state.ResumeTiming();
    auto tree = bulk_build(std::move(copy));
    if (!tree) std::abort();
    benchmark::DoNotOptimize(tree);
    state.PauseTiming();
    tree = {};
    state.ResumeTiming();
  }
  state.counters["entries"] = static_cast<double>(set.entries[kind].size());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_SqliteCreateIndex(benchmark::State& state) {
  RowSet& set = rows_of(state.range(0));
  const int kind = static_cast<int>(state.range(1));
  static const char* const kCreate[] = {
      "create index ia on t(a)", "create index iab on t(a, b)",
      "create virtual table f using fts5(body, content='t', content_rowid='id');"
      "insert into f(f) values('rebuild')"};
  static const char* const kDrop[] = {"drop index ia", "drop index iab", "drop table f"};
  for (auto _ : state) {
    set.exec_sqlite(kCreate[kind]);
    state.PauseTiming();
    set.exec_sqlite(kDrop[kind]);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void index_cases(benchmark::internal::Benchmark* b) {
  b->ArgNames({"rows", "kind"})->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(false)->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  for (int64_t rows : {100'000, 1'000'000}) {
    for (int64_t kind : {0, 1, 2}) b->Args({rows, kind});
  }
}
BENCHMARK(BM_CreateIndex)->Apply(index_cases);
BENCHMARK(BM_BulkBuild)->Apply(index_cases);
BENCHMARK(BM_SqliteCreateIndex)->Apply(index_cases);

// --- Cache upkeep ----------------------------------------------------------

void fill_schema(Executor& ex, const std::string& schema, int entries) {
  {
    auto sel = ex.select_cache.lock();
    for (int i = 0; i < entries; ++i) {
      sel->store(schema, fmt::format("sel:{}:{}", schema, i), StatementResult::affected(1));
    }
  }
  auto agg = ex.aggregate_cache.lock();
  for (int i = 0; i < entries; ++i) (*agg)[schema].emplace(fmt::format("agg:{}:{}", schema, i), Row{});
}

void BM_InvalidateAfterWrite(benchmark::State& state) {
  BenchDir dir;
  auto ex = open_executor(dir);
  const int others = static_cast<int>(state.range(0));
  // Other schemas, 100 cached entries each (half selects, half aggregates).
  for (int s = 0; s < others / 100; ++s) fill_schema(*ex, fmt::format("S{}", s), 50);
  // Writes to a batch of filled schemas per pause, so the timer's own cost
  // does not hide the call's.
  constexpr int kBatch = 64;
  std::vector<std::string> written;
  for (int i = 0; i < kBatch; ++i) written.push_back(fmt::format("A{}", i));
  for (auto _ : state) {
    state.PauseTiming();
    for (const std::string& name : written) fill_schema(*ex, name, 8);
    state.ResumeTiming();
    for (const std::string& name : written) invalidate_after_write(*ex, name);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_InvalidateAfterWrite)->ArgName("others")->Arg(0)->Arg(10'000);

}  // namespace
}  // namespace zok

BENCHMARK_MAIN();
