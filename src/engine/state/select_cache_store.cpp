/*
 * Keeps three structures in step: buckets hold the answers by schema, a side map leads from a key
 * to its schema, and a list orders the keys by last use. Storing, evicting and dropping a schema
 * update all of them along with the byte total, which is why lookups follow one into another
 * without checking for a miss.
 */
#include "engine/state/select_cache_store.h"

#include <variant>

namespace zok {

namespace {

// A map row's bookkeeping beside its values; rough, it only has to grow
// with the answer.
constexpr std::size_t kRowOverhead = 16;

std::size_t result_row_size(const ResultRow& row) {
  if (const auto* single = std::get_if<ResultRow::Single>(&row.form)) {
    // A name of 2 bytes with a value encoded in 5 counts as 16 + 2 + 5 = 23.
    return kRowOverhead + single->name.size() + encoded_value_size(single->value);
  }
  std::size_t size = kRowOverhead;
  for (const auto& [name, value] : std::get<Row>(row.form)) size += name.size() + encoded_value_size(value);
  return size;
}

}  // namespace

std::size_t select_cache_entry_size(std::string_view key, const StatementResult& result) {
  std::size_t size = key.size();
  if (const auto* rows = std::get_if<StatementResult::Rows>(&result.v)) {
    for (const std::string& column : rows->columns) size += column.size();
    for (const ResultRow& row : rows->rows) size += result_row_size(row);
  }
  return size;
}

std::optional<StatementResult> SelectCacheStore::lookup(const std::string& key) {
  auto at = where_.find(key);
  if (at == where_.end()) return std::nullopt;
  auto bucket = buckets_.find(at->second);
  Entry& entry = bucket->second.find(key)->second;
  // Splicing relinks the node without copying it, so the iterator kept in the entry stays valid.
  recency_.splice(recency_.begin(), recency_, entry.recent);
  ++hits_;
  return entry.result;
}

bool SelectCacheStore::store(std::string_view schema, const std::string& key, const StatementResult& result) {
  const std::size_t size = select_cache_entry_size(key, result);
  // The old entry goes first so its bytes are not counted twice; it is gone even when the new
  // answer is then refused.
  erase_entry(key);
  if (size > bounds_.bytes || bounds_.entries == 0) return false;
  // With a bound of 100 bytes, 90 in use and 30 coming, entries leave from the back until at most
  // 70 remain. The size check above ensures that an emptied cache has room.
  while (!recency_.empty() && (recency_.size() + 1 > bounds_.entries || bytes_ + size > bounds_.bytes)) {
    erase_entry(recency_.back());
  }
  recency_.push_front(key);
  buckets_[std::string(schema)].insert_or_assign(key, Entry{result, size, recency_.begin()});
  where_.insert_or_assign(key, std::string(schema));
  bytes_ += size;
  return true;
}

void SelectCacheStore::erase_entry(const std::string& key) {
  auto at = where_.find(key);
  if (at == where_.end()) return;
  auto bucket = buckets_.find(at->second);
  auto entry = bucket->second.find(key);
  bytes_ -= entry->second.size;
  // The list node holds the key that `key` may refer to: erase it last.
  auto recent = entry->second.recent;
  bucket->second.erase(entry);
  // An emptied bucket is removed so that contains reports only schemas that still have entries.
  if (bucket->second.empty()) buckets_.erase(bucket);
  where_.erase(at);
  recency_.erase(recent);
}

void SelectCacheStore::erase_schema(std::string_view schema) {
  auto bucket = buckets_.find(schema);
  if (bucket == buckets_.end()) return;
  for (auto& [key, entry] : bucket->second) {
    bytes_ -= entry.size;
    where_.erase(key);
    recency_.erase(entry.recent);
  }
  // The bucket goes last, since the loop reads its keys and list positions. The hit count is
  // untouched.
  buckets_.erase(bucket);
}

void SelectCacheStore::clear() {
  buckets_.clear();
  where_.clear();
  recency_.clear();
  bytes_ = 0;
}

}  // namespace zok
