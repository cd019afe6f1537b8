// The in-memory B-tree against std::map<std::string, RowId> holding the same
// keys: 1M 8-byte big-endian keys, inserted in random and in ascending
// order, bulk-built from sorted entries, probed by equality and scanned in
// ranges. Figures are items (entries) per second.
//
// Long keys: 20,000 keys of 8, 1,000 and 2,000 bytes (the longest admitted
// is 2,006), inserted in random order and probed by equality, the tree next
// to the map; each insertion and bulk build also reports the index pages the
// tree takes per 1,000 entries (one page per node) and its depth.
#include "index/btree.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdint>
#include <map>
#include <numeric>
#include <random>

namespace zok {
namespace {

// Times the same inserts, builds, lookups and range scans on a B-tree and on a std::map. The value
// generators feed key_of, and built_tree and built_map keep one filled container each for the read
// benchmarks, so those must leave them unchanged. Both containers take the same keys in the same
// shuffled order with the same row ids, and the probes come from fixed seeds, which keeps the
// figures comparable. The long-key half builds its own containers for each key length. Setup stays
// outside the timed loop or between PauseTiming and ResumeTiming.
constexpr std::size_t kEntries = 1'000'000;
// One benchmark iteration does this many lookups, so SetItemsProcessed must multiply by it. The
// reported time per iteration covers 1,000 lookups, not one.
constexpr std::size_t kProbesPerIteration = 1000;
constexpr std::size_t kRangeLength = 1000;  // entries per range scan

// The highest byte goes first, so comparing keys byte by byte gives numeric order: 258 becomes six
// zero bytes, then 1, then 2. The range scans depend on this order.
Bytes key_of(uint64_t v) {
  Bytes k(8, '\0');
  for (int i = 0; i < 8; ++i) k[i] = static_cast<char>(v >> (56 - 8 * i));
  return k;
}

// Spread values so random and sequential orders cover the same key set.
uint64_t value_at(std::size_t i) { return static_cast<uint64_t>(i) * 2654435761u; }

// Strictly ascending without duplicates: the largest product, 999,999 times the multiplier, is
// about 2.65e15 and does not wrap in 64 bits.
const std::vector<uint64_t>& ascending_values() {
  static const std::vector<uint64_t> v = [] {
    std::vector<uint64_t> out(kEntries);
    for (std::size_t i = 0; i < kEntries; ++i) out[i] = value_at(i);
    return out;
  }();
  return v;
}

const std::vector<uint64_t>& shuffled_values() {
  static const std::vector<uint64_t> v = [] {
    // Shuffles a copy, because ascending_values hands out a shared vector that must stay in order.
    std::vector<uint64_t> out = ascending_values();
    // The fixed seed gives the same insertion order on each run of the same build.
    std::mt19937_64 rng(42);
    std::shuffle(out.begin(), out.end(), rng);
    return out;
  }();
  return v;
}

std::vector<Bytes> keys_in(const std::vector<uint64_t>& values) {
  std::vector<Bytes> keys;
  keys.reserve(values.size());
  for (uint64_t v : values) keys.push_back(key_of(v));
  return keys;
}

// Gives entry i a distinct row id, 64 slots to a page and pages counted from 2: i = 130 gives page
// 4, slot 2.
RowId row_of(std::size_t i) { return RowId{static_cast<uint32_t>(i / 64 + 2), static_cast<uint16_t>(i % 64)}; }

// Built once, on the first call, and then shared. Callers fetch it before their timed loop, so the
// million insertions are not measured, and a benchmark function that is run again does not pay for
// them twice.
const BTree& built_tree() {
  static const BTree tree = [] {
    BTree t = new_btree();
    const auto keys = keys_in(shuffled_values());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const RowId r = row_of(i);
      // A failed insertion ends the run, since a tree lacking keys would make the lookup figures
      // meaningless.
      if (!btree_insert(t, keys[i], r.page, r.slot, {})) std::abort();
    }
    return t;
  }();
  return tree;
}

// The map counterpart of built_tree: the same shuffled keys, each with the same row_of(i), so a
// probe finds equal data in both.
const std::map<std::string, RowId>& built_map() {
  static const std::map<std::string, RowId> map = [] {
    std::map<std::string, RowId> m;
    const auto keys = keys_in(shuffled_values());
    for (std::size_t i = 0; i < keys.size(); ++i) m.emplace(keys[i], row_of(i));
    return m;
  }();
  return map;
}

void BM_BTreeInsert(benchmark::State& state, bool random) {
  // The keys are encoded before the loop, so only the container's work is timed. Both orders hold
  // the same key set; only the order of arrival differs.
  const auto keys = keys_in(random ? shuffled_values() : ascending_values());
  for (auto _ : state) {
    BTree tree = new_btree();
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const RowId r = row_of(i);
      benchmark::DoNotOptimize(btree_insert(tree, keys[i], r.page, r.slot, {}));
    }
    state.PauseTiming();
    tree = BTree{};  // freeing is not insertion
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys.size()));
}

