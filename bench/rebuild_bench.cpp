// The index rebuild of one schema from its stored rows.
//
//   BM_RebuildSchemaIndexes/<rows>  rebuild_schema_indexes of a schema with a
//                                   key index, a covering index (name include
//                                   email) and a full-text index over <rows>
//                                   rows on the heap; items are rows
//   BM_BulkBuildSameEntries/<rows>  bulk_build of the same entries, already
//                                   sorted: the floor of the tree-making step
//   BM_SqliteReindex/<rows>         SQLite over the same rows: REINDEX of the
//                                   key and the (name, email) index and an
//                                   FTS5 'rebuild' of the name text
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

#include "engine/catalog/catalog_pages.h"
#include "engine/executor/index_entries.h"
#include "engine/executor/rebuild.h"
#include "engine/executor/script.h"
#include "engine/state/executor.h"
#include "index/btree.h"
#include "tx/open.h"
#include "wal/reader.h"

namespace zok {
namespace {

[[noreturn]] void die(int line) {
  fmt::print(stderr, "rebuild_bench: setup failed at line {}\n", line);
  std::abort();
}

// A script yields one result per statement, so the whole list is searched; the first error is
// printed and ends the run.
void expect_all_ok(const std::vector<StatementResult>& results) {
  for (const StatementResult& r : results) {
    if (std::holds_alternative<StatementResult::Error>(r.v)) {
      fmt::print(stderr, "{}\n", format_statement_result(r));
      std::abort();
    }
  }
}

// Depends on i alone, so the heap and SQLite receive identical rows. The multiplier scatters the
// names: user(1) is "user427799 w1" with "e1@x". Since 1,000,003 is prime, numbers below it give
// distinct names, while each w word recurs every 5000 rows.
Row user(int64_t i) {
  Row row;
  row.emplace("id", Value::int64(i));
  row.emplace("name", Value::text(fmt::format("user{} w{}", (i * 2654435761LL) % 1'000'003, i % 5000)));
  row.emplace("email", Value::text(fmt::format("e{}@x", i)));
  return row;
}

// The rows of one size, on the heap of an executor and in SQLite, and the
// sorted entries of the three indexes.
struct RowSet {
  // Declared first so that it is destroyed last: the executor and the SQLite connection both have
  // files in it.
  BenchDir dir;
  std::unique_ptr<Executor> ex;
  // entries[k] belongs to the k-th index definition of the schema.
  std::vector<IndexEntry> entries[3];
  sqlite3* db = nullptr;

  explicit RowSet(int64_t rows) {
    const std::string path = dir.path + "/db.zok";
    auto tm = open_transaction_manager(path, wal_path_for_database(path), 2048, std::nullopt);
    if (!tm) die(__LINE__);
    if (!reserve_first_catalog_page(*(*tm)->lock_pool())) die(__LINE__);
    ex = std::make_unique<Executor>(std::move(*tm), path, Catalog{});
    ex->tx_manager->sync_mode = 2;
    expect_all_ok(run_script(*ex, "create schema Users =\n    id int64\n    name text\n    email text\nindex by id"));
    expect_all_ok(run_script(*ex, "create index on Users by name include email"));
    expect_all_ok(run_script(*ex, "create fts index Users by name"));
    const std::vector<IndexDef> defs = find_schema(*ex, "Users")->indexes;
    // The loops below index defs and entries up to 3, so any other count would misplace entries or
    // run past the end.
    if (defs.size() != 3) {
      fmt::print(stderr, "{} index definitions\n", defs.size());
      std::abort();
    }
    TransactionManager& tm_ref = *ex->tx_manager;
    TableSchema* schema = find_schema(*ex, "Users");
    const uint64_t txid = tm_ref.begin_transaction().value();
    std::string bytes;
    for (int64_t i = 0; i < rows; ++i) {
      const Row row = user(i);
      bytes.clear();
      encode_row_into(row, bytes);
      auto slot = tm_ref.insert_record(txid, schema->last_data_page, bytes);
      // A failed insert is taken to mean a full page: a new page is made, linked behind the
      // current last one, and the insert is tried once more there.
      if (!slot) {
        const uint32_t page = tm_ref.new_data_page().value();
        // Needs the old last_data_page as the link's source, so that field may move on only after
        // this call.
        auto linked = tm_ref.link_heap_page(schema->last_data_page, page, HeapLinkRoad::InTransaction, txid);
        if (!linked) {
          fmt::print(stderr, "link: {}\n", linked.error().message);
          die(__LINE__);
        }
        schema->last_data_page = page;
        slot = tm_ref.insert_record(txid, page, bytes);
      }
      // Formed after a possible page change, so it names the page the row really landed on.
      const RowId rid{schema->last_data_page, slot.value()};
      for (int k = 0; k < 3; ++k) {
        auto made = index_entries_for_row(defs[k], row);
        if (!made) die(__LINE__);
        // One row can yield several entries for an index, and all of them carry the same row id.
        for (RowEntry& e : *made) entries[k].push_back(IndexEntry{std::move(e.key), rid, std::move(e.payload)});
      }
    }
    if (!tm_ref.commit_transaction(txid)) die(__LINE__);
    for (auto& list : entries) {
      // Sorting here keeps its cost out of the bulk_build timing. Only keys are compared, so
      // entries with equal keys come in no fixed order.
      std::sort(list.begin(), list.end(),
                [](const IndexEntry& x, const IndexEntry& y) { return key_less(x.key, y.key); });
    }
    fill_sqlite(rows);
  }
  ~RowSet() { sqlite3_close(db); }

