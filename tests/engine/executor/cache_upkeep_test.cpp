/*
 * Checks what invalidate_after_write does to an executor's statistics, its touched-schema marks
 * and its two result caches. Each test opens a fresh ExecutorDb, seeds entries straight into the
 * executor's members, calls the function once for schema "A" and looks at what is left. Two
 * conditions decide the outcome for statistics: whether the session has a current transaction, and
 * whether the schema has statistics at all. Neighbours such as "B" and "AB" show that other
 * schemas keep theirs.
 */
#include "engine/executor/cache_upkeep.h"
#include "engine/executor/index_log.h"

#include "support/executor_db.h"

#include <gtest/gtest.h>

namespace zok {
namespace {

// Fills the distinct counts as well as the histogram, so that clearing the samples can be told
// from dropping the whole entry.
Statistics sampled_stats() {
  Statistics s;
  s.row_count = 10;
  s.distinct.emplace("id", 7);
  s.histogram.emplace("id", std::vector<Bytes>{Bytes("a"), Bytes("b")});
  return s;
}

void cache_select(Executor& ex, const std::string& schema, const std::string& key) {
  ex.select_cache.lock()->store(schema, key, StatementResult::affected(1));
}
void cache_aggregate(Executor& ex, const std::string& schema, const std::string& key) {
  (*ex.aggregate_cache.lock())[schema].emplace(key, Row{});
}

TEST(InvalidateAfterWrite, OutsideATransactionEmptiesTheSamplesOnly) {
  test::ExecutorDb t;
  Executor& ex = t.ex();
  ex.stats.emplace("A", sampled_stats());
  invalidate_after_write(ex, "A");
  const Statistics& s = ex.stats.at("A");
  EXPECT_TRUE(s.histogram.empty());
  EXPECT_EQ(s.row_count, 10u);
  EXPECT_EQ(s.distinct.at("id"), 7u);
  EXPECT_TRUE(ex.touched_schemas.empty());
}

TEST(InvalidateAfterWrite, InsideATransactionRecordsTheSchemaAndKeepsStatistics) {
  test::ExecutorDb t;
  Executor& ex = t.ex();
  ex.stats.emplace("A", sampled_stats());
  auto tx = ex.tx_manager->begin_transaction();
  ASSERT_TRUE(tx) << tx.error().message;
  // invalidate_after_write takes no transaction argument; the session's current_tx is what places
  // the write inside one.
  ex.session.current_tx = *tx;
  invalidate_after_write(ex, "A");
  EXPECT_EQ(ex.stats.at("A"), sampled_stats());
  // The mark is the transaction's own, kept in its index log.
  EXPECT_TRUE(ex.touched_schemas.empty());
  ASSERT_TRUE(index_log_of(ex, *tx));
  EXPECT_EQ(index_log_of(ex, *tx)->touched_schemas, (std::set<std::string>{"A"}));
  ASSERT_TRUE(ex.tx_manager->abort_transaction(*tx));
  ex.session.current_tx.reset();
}

TEST(InvalidateAfterWrite, WithoutStatisticsRecordsTheSchema) {
  test::ExecutorDb t;
  Executor& ex = t.ex();
  ex.stats.emplace("B", sampled_stats());
  invalidate_after_write(ex, "A");
  EXPECT_EQ(ex.touched_schemas, (std::set<std::string>{"A"}));
  EXPECT_FALSE(ex.stats.contains("A"));
  EXPECT_EQ(ex.stats.at("B"), sampled_stats());
}

TEST(InvalidateAfterWrite, DropsOnlyTheWrittenSchemasCacheEntries) {
  test::ExecutorDb t;
  Executor& ex = t.ex();
  cache_select(ex, "A", "sel:A:1");
  cache_select(ex, "A", "sel:A:2");
  // "AB" begins with "A", so dropping entries by name prefix instead of by exact schema would lose
  // this one too.
  cache_select(ex, "AB", "sel:AB:1");
  cache_aggregate(ex, "A", "agg:A:1");
  cache_aggregate(ex, "AB", "agg:AB:1");
  invalidate_after_write(ex, "A");
  {
    // The inner block releases this lock before the aggregate cache is locked, so the two are not
    // held together.
    auto sel = ex.select_cache.lock();
    EXPECT_FALSE(sel->contains("A"));
    ASSERT_TRUE(sel->contains("AB"));
    EXPECT_TRUE(sel->contains_key("sel:AB:1"));
  }
  auto agg = ex.aggregate_cache.lock();
  EXPECT_FALSE(agg->contains("A"));
  ASSERT_TRUE(agg->contains("AB"));
  EXPECT_TRUE(agg->at("AB").contains("agg:AB:1"));
}

}  // namespace
}  // namespace zok
