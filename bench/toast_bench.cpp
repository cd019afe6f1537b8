// Out-of-line values of 100 KB: writing a chain (26 chunk pages written
// through, then one sync of the database file), a row of four such values
// (one sync for all), and reading a chain back from cached frames and from
// the file through a pool too small to hold it. The files live in
// $ZOK_BENCH_DIR (default /tmp).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "buffer/pool.h"
#include "platform/env.h"
#include "platform/file.h"
#include "tx/toast.h"

namespace zok {
namespace {

constexpr std::size_t kValueBytes = 100 * 1024;

std::string bench_path(const char* name) {
  const std::string dir = get_env("ZOK_BENCH_DIR").value_or("/tmp");
  const std::string p = dir + "/zok_toast_bench_" + std::to_string(::getpid()) + "_" + name;
  (void)remove_file(p);
  return p;
}

std::string large_text(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (seed + i) % 26);
  return s;
}

BufferPool open_pool(const std::string& path, std::size_t frames) {
  auto pool = BufferPool::open_buffer_pool(path, frames, std::nullopt);
  if (!pool) std::abort();
  return std::move(*pool);
}

void BM_ToastWrite100K(benchmark::State& state) {
  const std::string path = bench_path("write");
  BufferPool pool = open_pool(path, kDefaultPoolFrames);
  const std::string text = large_text(kValueBytes, 1);
  for (auto _ : state) {
    auto v = toast_value(pool, Value::text(text));
    if (!v) std::abort();
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kValueBytes));
  (void)remove_file(path);
}
BENCHMARK(BM_ToastWrite100K)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ToastRowFour100K(benchmark::State& state) {
  const std::string path = bench_path("row");
  BufferPool pool = open_pool(path, kDefaultPoolFrames);
  const std::string text = large_text(kValueBytes, 2);
  for (auto _ : state) {
    state.PauseTiming();
    Row row;
    for (const char* name : {"a", "b", "c", "d"}) row.emplace(name, Value::text(text));
    state.ResumeTiming();
    auto r = toast_row(pool, std::move(row));
    if (!r) std::abort();
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 4 * kValueBytes));
  (void)remove_file(path);
}
BENCHMARK(BM_ToastRowFour100K)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ToastRead100KCached(benchmark::State& state) {
  const std::string path = bench_path("read_cached");
  BufferPool pool = open_pool(path, kDefaultPoolFrames);
  auto ref = toast_write(pool, large_text(kValueBytes, 3));
  if (!ref) std::abort();
  for (auto _ : state) {
    auto v = detoast_value(pool, Value::toast(*ref));
    if (!v) std::abort();
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kValueBytes));
  (void)remove_file(path);
}
BENCHMARK(BM_ToastRead100KCached)->Unit(benchmark::kMicrosecond);

// 64 chains read in turn through 16 frames: every chunk page is a miss read
// from the file (the kernel's page cache) into a reclaimed clean frame.
void BM_ToastRead100KFromFile(benchmark::State& state) {
  const std::string path = bench_path("read_file");
  std::vector<ToastRef> refs;
  {
    BufferPool writer = open_pool(path, kDefaultPoolFrames);
    for (int i = 0; i < 64; ++i) {
      auto ref = toast_write(writer, large_text(kValueBytes, static_cast<char>(i)));
      if (!ref) std::abort();
      refs.push_back(*ref);
    }
  }
  BufferPool pool = open_pool(path, 16);
  std::size_t k = 0;
  for (auto _ : state) {
    auto v = detoast_value(pool, Value::toast(refs[k]));
    if (!v) std::abort();
    benchmark::DoNotOptimize(v);
    k = (k + 1) % refs.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kValueBytes));
  (void)remove_file(path);
}
BENCHMARK(BM_ToastRead100KFromFile)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zok

BENCHMARK_MAIN();
