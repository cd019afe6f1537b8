// The container of the select result cache: complete answers by key text,
// kept in one bucket per schema so that a write to a schema drops exactly
// its entries, with one recency list across all buckets.
//
// Bounded, because a select with a fresh parameter value per call makes a
// fresh key each time: at most `entries` answers and `bytes` of estimated
// size (the key plus the encoded size of every column name and value). A
// store beyond either bound evicts the least recently used entries first;
// an answer larger than the byte bound alone is not stored. A lookup hit
// makes its entry the most recent one.
//
// Not synchronised: the Executor holds it behind the select-cache mutex,
// and every call here is one operation under that mutex.
#pragma once

#include "engine/catalog/model.h"
#include "engine/result/result.h"

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zok {

inline constexpr std::size_t kSelectCacheEntries = 1024;
inline constexpr std::size_t kSelectCacheBytes = 64u * 1024 * 1024;

struct SelectCacheBounds {
  std::size_t entries = kSelectCacheEntries;
  std::size_t bytes = kSelectCacheBytes;
};

// The estimated memory of one stored answer under `key`.
std::size_t select_cache_entry_size(std::string_view key, const StatementResult& result);

class SelectCacheStore {
 public:
  explicit SelectCacheStore(SelectCacheBounds bounds = {}) : bounds_(bounds) {}

  // A copy of the stored answer, counted as a hit; none on a miss.
  std::optional<StatementResult> lookup(const std::string& key);
  // Stores a copy under `key` in `schema`'s bucket, replacing an entry of
  // that key; false when the answer alone exceeds the byte bound.
  bool store(std::string_view schema, const std::string& key, const StatementResult& result);
  void erase_schema(std::string_view schema);
  void clear();

  std::size_t size() const { return recency_.size(); }
  bool empty() const { return recency_.empty(); }
  std::size_t bytes() const { return bytes_; }
  bool contains_key(const std::string& key) const { return where_.contains(key); }
  // Whether the schema has any entry.
  bool contains(std::string_view schema) const { return buckets_.contains(schema); }
  std::size_t bucket_size(std::string_view schema) const {
    auto it = buckets_.find(schema);
    return it == buckets_.end() ? 0 : it->second.size();
  }
  uint64_t hits() const { return hits_; }
  const SelectCacheBounds& bounds() const { return bounds_; }

 private:
  struct Entry {
    StatementResult result;
    std::size_t size = 0;
    std::list<std::string>::iterator recent;  // its place in recency_
  };
  using Bucket = std::unordered_map<std::string, Entry>;

  void erase_entry(const std::string& key);

  SelectCacheBounds bounds_;
  NameMap<Bucket> buckets_;
  // key -> its schema, so eviction (which meets keys in recency_) finds the bucket.
  std::unordered_map<std::string, std::string> where_;
  std::list<std::string> recency_;  // most recent first
  std::size_t bytes_ = 0;
  uint64_t hits_ = 0;
};

}  // namespace zok