void BM_MapInsert(benchmark::State& state, bool random) {
  const auto keys = keys_in(random ? shuffled_values() : ascending_values());
  for (auto _ : state) {
    std::map<std::string, RowId> map;
    for (std::size_t i = 0; i < keys.size(); ++i) map.emplace(keys[i], row_of(i));
    benchmark::DoNotOptimize(map.size());
    // Emptying the map while the timer is stopped leaves the destructor at the end of the
    // iteration almost nothing to free in timed code.
    state.PauseTiming();
    map = {};
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys.size()));
}

void BM_BTreeBulkBuild(benchmark::State& state) {
  const auto keys = keys_in(ascending_values());
  std::vector<IndexEntry> sorted;
  sorted.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) sorted.push_back(IndexEntry{keys[i], row_of(i), {}});
  // bulk_build is given its entries in key order. The row ids travel with their keys inside
  // IndexEntry, so sorting cannot separate them.
  std::sort(sorted.begin(), sorted.end(), [](const IndexEntry& a, const IndexEntry& b) { return a.key < b.key; });
  for (auto _ : state) {
    state.PauseTiming();
    // bulk_build takes its input by move, so each iteration needs a new copy, made while the timer
    // is stopped.
    std::vector<IndexEntry> input = sorted;
    state.ResumeTiming();
    auto tree = bulk_build(std::move(input));
    benchmark::DoNotOptimize(tree->root);
    state.PauseTiming();
    tree = BTree{};
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys.size()));
}

// The map's nearest equivalent: construction from sorted pairs with hints.
void BM_MapBuildSorted(benchmark::State& state) {
  auto keys = keys_in(ascending_values());
  std::sort(keys.begin(), keys.end());
  for (auto _ : state) {
    std::map<std::string, RowId> map;
    // The end hint makes each insertion constant time on average, but only because the keys
    // ascend. Unsorted keys would still be stored correctly, at the cost of a normal search.
    for (std::size_t i = 0; i < keys.size(); ++i) map.emplace_hint(map.end(), keys[i], row_of(i));
    benchmark::DoNotOptimize(map.size());
    state.PauseTiming();
    map = {};
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys.size()));
}

// Draws 64,000 keys with repeats, picking indexes from 0 to 999,999, so each probe is a stored
// key. BM_MapLookupEq relies on that when it dereferences the iterator without comparing it to
// end().
std::vector<Bytes> probe_keys() {
  std::vector<Bytes> probes;
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<std::size_t> pick(0, kEntries - 1);
  for (std::size_t i = 0; i < 64 * kProbesPerIteration; ++i) probes.push_back(key_of(value_at(pick(rng))));
  return probes;
}

// The ten largest entries: the end of a descending key-order scan.
void BM_BTreeLastTen(benchmark::State& state) {
  const BTree& tree = built_tree();
  for (auto _ : state) {
    auto last = last_n(tree, 10);
    benchmark::DoNotOptimize(last.data());
  }
}

void BM_BTreeLookupEq(benchmark::State& state) {
  const BTree& tree = built_tree();
  const auto probes = probe_keys();
  std::size_t next = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kProbesPerIteration; ++i) {
      // The position carries over between iterations and wraps after 64 of them, so successive
      // batches probe different keys.
      auto rows = lookup_row_ids(tree, probes[next++ % probes.size()]);
      benchmark::DoNotOptimize(rows.data());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kProbesPerIteration));
}

// Sends the probes of BM_BTreeLookupEq through leaf_entries_for_key instead of lookup_row_ids, so
// comparing the two figures shows the difference between the calls.
void BM_BTreePointProbe(benchmark::State& state) {
  const BTree& tree = built_tree();
  const auto probes = probe_keys();
  std::size_t next = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kProbesPerIteration; ++i) {
      benchmark::DoNotOptimize(leaf_entries_for_key(tree, probes[next++ % probes.size()]));
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kProbesPerIteration));
}

void BM_MapLookupEq(benchmark::State& state) {
  const auto& map = built_map();
  const auto probes = probe_keys();
  std::size_t next = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kProbesPerIteration; ++i) {
      auto it = map.find(probes[next++ % probes.size()]);
      benchmark::DoNotOptimize(it->second);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kProbesPerIteration));
}

