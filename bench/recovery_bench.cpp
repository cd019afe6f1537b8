// Crash recovery time for logs of 1k, 10k and 100k records, next to the time
// to simply read the same log file. The log holds transactions of one Begin,
// 98 inserts of 100-byte payloads filling the heap pages one after another
// (as the executor's inserts do) and a Commit,
// over a database whose pages are empty, so every insert is redone; the
// "losers" variant leaves every other transaction unfinished, so half the
// inserts are undone as well (one CLR each). Each recovery starts from a
// fresh copy of the files, made outside the timed region. Files live in
// $ZOK_BENCH_DIR (default /tmp).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "buffer/pool.h"
#include "platform/env.h"
#include "platform/file.h"
#include "storage/data_file.h"
#include "wal/reader.h"
#include "wal/recovery.h"
#include "wal/writer.h"

namespace zok {
namespace {

constexpr std::size_t kPayload = 100;
constexpr int kInsertsPerTx = 98;
// Rows of 116 bytes and a 4-byte slot each: 33 fit a page.
constexpr int kRowsPerPage = 33;

std::string bench_path(const std::string& name) {
  const std::string dir = get_env("ZOK_BENCH_DIR").value_or("/tmp");
  return dir + "/zok_recovery_bench_" + std::to_string(::getpid()) + "_" + name;
}

[[noreturn]] void die(const EngineError& e) {
  std::fprintf(stderr, "%s\n", e.message.c_str());
  std::abort();
}

template <typename T>
T must(Result<T> r) {
  if (!r) die(r.error());
  return std::move(*r);
}
void must(Result<void> r) {
  if (!r) die(r.error());
}

struct Files {
  std::string db, log, db_copy, log_copy;
  uint64_t log_bytes = 0;
};

// A database of empty data pages and a log of `records` records.
Files make_files(int64_t records, bool losers) {
  Files f{bench_path("db.zok"), bench_path("db.zok-wal"), bench_path("db.zok.orig"),
          bench_path("db.zok-wal.orig")};
  for (const auto* p : {&f.db, &f.log, &f.db_copy, &f.log_copy}) (void)remove_file(*p);
  // Room for every record to be an insert (losers take one record less).
  const auto pages = static_cast<uint32_t>(records / kRowsPerPage + 1);
  {
    DataFile file = must(create_data_file(f.db, std::nullopt));
    for (uint32_t i = 0; i < pages; ++i) {
      must(file.allocate_page(static_cast<uint8_t>(PageType::Data)));
    }
  }
  auto wal = must(WalWriter::open_wal_writer(f.log, 1, std::nullopt));
  std::vector<uint16_t> next_slot(pages + 1, 0);
  int64_t written = 0;
  uint64_t tx = 1;
  uint32_t page = 1;
  while (written + kInsertsPerTx + 2 <= records) {
    must(wal->wal_append(WalRecord{.txid = tx, .kind = WalKind::Begin}));
    for (int i = 0; i < kInsertsPerTx; ++i) {
      while (next_slot[page] >= kRowsPerPage) page = page % pages + 1;
      Bytes rec = make_version_record(tx, 0, std::string(kPayload, 'p'));
      must(wal->wal_append(WalRecord{.txid = tx, .page = page, .slot = next_slot[page]++,
                                     .kind = WalKind::Insert, .blob_b = std::move(rec)}));
    }
    const bool finished = !losers || tx % 2 == 0;
    if (finished) must(wal->wal_append(WalRecord{.txid = tx, .kind = WalKind::Commit}));
    written += finished ? kInsertsPerTx + 2 : kInsertsPerTx + 1;
    ++tx;
  }
  while (written < records) {  // fill up with empty transactions
    must(wal->wal_append(WalRecord{.txid = tx++, .kind = WalKind::Begin}));
    ++written;
    if (written < records) {
      must(wal->wal_append(WalRecord{.txid = tx - 1, .kind = WalKind::Commit}));
      ++written;
    }
  }
  must(wal->wal_sync());
  wal.reset();
  f.log_bytes = must(file_metadata(f.log)).size;
  (void)must(copy_file(f.db, f.db_copy));
  (void)must(copy_file(f.log, f.log_copy));
  return f;
}

void remove_all(const Files& f) {
  for (const auto* p : {&f.db, &f.log, &f.db_copy, &f.log_copy}) (void)remove_file(*p);
}

void set_rates(benchmark::State& state, const Files& f) {
  const auto iters = static_cast<double>(state.iterations());
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(state.range(0)) * iters, benchmark::Counter::kIsRate);
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(f.log_bytes) * iters / 1e6,
                                              benchmark::Counter::kIsRate);
}

void BM_ReadLog(benchmark::State& state) {
  const Files f = make_files(state.range(0), false);
  for (auto _ : state) {
    auto records = must(read_wal(f.log, std::nullopt));
    benchmark::DoNotOptimize(records.data());
  }
  set_rates(state, f);
  remove_all(f);
}

void run_recover(benchmark::State& state, bool losers) {
  const Files f = make_files(state.range(0), losers);
  for (auto _ : state) {
    state.PauseTiming();
    (void)must(copy_file(f.db_copy, f.db));
    (void)must(copy_file(f.log_copy, f.log));
    state.ResumeTiming();
    BufferPool pool = must(BufferPool::open_buffer_pool(f.db, kDefaultPoolFrames, std::nullopt));
    RecoveryOutcome out = must(recover(f.log, std::nullopt, pool));
    benchmark::DoNotOptimize(out.redone);
  }
  set_rates(state, f);
  remove_all(f);
}

void BM_Recover(benchmark::State& state) { run_recover(state, false); }
void BM_RecoverWithLosers(benchmark::State& state) { run_recover(state, true); }

// 400k shows that the time per record stays flat beyond the pool's size.
BENCHMARK(BM_ReadLog)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(400000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Recover)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(400000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecoverWithLosers)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(400000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zok

BENCHMARK_MAIN();
