// Throughput of page sealing (seal_page then open_page, as one page write and
// one page read of a sealed database) against a plain copy of the same pages.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "storage/cipher.h"
#include "storage/page.h"

namespace {

// The timed loops step through the pages with i % kPages, so consecutive iterations work on
// different buffers and wrap to the first after 256.
constexpr size_t kPages = 256;  // 1 MiB working set

// The fixed seed gives the same contents on each run. Only the first kSealedPageBody bytes get
// random data, the low byte of each draw; the rest of the page stays zero.
std::vector<zok::Bytes> make_pages() {
  std::mt19937 rng(1);
  std::vector<zok::Bytes> pages(kPages, zok::Bytes(zok::kPageSize, '\0'));
  for (auto& p : pages) {
    for (size_t i = 0; i < zok::kSealedPageBody; ++i) p[i] = static_cast<char>(rng());
  }
  return pages;
}

zok::PageKey bench_key() {
  std::array<uint8_t, zok::kPageKeySize> b{};
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
  return zok::PageKey(b);
}

void BM_SealAndOpenPage(benchmark::State& state) {
  auto pages = make_pages();
  const zok::PageKey key = bench_key();
  size_t i = 0;
  for (auto _ : state) {
    char* p = pages[i % kPages].data();
    // Ids run from 1 to 256, so index 0 is never passed as page id 0. Sealing and opening get the
    // same id.
    const auto id = static_cast<uint32_t>(i % kPages + 1);
    if (!zok::seal_page(p, key, id) || !zok::open_page(p, key, id)) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(p);
    ++i;
  }
  // A page counts once per iteration although it is both sealed and opened, so the rate is for
  // whole round trips.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * zok::kPageSize);
}
BENCHMARK(BM_SealAndOpenPage);

// Sealing works in place and nothing opens the page again, so from the second lap on the input is
// the output of the previous seal.
void BM_SealPage(benchmark::State& state) {
  auto pages = make_pages();
  const zok::PageKey key = bench_key();
  size_t i = 0;
  for (auto _ : state) {
    char* p = pages[i % kPages].data();
    if (!zok::seal_page(p, key, 1)) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(p);
    ++i;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * zok::kPageSize);
}
BENCHMARK(BM_SealPage);

// A page through memory twice, the work a plain read and write do.
void BM_MemcpyPage(benchmark::State& state) {
  auto pages = make_pages();
  zok::Bytes scratch(zok::kPageSize, '\0');
  size_t i = 0;
  for (auto _ : state) {
    char* p = pages[i % kPages].data();
    std::memcpy(scratch.data(), p, zok::kPageSize);
    // Makes the first copy count as visible in memory, so the compiler can't merge the two copies
    // or drop them.
    benchmark::ClobberMemory();
    std::memcpy(p, scratch.data(), zok::kPageSize);
    benchmark::DoNotOptimize(p);
    ++i;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * zok::kPageSize);
}
BENCHMARK(BM_MemcpyPage);

void BM_SealAndOpenWalRecord(benchmark::State& state) {
  const zok::PageKey key = bench_key();
  const zok::Bytes record(static_cast<size_t>(state.range(0)), 'r');
  for (auto _ : state) {
    auto frame = zok::seal_wal_record(record, key);
    auto back = zok::open_wal_frame(*frame, &key);
    benchmark::DoNotOptimize(back);
  }
  // Counts the bytes of the record passed in, not the length of the sealed frame.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SealAndOpenWalRecord)->Arg(64)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
