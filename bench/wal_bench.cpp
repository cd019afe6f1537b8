// Log writer throughput: appends of 100-byte records without sync, commits
// with one sync each, and the raw fsync rate of the same file system, which
// bounds the commit rate. The files live in $ZOK_BENCH_DIR (default /tmp).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/env.h"
#include "platform/file.h"
#include "wal/writer.h"

namespace zok {
namespace {

// 35 bytes of header and checksum plus 65 of payload: 100 bytes encoded.
constexpr std::size_t kRecordBytes = 100;
constexpr std::size_t kPayload = kRecordBytes - kWalMinRecordSize;
constexpr int kFlushEvery = 1024;

std::string bench_path(const char* name) {
  const std::string dir = get_env("ZOK_BENCH_DIR").value_or("/tmp");
  const std::string p = dir + "/zok_wal_bench_" + std::to_string(::getpid()) + "_" + name;
  (void)remove_file(p);
  return p;
}

WalRecord sample_record() {
  WalRecord r;
  r.txid = 7;
  r.page = 12;
  r.slot = 3;
  r.kind = WalKind::Insert;
  r.blob_b.assign(kPayload, 'p');
  return r;
}

std::unique_ptr<WalWriter> open_or_die(const std::string& path) {
  auto w = open_wal_writer(path, 1, std::nullopt);
  if (!w) std::abort();
  return std::move(*w);
}

// Appends of 100-byte records. Argument 0: appends alone, the buffer
// emptied every 64 K records outside the timed region. Argument n: the
// buffer is also written to the file every n records, no sync, which is
// what sync mode 2 costs in the log.
void BM_WalAppend100(benchmark::State& state) {
  const int64_t flush_every = state.range(0);
  const std::string path = bench_path(flush_every == 0 ? "append" : "flush");
  auto w = open_or_die(path);
  const WalRecord rec = sample_record();
  int64_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(w->wal_append(rec));
    ++n;
    if (flush_every != 0 && n % flush_every == 0) (void)w->wal_flush();
    if ((n & 0xFFFF) == 0) {
      state.PauseTiming();
      (void)w->reset_wal();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(n);
  state.SetBytesProcessed(n * static_cast<int64_t>(kRecordBytes));
  w.reset();
  (void)remove_file(path);
}
BENCHMARK(BM_WalAppend100)->Arg(0)->Arg(kFlushEvery);

// One change record and one Commit record, then write and fsync: sync mode 0.
void BM_WalCommitWithSync(benchmark::State& state) {
  const std::string path = bench_path("commit");
  auto w = open_or_die(path);
  WalRecord commit;
  commit.txid = 7;
  commit.kind = WalKind::Commit;
  const WalRecord rec = sample_record();
  for (auto _ : state) {
    (void)w->wal_append(rec);
    (void)w->wal_append(commit);
    if (!w->wal_sync()) state.SkipWithError("sync failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["commits/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  w.reset();
  (void)remove_file(path);
}
BENCHMARK(BM_WalCommitWithSync)->UseRealTime();

// The physical limit: append 135 bytes to a file and fsync it.
void BM_RawFsync(benchmark::State& state) {
  const std::string path = bench_path("fsync");
  auto f = File::open(path, OpenMode::CreateTruncate);
  if (!f) {
    state.SkipWithError("open failed");
    return;
  }
  const std::string bytes(135, 'f');
  uint64_t off = 0;
  for (auto _ : state) {
    (void)f->write_at(off, bytes.data(), bytes.size());
    off += bytes.size();
    if (!f->sync()) state.SkipWithError("fsync failed");
  }
  state.counters["fsyncs/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  f->close();
  (void)remove_file(path);
}
BENCHMARK(BM_RawFsync)->UseRealTime();

}  // namespace
}  // namespace zok

BENCHMARK_MAIN();
