// The select cache's container: recency across schema buckets, the two
// bounds, replacement and the byte account kept exact through every removal.
#include "engine/state/select_cache_store.h"

#include <gtest/gtest.h>

#include <string>

namespace zok {
namespace {

StatementResult rows_of(std::size_t n, std::size_t text_bytes = 4) {
  // Built in place: moving a row here trips a false maybe-uninitialized
  // warning of the compiler's Release build.
  std::vector<ResultRow> rows(n);
  for (ResultRow& row : rows) row.form = ResultRow::Single{"v", Value::text(std::string(text_bytes, 'x'))};
  return StatementResult::rows({"v"}, std::move(rows));
}

TEST(SelectCacheStore, EvictsTheLeastRecentlyUsedAcrossSchemas) {
  SelectCacheStore cache(SelectCacheBounds{.entries = 3, .bytes = 1 << 20});
  ASSERT_TRUE(cache.store("A", "sel:A:1", rows_of(1)));
  ASSERT_TRUE(cache.store("B", "sel:B:1", rows_of(1)));
  ASSERT_TRUE(cache.store("A", "sel:A:2", rows_of(1)));
  ASSERT_TRUE(cache.lookup("sel:A:1"));  // now B:1 is the oldest
  EXPECT_EQ(cache.hits(), 1u);
  ASSERT_TRUE(cache.store("C", "sel:C:1", rows_of(1)));
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_FALSE(cache.contains_key("sel:B:1"));
  EXPECT_FALSE(cache.contains("B"));
  EXPECT_TRUE(cache.contains_key("sel:A:1"));
  EXPECT_FALSE(cache.lookup("sel:B:1"));
  EXPECT_EQ(cache.hits(), 1u);
}

TEST(SelectCacheStore, ByteBoundAndExactAccount) {
  const std::size_t one = select_cache_entry_size("sel:A:1", rows_of(10));
  SelectCacheStore cache(SelectCacheBounds{.entries = 100, .bytes = 2 * one + one / 2});
  ASSERT_TRUE(cache.store("A", "sel:A:1", rows_of(10)));
  ASSERT_TRUE(cache.store("A", "sel:A:2", rows_of(10)));
  EXPECT_EQ(cache.bytes(), 2 * one);
  ASSERT_TRUE(cache.store("B", "sel:B:3", rows_of(10)));  // evicts A:1
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_FALSE(cache.contains_key("sel:A:1"));
  EXPECT_EQ(cache.bytes(), 2 * one);
  // Too large alone: not stored, nothing else evicted for it.
  EXPECT_FALSE(cache.store("B", "sel:B:4", rows_of(30)));
  EXPECT_EQ(cache.size(), 2u);
  // Replacing a key keeps one entry and the account of the new answer.
  ASSERT_TRUE(cache.store("A", "sel:A:2", rows_of(1)));
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.bytes(), one + select_cache_entry_size("sel:A:2", rows_of(1)));
  cache.erase_schema("A");
  EXPECT_EQ(cache.bytes(), one);
  EXPECT_EQ(cache.bucket_size("B"), 1u);
  cache.clear();
  EXPECT_TRUE(cache.empty());
  EXPECT_EQ(cache.bytes(), 0u);
}

TEST(SelectCacheStore, AHitIsACopy) {
  SelectCacheStore cache;
  ASSERT_TRUE(cache.store("A", "k", rows_of(2)));
  auto first = cache.lookup("k");
  ASSERT_TRUE(first);
  std::get<StatementResult::Rows>(first->v).rows.clear();
  auto second = cache.lookup("k");
  EXPECT_EQ(std::get<StatementResult::Rows>(second->v).rows.size(), 2u);
}

}  // namespace
}  // namespace zok
