// Cache upkeep after a write.
//
//   BM_InvalidateAfterWrite/<others>  invalidate_after_write of one schema
//                                     holding 8 cached selects and 8 cached
//                                     aggregates, beside <others> cached
//                                     entries of other schemas (0, 10,000):
//                                     the cost must not grow with them
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "engine/executor/cache_upkeep.h"

namespace zok {
namespace {

struct BenchDir {
  std::string path;
  BenchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zok-upkeepbench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

void fill_schema(Executor& ex, const std::string& schema, int entries) {
  {
    auto sel = ex.select_cache.lock();
    for (int i = 0; i < entries; ++i) {
      (*sel)[schema].emplace(fmt::format("sel:{}:{}", schema, i), StatementResult::affected(1));
    }
  }
  auto agg = ex.aggregate_cache.lock();
  for (int i = 0; i < entries; ++i) (*agg)[schema].emplace(fmt::format("agg:{}:{}", schema, i), Row{});
}

void BM_InvalidateAfterWrite(benchmark::State& state) {
  BenchDir dir;
  const std::string path = dir.path + "/db.zok";
  auto manager = TransactionManager::create_for_tests(path, std::nullopt);
  if (!manager) std::abort();
  Executor ex(std::move(*manager), path, Catalog{});
  const int others = static_cast<int>(state.range(0));
  // Other schemas, 100 cached entries each (half selects, half aggregates).
  for (int s = 0; s < others / 100; ++s) fill_schema(ex, fmt::format("S{}", s), 50);
  for (auto _ : state) {
    state.PauseTiming();
    fill_schema(ex, "A", 8);
    state.ResumeTiming();
    invalidate_after_write(ex, "A");
  }
}
BENCHMARK(BM_InvalidateAfterWrite)->Arg(0)->Arg(10'000);

}  // namespace
}  // namespace zok

BENCHMARK_MAIN();
