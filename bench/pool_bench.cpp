// Buffer pool: fetch and unpin of pages already cached (one hash lookup
// each), and a miss-heavy walk that reclaims a clean frame on every fetch.
// The files live in $ZOK_BENCH_DIR (default /tmp).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "buffer/pool.h"
#include "platform/env.h"
#include "platform/file.h"

namespace zok {
namespace {

std::string bench_path(const char* name) {
  const std::string dir = get_env("ZOK_BENCH_DIR").value_or("/tmp");
  const std::string p = dir + "/zok_pool_bench_" + std::to_string(::getpid()) + "_" + name;
  (void)remove_file(p);
  return p;
}

// `pages` data pages in a fresh file, written and uncached.
BufferPool make_pool(const std::string& path, std::size_t capacity, uint32_t pages,
                     std::vector<uint32_t>& ids) {
  auto pool = BufferPool::open_buffer_pool(path, capacity, std::nullopt);
  if (!pool) std::abort();
  for (uint32_t k = 0; k < pages; ++k) {
    auto made = pool->pool_new_page(static_cast<uint8_t>(PageType::Data));
    if (!made) std::abort();
    (void)mvcc_insert_version(pool->frame(made->second).page, 1, "a row of the benchmark");
    pool->mark_frame_dirty(made->second, 0);
    pool->unpin_frame(made->second);
    ids.push_back(made->first);
  }
  if (!pool->flush_dirty_frames()) std::abort();
  return std::move(*pool);
}

// Fetch and unpin, cycling over the given number of pages in order. 1024
// pages stay cached in the 2048 frames; with 4096 every fetch misses,
// reclaims a clean frame by CLOCK and reads and parses one page from the
// page cache.
void BM_PoolFetchUnpin(benchmark::State& state) {
  const auto pages = static_cast<std::size_t>(state.range(0));
  const std::string path = bench_path(pages <= kDefaultPoolFrames ? "hit" : "miss");
  std::vector<uint32_t> ids;
  BufferPool pool = make_pool(path, kDefaultPoolFrames, static_cast<uint32_t>(pages), ids);
  std::size_t k = 0;
  for (auto _ : state) {
    auto f = pool.pool_fetch(ids[k]);
    if (!f) {
      state.SkipWithError("fetch failed");
      break;
    }
    benchmark::DoNotOptimize(f);
    pool.unpin_frame(*f);
    k = (k + 1) % pages;
  }
  state.SetItemsProcessed(state.iterations());
  (void)remove_file(path);
}
BENCHMARK(BM_PoolFetchUnpin)->Arg(1024)->Arg(4096);

// Through the RAII guard, as callers use it.
void BM_PoolFetchPinnedGuardCached(benchmark::State& state) {
  const std::string path = bench_path("guard");
  std::vector<uint32_t> ids;
  BufferPool pool = make_pool(path, kDefaultPoolFrames, 1024, ids);
  std::size_t k = 0;
  for (auto _ : state) {
    auto pin = fetch_pinned(pool, ids[k]);
    benchmark::DoNotOptimize(pin->page().slot_count);
    k = (k + 1) & 1023;
  }
  state.SetItemsProcessed(state.iterations());
  (void)remove_file(path);
}
BENCHMARK(BM_PoolFetchPinnedGuardCached);


}  // namespace
}  // namespace zok

BENCHMARK_MAIN();