void BM_BTreeRangeVisit(benchmark::State& state) {
  const BTree& tree = built_tree();
  const auto probes = probe_keys();
  std::size_t next = 0;
  std::size_t seen = 0;
  uint64_t sum = 0;
  const EntryVisitor visit = [&](BytesView key, BytesView) {
    // Reading a key byte and later passing the sum to DoNotOptimize keeps the visit from being
    // optimized away. Index 7 is valid because these keys have eight bytes.
    sum += static_cast<uint8_t>(key[7]);
    ++seen;
  };
  for (auto _ : state) {
    const Bytes& lo = probes[next++ % probes.size()];
    // Keys are value_at(i) for ascending i: a range of kRangeLength entries.
    uint64_t v = 0;
    // Undoes key_of. The cast to uint8_t matters where char is signed: a byte of 0x80 or more
    // would otherwise be sign-extended and set the upper bits of v.
    for (char c : lo) v = (v << 8) | static_cast<uint8_t>(c);
    // Stored values lie one multiplier apart, so 999 steps up is the last key of the range: from
    // index 5 it is index 1004.
    const Bytes hi = key_of(v + (kRangeLength - 1) * uint64_t{2654435761u});
    range_visit(tree, lo, hi, visit);
  }
  benchmark::DoNotOptimize(sum);
  // Counts the entries visited instead of assuming 1,000 per scan, because a range starting near
  // the top runs out early: from index 999,500 only 500 keys are left.
  state.SetItemsProcessed(static_cast<int64_t>(seen));
}

void BM_BTreeRangeEntries(benchmark::State& state) {
  const BTree& tree = built_tree();
  const auto probes = probe_keys();
  std::size_t next = 0;
  std::size_t seen = 0;
  for (auto _ : state) {
    const Bytes& lo = probes[next++ % probes.size()];
    uint64_t v = 0;
    for (char c : lo) v = (v << 8) | static_cast<uint8_t>(c);
    const Bytes hi = key_of(v + (kRangeLength - 1) * uint64_t{2654435761u});
    // Collects the range into a container, unlike BM_BTreeRangeVisit, which passes each entry to a
    // callback. Both use the same bounds.
    auto entries = range_from_keys(tree, lo, hi);
    seen += entries.size();
    benchmark::DoNotOptimize(entries.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(seen));
}

void BM_MapRangeScan(benchmark::State& state) {
  const auto& map = built_map();
  const auto probes = probe_keys();
  std::size_t next = 0;
  std::size_t seen = 0;
  uint64_t sum = 0;
  for (auto _ : state) {
    const Bytes& lo = probes[next++ % probes.size()];
    uint64_t v = 0;
    for (char c : lo) v = (v << 8) | static_cast<uint8_t>(c);
    const Bytes hi = key_of(v + (kRangeLength - 1) * uint64_t{2654435761u});
    // The upper bound is included, so a range away from the top yields exactly kRangeLength
    // entries.
    for (auto it = map.lower_bound(lo); it != map.end() && it->first <= hi; ++it) {
      sum += static_cast<uint8_t>(it->first[7]);
      ++seen;
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(static_cast<int64_t>(seen));
}

// --- Long keys ---------------------------------------------------------------

constexpr std::size_t kSizedEntries = 20'000;

// The 8-byte key of value_at(i) followed by filler that differs per key, to
// `len` bytes: keys order by their first eight bytes, as encoded values do.
std::vector<Bytes> sized_keys(std::size_t len) {
  // Takes the first 20,000 shuffled values for each length, so the keys arrive unsorted and the
  // lengths share the same leading eight bytes.
  const auto& values = shuffled_values();
  std::vector<Bytes> keys;
  keys.reserve(kSizedEntries);
  for (std::size_t i = 0; i < kSizedEntries; ++i) {
    Bytes k = key_of(values[i]);
    k.resize(len);
    // Starts at byte 8 to leave the ordering prefix intact, and a length of 8 adds nothing. The
    // letters run cyclically from a start set by the value: for value 0, byte 8 is 'i' and byte 9
    // is 'j'.
    for (std::size_t j = 8; j < len; ++j) k[j] = static_cast<char>('a' + (values[i] + j) % 26);
    keys.push_back(std::move(k));
  }
  return keys;
}

// Follows the first child down to a leaf, so a root that is itself a leaf gives 1. The nodes on
// that path must be in tree.nodes.
std::size_t tree_depth(const BTree& tree) {
  std::size_t depth = 1;
  for (uint32_t id = tree.root; !tree.nodes.at(id).is_leaf(); id = tree.nodes.at(id).children.front()) {
    ++depth;
  }
  return depth;
}

// Assumes the tree holds all kSizedEntries keys: 400 nodes would report 20 pages per 1,000. Each
// call overwrites the counters, so the last iteration's values remain.
void report_shape(benchmark::State& state, const BTree& tree) {
  state.counters["pages_per_1000"] =
      static_cast<double>(tree.nodes.size()) * 1000.0 / static_cast<double>(kSizedEntries);
  state.counters["depth"] = static_cast<double>(tree_depth(tree));
}

void BM_SizedBTreeInsert(benchmark::State& state) {
  const auto keys = sized_keys(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    BTree tree = new_btree();
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const RowId r = row_of(i);
      benchmark::DoNotOptimize(btree_insert(tree, keys[i], r.page, r.slot, {}));
    }
    state.PauseTiming();
    // Must come before the tree is replaced, since it reads the nodes, and it runs with the timer
    // stopped.
    report_shape(state, tree);
    tree = BTree{};
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys.size()));
}

void BM_SizedMapInsert(benchmark::State& state) {
  const auto keys = sized_keys(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::map<std::string, RowId> map;
    for (std::size_t i = 0; i < keys.size(); ++i) map.emplace(keys[i], row_of(i));
    benchmark::DoNotOptimize(map.size());
    state.PauseTiming();
    map = {};
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys.size()));
}

