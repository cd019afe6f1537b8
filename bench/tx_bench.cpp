// Record writes and reads through the transaction manager.
//
//   BM_InsertInOneTransaction   100-byte records, one transaction
//   BM_AutocommitInsert/<mode>  one autocommit insert per iteration, sync
//                               mode 2 (record left in the buffer), 1 (log
//                               written every insert, fsynced every
//                               sync_every) or 0 (written and fsynced every
//                               insert)
//   BM_RawFsync                 a 100-byte append and fsync, the floor of mode 0
//   BM_InsertAcrossNewPages     2,000 rows of 1,000 bytes in one transaction
//                               (about four rows a page, so a new page every
//                               few rows), committed in mode 0
//   BM_BulkInsert100k/<mode>    100,000 rows of 100 bytes through bulk_insert
//                               in one transaction, committed in mode 0; mode 1
//                               logs row records, mode 2 page images
// Each reports the data-file and log fsyncs per 1,000 rows (counted by the
// file layer's fault hook, armed with an empty plan): a page allocation is
// made durable by a data-file sync before the log write that follows it.
//   BM_ReadVisible/<in_tx>      read_record by RowId of committed rows, by a
//                               reader outside (fresh snapshot per read) or
//                               inside a transaction
#include "bench_dir.h"
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/file.h"
#include "tx/manager.h"

