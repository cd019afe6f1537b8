/*
 * Keeps finished aggregate rows in a two-level map on the executor, schema first and key text
 * second. The intended order is to ask aggregate_cache_usable, build the key once, look it up, and
 * on a miss store the computed answer under the same key. Lookup, store and size hold the map's
 * lock until they return, so eviction and insertion happen as one step.
 */
#include "engine/select/aggregate_cache.h"

#include "engine/select/entry_scan.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

namespace zok {

namespace {

// One clock for every cache: only the order of uses matters.
std::atomic<uint64_t> g_use_clock{0};

// Relaxed order is enough: fetch_add alone gives concurrent callers different numbers, and no
// other data is published through the clock.
uint64_t next_use() { return g_use_clock.fetch_add(1, std::memory_order_relaxed) + 1; }

// Sorting pointers by name makes the text independent of the map's own order, so a and b bound in
// either order give one key. No parameters give "{}".
std::string params_text(const NameMap<Value>& params) {
  std::vector<const std::pair<const std::string, Value>*> sorted;
  sorted.reserve(params.size());
  for (const auto& p : params) sorted.push_back(&p);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  std::string out = "{";
  for (const auto* p : sorted) {
    out += debug_text(p->first);
    out += ':';
    value_debug_text_into(p->second, out);
    out += ',';
  }
  out += '}';
  return out;
}

}  // namespace

std::string aggregate_cache_key(const Executor& ex, std::string_view schema, const std::vector<ProjectionItem>& items,
                                const std::optional<FilterExpr>& filter) {
  return fmt::format("agg:{}:{}:{}:{}", schema, debug_text(items), debug_text(filter), params_text(ex.session.params));
}

bool aggregate_cache_usable(const Executor& ex, const std::optional<FilterExpr>& filter) {
  if (!ex.result_cache_enabled || ex.session.current_tx) return false;
  return !(filter && filter_has_exists(*filter));
}

std::optional<ResultRow> lookup_aggregate_cache(const Executor& ex, std::string_view schema, const std::string& key) {
  auto cache = ex.aggregate_cache.lock();
  auto bucket = cache->find(schema);
  if (bucket == cache->end()) return std::nullopt;
  auto it = bucket->second.find(key);
  if (it == bucket->second.end()) return std::nullopt;
  // A hit counts as a use, which moves the entry away from eviction.
  it->second.last_used = next_use();
  Row copy;
  for (const auto& [name, value] : it->second.row) copy.emplace(name, value_clone(value));
  return result_row_into_pair(std::move(copy));
}

void store_aggregate_cache(const Executor& ex, std::string_view schema, const std::string& key,
                           const ResultRow& answer) {
  auto cache = ex.aggregate_cache.lock();
  // The switch is read again under the lock because it may have been turned off while the answer
  // was computed; an older answer under this key is then dropped too.
  if (!ex.result_cache_enabled) {
    if (auto bucket = cache->find(schema); bucket != cache->end()) bucket->second.erase(key);
    return;
  }
  std::size_t total = 0;
  for (const auto& [name, bucket] : *cache) total += bucket.size();
  auto bucket = cache->find(schema);
  // Replacing an entry leaves the total unchanged, so a full cache evicts nothing for it.
  const bool replacing = bucket != cache->end() && bucket->second.contains(key);
  if (!replacing && total >= kAggregateCacheEntries) {
    // Full: the least recently used answer goes. A scan of at most
    // kAggregateCacheEntries entries, only when the cache is full.
    std::unordered_map<std::string, AggregateCacheEntry>* victim_bucket = nullptr;
    std::unordered_map<std::string, AggregateCacheEntry>::iterator victim;
    for (auto& [name, b] : *cache) {
      for (auto it = b.begin(); it != b.end(); ++it) {
        if (!victim_bucket || it->second.last_used < victim->second.last_used) {
          victim_bucket = &b;
          victim = it;
        }
      }
    }
    // Erasing waits until the loops end, since it invalidates the iterator they would still be
    // using.
    if (victim_bucket) victim_bucket->erase(victim);
  }
  Row row = result_row_to_map(answer);
  (*cache)[std::string(schema)].insert_or_assign(key, AggregateCacheEntry(std::move(row), next_use()));
}

std::size_t aggregate_cache_size(const Executor& ex) {
  auto cache = ex.aggregate_cache.lock();
  std::size_t total = 0;
  for (const auto& [name, bucket] : *cache) total += bucket.size();
  return total;
}

}  // namespace zok