  void exec_sqlite(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      fmt::print(stderr, "sqlite: {}\n", err ? err : "?");
      std::abort();
    }
  }

  void fill_sqlite(int64_t rows) {
    if (sqlite3_open((dir.path + "/peer.sqlite").c_str(), &db) != SQLITE_OK) die(__LINE__);
    // A negative cache_size counts KiB, so this allows 256 MiB of page cache.
    exec_sqlite("pragma journal_mode=wal; pragma synchronous=off; pragma cache_size=-262144;");
    // The id is deliberately a plain column: as a primary key it would be the rowid, and users_id
    // would not be the counterpart of the engine's key index.
    exec_sqlite("create table users(id integer, name text, email text)");
    exec_sqlite("create index users_id on users(id)");
    exec_sqlite("create index users_name on users(name, email)");
    // With external content the table keeps only the index and reads text from users by rowid.
    // Inserts into users do not reach it; the 'rebuild' command fills it.
    exec_sqlite("create virtual table users_fts using fts5(name, content='users', content_rowid='rowid')");
    exec_sqlite("begin");
    sqlite3_stmt* insert = nullptr;
    if (sqlite3_prepare_v2(db, "insert into users values(?, ?, ?)", -1, &insert, nullptr) != SQLITE_OK) die(__LINE__);
    for (int64_t i = 0; i < rows; ++i) {
      const Row row = user(i);
      const std::string& name = *row.at("name").get_if<std::string>();
      const std::string& email = *row.at("email").get_if<std::string>();
      sqlite3_bind_int64(insert, 1, i);
      // SQLITE_TRANSIENT makes SQLite copy the text, since the row is gone after this pass.
      sqlite3_bind_text(insert, 2, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 3, email.c_str(), static_cast<int>(email.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(insert) != SQLITE_DONE) die(__LINE__);
      // A stepped statement must be reset before new values can be bound.
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    exec_sqlite("commit");
  }
};

// Builds a set on first request and keeps it until the program ends, so the three benchmarks of
// one size share the costly load. The call comes before the timed loops.
RowSet& rows_of(int64_t n) {
  static std::map<int64_t, std::unique_ptr<RowSet>> sets;
  auto& set = sets[n];
  if (!set) set = std::make_unique<RowSet>(n);
  return *set;
}

void BM_RebuildSchemaIndexes(benchmark::State& state) {
  RowSet& set = rows_of(state.range(0));
  for (auto _ : state) {
    rebuild_schema_indexes(*set.ex, "Users");
    benchmark::DoNotOptimize(set.ex->index_map);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_BulkBuildSameEntries(benchmark::State& state) {
  RowSet& set = rows_of(state.range(0));
  for (auto _ : state) {
    // The lists are read through const references and stay intact, so every iteration builds from
    // the same entries.
    for (const auto& list : set.entries) {
      auto tree = bulk_build(list);
      if (!tree) die(__LINE__);
      benchmark::DoNotOptimize(tree);
    }
  }
  // Counts rows, not entries, so that the rate compares with the other two benchmarks.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_SqliteReindex(benchmark::State& state) {
  RowSet& set = rows_of(state.range(0));
  for (auto _ : state) {
    // Rebuilds both ordinary indexes of the table. The full-text index is a virtual table of its
    // own and needs the separate command below.
    set.exec_sqlite("reindex users");
    set.exec_sqlite("insert into users_fts(users_fts) values('rebuild')");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Two fixed iterations bound the run time. The sizes match across all three registrations, which
// is what lets them share row sets.
BENCHMARK(BM_RebuildSchemaIndexes)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_BulkBuildSameEntries)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_SqliteReindex)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace zok

BENCHMARK_MAIN();