namespace zok {
namespace {

constexpr std::size_t kRecordSize = 100;

// A fresh directory, removed afterwards.
std::unique_ptr<TransactionManager> fresh_manager(const BenchDir& dir, SyncMode mode) {
  auto tm = TransactionManager::create_for_tests(dir.path + "/bench.zok", std::nullopt);
  if (!tm) std::abort();
  (*tm)->sync_mode = static_cast<uint8_t>(mode);
  return std::move(*tm);
}

// Counts the fsyncs of the database file and its log from now on.
struct SyncCounter {
  std::string db, log;
  explicit SyncCounter(const BenchDir& dir) : db(dir.path + "/bench.zok"), log(dir.path + "/bench.zok-wal") {
    arm_file_faults(db, FileFaultPlan{});
    arm_file_faults(log, FileFaultPlan{});
  }
  ~SyncCounter() { disarm_all_file_faults(); }
  void report(benchmark::State& state, uint64_t rows) const {
    const double per = rows == 0 ? 0 : 1000.0 / static_cast<double>(rows);
    state.counters["data_syncs_per_1k_rows"] = static_cast<double>(file_fault_counts(db).syncs) * per;
    state.counters["log_syncs_per_1k_rows"] = static_cast<double>(file_fault_counts(log).syncs) * per;
  }
};

// Inserts into the current page, moving to a new one when it is full.
template <typename Insert>
void insert_somewhere(TransactionManager& tm, uint32_t& page, Insert&& insert) {
  if (insert(page)) return;
  page = tm.new_data_page().value();
  if (!insert(page)) std::abort();
}

void BM_InsertInOneTransaction(benchmark::State& state) {
  BenchDir dir;
  auto tm = fresh_manager(dir, SyncMode::FlushSyncEvery);
  const std::string payload(kRecordSize, 'r');
  const uint64_t t = tm->begin_transaction().value();
  uint32_t page = tm->new_data_page().value();
  for (auto _ : state) {
    insert_somewhere(*tm, page, [&](uint32_t p) { return tm->insert_record(t, p, payload).has_value(); });
  }
  if (!tm->commit_transaction(t)) std::abort();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertInOneTransaction)->Iterations(200000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_AutocommitInsert(benchmark::State& state) {
  BenchDir dir;
  auto tm = fresh_manager(dir, static_cast<SyncMode>(state.range(0)));
  const std::string payload(kRecordSize, 'a');
  uint32_t page = tm->new_data_page().value();
  const SyncCounter syncs(dir);
  for (auto _ : state) {
    insert_somewhere(*tm, page, [&](uint32_t p) { return tm->autocommit_insert(p, payload).has_value(); });
  }
  state.SetItemsProcessed(state.iterations());
  syncs.report(state, state.iterations());
}
BENCHMARK(BM_AutocommitInsert)->Arg(2)->Iterations(200000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AutocommitInsert)->Arg(1)->Iterations(20000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AutocommitInsert)->Arg(0)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RawFsync(benchmark::State& state) {
  BenchDir dir;
  File f = File::open(dir.path + "/raw", OpenMode::CreateTruncate).value();
  const std::string bytes(kRecordSize + 51, 'f');  // about one log record
  uint64_t off = 0;
  for (auto _ : state) {
    if (!f.write_at(off, bytes.data(), bytes.size()) || !f.sync()) std::abort();
    off += bytes.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawFsync)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_InsertAcrossNewPages(benchmark::State& state) {
  BenchDir dir;
  auto tm = fresh_manager(dir, SyncMode::FlushAndSync);
  const std::string payload(1000, 'n');
  constexpr int kRows = 2000;
  const SyncCounter syncs(dir);
  uint32_t page = tm->new_data_page().value();
  for (auto _ : state) {
    const uint64_t t = tm->begin_transaction().value();
    for (int i = 0; i < kRows; ++i) {
      insert_somewhere(*tm, page, [&](uint32_t p) { return tm->insert_record(t, p, payload).has_value(); });
    }
    if (!tm->commit_transaction(t)) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  syncs.report(state, state.iterations() * kRows);
}
BENCHMARK(BM_InsertAcrossNewPages)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BulkInsert100k(benchmark::State& state) {
  BenchDir dir;
  auto tm = fresh_manager(dir, static_cast<SyncMode>(state.range(0)));
  constexpr int kRows = 100000;
  constexpr int kRowsPerPage = 30;  // 100-byte rows: about 34 fit
  const Bytes row(kRecordSize, 'b');
  std::vector<std::pair<uint32_t, Bytes>> chunk(kRowsPerPage, {0, row});
  const SyncCounter syncs(dir);
  for (auto _ : state) {
    const uint64_t t = tm->begin_transaction().value();
    for (int done = 0; done < kRows; done += kRowsPerPage) {
      const uint32_t page = tm->new_data_page().value();
      for (auto& c : chunk) c.first = page;
      if (!tm->bulk_insert(t, chunk)) std::abort();
    }
    tm->sync_mode = static_cast<uint8_t>(SyncMode::FlushAndSync);
    if (!tm->commit_transaction(t)) std::abort();
    tm->sync_mode = static_cast<uint8_t>(state.range(0));
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  syncs.report(state, state.iterations() * kRows);
}
BENCHMARK(BM_BulkInsert100k)->Arg(1)->Arg(2)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ReadVisible(benchmark::State& state) {
  BenchDir dir;
  auto tm = fresh_manager(dir, SyncMode::NoFlush);
  const std::string payload(kRecordSize, 'v');
  constexpr int kRows = 100000;  // about 2900 pages, more than the pool holds
  std::vector<RowId> ids;
  ids.reserve(kRows);
  const uint64_t w = tm->begin_transaction().value();
  uint32_t page = tm->new_data_page().value();
  for (int i = 0; i < kRows; ++i) {
    insert_somewhere(*tm, page, [&](uint32_t p) {
      auto s = tm->insert_record(w, p, payload);
      if (s) ids.push_back({p, *s});
      return s.has_value();
    });
  }
  if (!tm->commit_transaction(w)) std::abort();
  // Reads over the pages still cached (the most recent ones).
  const std::size_t hot = std::min<std::size_t>(ids.size(), 1500 * 34);
  std::vector<RowId> order(ids.end() - hot, ids.end());
  std::shuffle(order.begin(), order.end(), std::mt19937_64(7));
  const bool in_tx = state.range(0) != 0;
  const uint64_t reader = in_tx ? tm->begin_transaction().value() : kNoTransaction;
  std::size_t i = 0;
  for (auto _ : state) {
    const RowId id = order[i++ % order.size()];
    auto r = tm->read_record(reader, id.page, id.slot);
    if (!r || !*r) std::abort();
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadVisible)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zok

BENCHMARK_MAIN();
