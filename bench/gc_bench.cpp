// Garbage collection over 10,000 data pages of 20 versions each, 10% of
// them deleted by a committed transaction: one pass (purging, logging and
// compacting every page, through a pool of 2048 frames) next to a plain
// visibility scan of the same pages and a pass that finds nothing to purge.
// Then the checkpoint, whose cost follows the dirty pages, not the file:
// D dirty pages in files of 1,000 and 10,000 pages.
// The files live in $ZOK_BENCH_DIR (default /tmp).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "buffer/pool.h"
#include "platform/env.h"
#include "platform/file.h"
#include "tx/manager.h"
#include "wal/reader.h"
#include "wal/writer.h"

namespace zok {
namespace {

constexpr uint32_t kPages = 10000;
constexpr int kVersionsPerPage = 20;
constexpr int kDeadEvery = 10;  // one version in ten was deleted
constexpr uint64_t kCreator = 1;
constexpr uint64_t kDeleter = 2;
constexpr uint64_t kFirstFreeTxid = 3;

std::string bench_path(const std::string& name) {
  const std::string dir = get_env("ZOK_BENCH_DIR").value_or("/tmp");
  const std::string p = dir + "/zok_gc_bench_" + std::to_string(::getpid()) + "_" + name;
  (void)remove_file(p);
  return p;
}

// A file of `pages` data pages, each holding kVersionsPerPage committed
// versions of which every kDeadEvery-th (when `dead`) was deleted.
void build_file(const std::string& path, uint32_t pages, bool dead) {
  auto pool = BufferPool::open_buffer_pool(path, kDefaultPoolFrames, std::nullopt);
  if (!pool) std::abort();
  const std::string payload(150, 'p');
  int n = 0;
  for (uint32_t k = 0; k < pages; ++k) {
    auto made = pool->pool_new_page(static_cast<uint8_t>(PageType::Data));
    if (!made) std::abort();
    SlottedPage& page = pool->frame(made->second).page;
    for (int v = 0; v < kVersionsPerPage; ++v, ++n) {
      auto slot = mvcc_insert_version(page, kCreator, payload);
      if (!slot) std::abort();
      if (dead && n % kDeadEvery == 0 && !mvcc_delete(page, *slot, kDeleter)) std::abort();
    }
    pool->mark_frame_dirty(made->second, 0);
    pool->unpin_frame(made->second);
  }
  if (!pool->flush_pool_and_sync()) std::abort();
}

// A manager over a copy of the template file, with an empty log.
std::unique_ptr<TransactionManager> open_copy(const std::string& from, const std::string& to) {
  if (!copy_file(from, to)) std::abort();
  const std::string log = wal_path_for_database(to);
  (void)remove_file(log);
  auto pool = BufferPool::open_buffer_pool(to, kDefaultPoolFrames, std::nullopt);
  auto wal = open_wal_writer(log, 1, std::nullopt);
  if (!pool || !wal) std::abort();
  // The copy on stable storage first, so that no timed sync pays for it.
  if (!pool->file().sync()) std::abort();
  return TransactionManager::from_parts(std::move(*pool), std::move(*wal), kFirstFreeTxid);
}

struct Template {
  std::string path;
  explicit Template(const std::string& name, uint32_t pages, bool dead) : path(bench_path(name)) {
    build_file(path, pages, dead);
  }
  ~Template() { (void)remove_file(path); }
};

void BM_GcPass10kPages10PercentDead(benchmark::State& state) {
  static Template tpl("tpl_dead", kPages, true);
  const std::string work = bench_path("gc_work");
  uint64_t removed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto tm = open_copy(tpl.path, work);
    state.ResumeTiming();
    auto r = tm->collect_garbage();
    if (!r || r->first != kPages) std::abort();
    removed = r->second;
    state.PauseTiming();
    tm.reset();
    state.ResumeTiming();
  }
  state.counters["removed"] = static_cast<double>(removed);
  state.counters["pages"] = kPages;
  (void)remove_file(work);
  (void)remove_file(wal_path_for_database(work));
}
BENCHMARK(BM_GcPass10kPages10PercentDead)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_GcPass10kPagesNothingToPurge(benchmark::State& state) {
  static Template tpl("tpl_clean", kPages, false);
  const std::string work = bench_path("gc_clean_work");
  auto tm = open_copy(tpl.path, work);
  for (auto _ : state) {
    auto r = tm->collect_garbage();
    if (!r || r->second != 0) std::abort();
  }
  state.counters["pages"] = kPages;
  tm.reset();
  (void)remove_file(work);
  (void)remove_file(wal_path_for_database(work));
}
BENCHMARK(BM_GcPass10kPagesNothingToPurge)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_PlainScan10kPages(benchmark::State& state) {
  static Template tpl("tpl_dead", kPages, true);
  const std::string work = bench_path("scan_work");
  auto tm = open_copy(tpl.path, work);
  uint64_t visible = 0;
  for (auto _ : state) {
    visible = 0;
    const uint64_t reader = kNoTransaction;
    for (uint32_t p = 1; p <= kPages; ++p) {
      auto r = tm->scan_page_visible(reader, p);
      if (!r) std::abort();
      visible += r->first.size();
    }
  }
  state.counters["visible"] = static_cast<double>(visible);
  tm.reset();
  (void)remove_file(work);
  (void)remove_file(wal_path_for_database(work));
}
BENCHMARK(BM_PlainScan10kPages)->Unit(benchmark::kMillisecond)->Iterations(5);

// Checkpoint with D dirty pages in a file of F pages: args (F, D).
void BM_Checkpoint(benchmark::State& state) {
  const auto file_pages = static_cast<uint32_t>(state.range(0));
  const auto dirty = static_cast<uint32_t>(state.range(1));
  Template tpl("tpl_ck_" + std::to_string(file_pages), file_pages, false);
  const std::string work = bench_path("ck_work");
  auto tm = open_copy(tpl.path, work);
  // Each iteration adds one small row to D pages (ten iterations fit).
  for (auto _ : state) {
    state.PauseTiming();
    auto t = tm->begin_transaction();
    if (!t) std::abort();
    for (uint32_t k = 0; k < dirty; ++k) {
      const uint32_t page = 1 + static_cast<uint32_t>((uint64_t{k} * file_pages) / dirty);
      if (!tm->insert_record(*t, page, "x")) std::abort();
    }
    if (!tm->commit_transaction(*t)) std::abort();
    state.ResumeTiming();
    if (!tm->write_checkpoint()) std::abort();
  }
  state.counters["dirty"] = dirty;
  tm.reset();
  (void)remove_file(work);
  (void)remove_file(wal_path_for_database(work));
}
BENCHMARK(BM_Checkpoint)
    ->Args({1000, 16})
    ->Args({10000, 16})
    ->Args({1000, 512})
    ->Args({10000, 512})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace
}  // namespace zok

BENCHMARK_MAIN();