void BM_SizedBTreeBulkBuild(benchmark::State& state) {
  auto keys = sized_keys(static_cast<std::size_t>(state.range(0)));
  // sized_keys returns shuffled keys, so they are sorted here, outside the loop. Row ids then
  // follow the sorted position.
  std::sort(keys.begin(), keys.end());
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<IndexEntry> input;
    input.reserve(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) input.push_back(IndexEntry{keys[i], row_of(i), {}});
    state.ResumeTiming();
    auto tree = bulk_build(std::move(input));
    state.PauseTiming();
    report_shape(state, *tree);
    tree = BTree{};
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys.size()));
}

// Picks only from the inserted keys, so each probe hits. The list must not be empty, or size() - 1
// would wrap around.
std::vector<Bytes> sized_probes(const std::vector<Bytes>& keys) {
  std::vector<Bytes> probes;
  std::mt19937_64 rng(11);
  std::uniform_int_distribution<std::size_t> pick(0, keys.size() - 1);
  for (std::size_t i = 0; i < 16 * kProbesPerIteration; ++i) probes.push_back(keys[pick(rng)]);
  return probes;
}

void BM_SizedBTreeLookupEq(benchmark::State& state) {
  const auto keys = sized_keys(static_cast<std::size_t>(state.range(0)));
  // Built anew on each call, not cached like built_tree, because the keys depend on the length
  // argument. It is finished before timing starts.
  BTree tree = new_btree();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const RowId r = row_of(i);
    if (!btree_insert(tree, keys[i], r.page, r.slot, {})) std::abort();
  }
  const auto probes = sized_probes(keys);
  std::size_t next = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kProbesPerIteration; ++i) {
      auto rows = lookup_row_ids(tree, probes[next++ % probes.size()]);
      benchmark::DoNotOptimize(rows.data());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kProbesPerIteration));
}

void BM_SizedMapLookupEq(benchmark::State& state) {
  const auto keys = sized_keys(static_cast<std::size_t>(state.range(0)));
  std::map<std::string, RowId> map;
  for (std::size_t i = 0; i < keys.size(); ++i) map.emplace(keys[i], row_of(i));
  const auto probes = sized_probes(keys);
  std::size_t next = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kProbesPerIteration; ++i) {
      auto it = map.find(probes[next++ % probes.size()]);
      benchmark::DoNotOptimize(it->second);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kProbesPerIteration));
}

// The middle argument names the variant and the last is passed as the random flag. Iterations(3)
// fixes the repeat count, as each iteration loads a million keys.
BENCHMARK_CAPTURE(BM_BTreeInsert, random, true)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_MapInsert, random, true)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_BTreeInsert, sequential, false)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_MapInsert, sequential, false)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BTreeBulkBuild)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MapBuildSorted)->Unit(benchmark::kMillisecond)->Iterations(3);
// With no fixed count, the library picks the number of iterations for these short read benchmarks.
BENCHMARK(BM_BTreeLookupEq);
BENCHMARK(BM_BTreeLastTen);
BENCHMARK(BM_BTreePointProbe);
BENCHMARK(BM_MapLookupEq);
BENCHMARK(BM_BTreeRangeVisit);
BENCHMARK(BM_BTreeRangeEntries);
BENCHMARK(BM_MapRangeScan);
// Each Arg is a key length in bytes, read back through state.range(0). Keep the lengths equal
// across the sized benchmarks so that tree and map results pair up.
BENCHMARK(BM_SizedBTreeInsert)->Arg(8)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SizedMapInsert)->Arg(8)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SizedBTreeBulkBuild)->Arg(8)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SizedBTreeLookupEq)->Arg(8)->Arg(1000)->Arg(2000);
BENCHMARK(BM_SizedMapLookupEq)->Arg(8)->Arg(1000)->Arg(2000);

}  // namespace
}  // namespace zok

BENCHMARK_MAIN();
