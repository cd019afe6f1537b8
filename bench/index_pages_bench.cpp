// Index pages: persisting and loading a 1M-entry B-tree (nodes per second),
// and equality lookups straight over the pages next to lookups of the same
// tree in memory.
#include "buffer/pool.h"
#include "index/btree.h"
#include "index/paged_read.h"
#include "index/persist.h"
#include "storage/page.h"
#include "types/key.h"
#include "types/value.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>

namespace zok {
namespace {

// Builds one tree of a million integer keys, writes it once to a temporary database file, and
// times persisting it whole or after a single change, loading it, and looking keys up through
// pages or in memory. The tree and the file come from function-local statics, so the first case to
// need them builds them before its timed loop and later cases share them. Cases that read the file
// go through open_written, which makes sure it exists first. Failed setup aborts the process,
// while a failed persist or lookup is reported through SkipWithError.
constexpr int kEntries = 1'000'000;

Bytes key_of(int64_t i) { return encode_key(Value::int64(i)); }

// Built on the first call and shared read-only afterwards. Entry i gets page i / 100 and slot i %
// 100, so 12345 maps to page 123, slot 45, and the last entry to page 9999, slot 99.
const BTree& in_memory_tree() {
  static const BTree tree = [] {
    std::vector<IndexEntry> entries;
    entries.reserve(kEntries);
    for (int i = 0; i < kEntries; ++i) {
      entries.push_back(IndexEntry{key_of(i), RowId{static_cast<uint32_t>(i / 100), static_cast<uint16_t>(i % 100)}, ""});
    }
    auto built = bulk_build(std::move(entries));
    if (!built) std::abort();
    return std::move(*built);
  }();
  return tree;
}

// The static initializer clears what an earlier run left behind, once per process. Later calls
// only return the path, so files created in between survive.
std::string bench_dir() {
  static const std::string dir = [] {
    auto d = std::filesystem::temp_directory_path() / "zok-index-pages-bench";
    std::filesystem::remove_all(d);
    std::filesystem::create_directories(d);
    return d.string();
  }();
  return dir;
}

// A new database file with page 1 in place.
BufferPool fresh_pool(const std::string& name, std::size_t frames) {
  const std::string path = bench_dir() + "/" + name;
  // BM_PersistFullRelocation asks for the same name in every iteration, so the old file has to go
  // before the open.
  std::filesystem::remove(path);
  auto pool = BufferPool::open_buffer_pool(path, frames, std::nullopt);
  if (!pool || !pool->file().allocate_page(static_cast<uint8_t>(PageType::Catalog))) std::abort();
  return std::move(*pool);
}

// The 1M-entry tree persisted and written once; its root.
uint32_t written_tree_root() {
  static const uint32_t root = [] {
    BufferPool pool = fresh_pool("written.zok", kDefaultPoolFrames);
    // A copy, so that persisting leaves the shared tree as it was built.
    BTree tree = in_memory_tree();
    std::vector<PageImage> images;
    auto r = persist_btree(pool, tree, 0, true, images);
    if (!r) std::abort();
    // persist_btree hands back page images, and this loop writes them to the file that
    // open_written opens later.
    for (const auto& [id, image] : images) {
      if (!pool.file().write_page(id, image)) std::abort();
    }
    return *r;
  }();
  return root;
}

BufferPool open_written(std::size_t frames) {
  // Called for its effect, the result is dropped: it writes the file if no case has done so yet,
  // for example when BM_LookupEqPaged runs alone.
  written_tree_root();
  auto pool = BufferPool::open_buffer_pool(bench_dir() + "/written.zok", frames, std::nullopt);
  if (!pool) std::abort();
  return std::move(*pool);
}

void BM_PersistFullRelocation(benchmark::State& state) {
  const BTree& source = in_memory_tree();
  std::size_t nodes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    BufferPool pool = fresh_pool("persist.zok", kDefaultPoolFrames);
    BTree tree = source;
    std::vector<PageImage> images;
    state.ResumeTiming();
    auto root = persist_btree(pool, tree, 0, true, images);
    if (!root) state.SkipWithError(root.error().message.c_str());
    nodes += images.size();
    benchmark::DoNotOptimize(images.data());
    state.PauseTiming();
    // Images and tree are released while the clock is stopped, so freeing them does not count as
    // persisting.
    images.clear();
    tree = BTree{};
    state.ResumeTiming();
  }
  state.counters["nodes/s"] = benchmark::Counter(static_cast<double>(nodes), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PersistFullRelocation)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PersistInPlaceOneDirtyLeaf(benchmark::State& state) {
  BufferPool pool = open_written(kDefaultPoolFrames);
  BTree tree = load_btree(pool, written_tree_root());
  std::mt19937 rng(3);
  std::size_t nodes = 0;
  for (auto _ : state) {
    const int i = static_cast<int>(rng() % kEntries);
    // Moves one entry to the next slot, for example key 12345 from slot 45 to slot 46 of page 123,
    // which leaves a change to persist.
    update_row_id(tree, key_of(i), static_cast<uint32_t>(i / 100), static_cast<uint16_t>(i % 100),
                  static_cast<uint32_t>(i / 100), static_cast<uint16_t>(i % 100 + 1));
    std::vector<PageImage> images;
    auto root = persist_btree(pool, tree, written_tree_root(), true, images);
    if (!root) state.SkipWithError(root.error().message.c_str());
    nodes += images.size();
    update_row_id(tree, key_of(i), static_cast<uint32_t>(i / 100), static_cast<uint16_t>(i % 100 + 1),
                  static_cast<uint32_t>(i / 100), static_cast<uint16_t>(i % 100));
    // The second update put the old row id back. Clearing the dirty set too lets the next
    // iteration persist only its own change.
    tree.dirty.clear();
  }
  state.counters["nodes/s"] = benchmark::Counter(static_cast<double>(nodes), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PersistInPlaceOneDirtyLeaf);

void BM_LoadBtree(benchmark::State& state) {
  const uint32_t root = written_tree_root();
  std::size_t nodes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A new pool for each iteration, so no page is still in a frame from the previous load.
    BufferPool pool = open_written(kDefaultPoolFrames);
    state.ResumeTiming();
    BTree tree = load_btree(pool, root);
    nodes += tree.nodes.size();
    state.PauseTiming();
    tree = BTree{};
    state.ResumeTiming();
  }
  state.counters["nodes/s"] = benchmark::Counter(static_cast<double>(nodes), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LoadBtree)->Unit(benchmark::kMillisecond)->Iterations(3);

// Frames: the engine's 2048 (most leaves come from the file through the OS
// cache) or enough for the whole tree.
void BM_LookupEqPaged(benchmark::State& state) {
  BufferPool pool = open_written(static_cast<std::size_t>(state.range(0)));
  const uint32_t root = written_tree_root();
  // BM_LookupEqInMemory uses the same seed, so both cases draw the same sequence of keys.
  std::mt19937 rng(5);
  // Warm the pool once.
  for (int i = 0; i < kEntries; i += 64) (void)lookup_eq_paged(pool, root, key_of(i));
  for (auto _ : state) {
    auto rows = lookup_eq_paged(pool, root, key_of(static_cast<int64_t>(rng() % kEntries)));
    if (!rows || rows->size() != 1) state.SkipWithError("lookup missed");
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupEqPaged)->Arg(static_cast<int64_t>(kDefaultPoolFrames))->Arg(20000);

void BM_LookupEqInMemory(benchmark::State& state) {
  const BTree& tree = in_memory_tree();
  std::mt19937 rng(5);
  for (auto _ : state) {
    auto rows = lookup_row_ids(tree, key_of(static_cast<int64_t>(rng() % kEntries)));
    if (rows.size() != 1) state.SkipWithError("lookup missed");
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupEqInMemory);

}  // namespace
}  // namespace zok

BENCHMARK_MAIN();
