// The aggregate result cache through the select road: hits, invalidation by
// writes and COMMIT, keys per parameter value, no use inside a session
// transaction or with an Exists, and the bound.
#include "answer_text.h"
#include "engine/select/aggregate_cache.h"
#include "engine/select/fast_path_trace.h"
#include "support/executor_db.h"
#include "support/index_oracle.h"
#include "../executor/session_util.h"

#include <gtest/gtest.h>

namespace zok {
namespace {

using test::answer_text;
using test::run_one;

class AggregateCacheTest : public ::testing::Test {
 protected:
  Executor& ex() { return db_.ex(); }
  // The answer, and whether the cache gave it.
  // The select cache in front would answer a repeated text before the
  // aggregate executor runs, so it is emptied first.
  std::pair<std::string, bool> select(const std::string& text, NameMap<Value> params = {}) {
    ex().select_cache.lock()->clear();
    auto results = run_script_with_params(ex(), text, std::move(params));
    EXPECT_EQ(results.size(), 1u);
    // The trace describes the latest select, so it is read before another statement can run.
    const bool hit = fast_path_trace().answered == FastPath::AggregateCacheHit;
    return {answer_text(results.at(0)), hit};
  }
  void ok(const std::string& text) {
    auto r = run_one(ex(), text);
    ASSERT_FALSE(std::holds_alternative<StatementResult::Error>(r.v)) << text << ": " << test::error_of(r);
  }
  // The exact text of a one-row count answer: the column header, then the row.
  static std::string count_is(int n) { return "[count(*),]{count(*)=Int64(" + std::to_string(n) + ");}"; }
  test::ExecutorDb db_;
};

// The write between the runs must remove the stored count, or the third select would still answer
// 1.
TEST_F(AggregateCacheTest, SecondRunHitsAndAWriteComputesAgain) {
  ok("insert S = v = 1");
  EXPECT_EQ(select("select S = count *"), std::pair(count_is(1), false));
  EXPECT_EQ(select("select S = count *"), std::pair(count_is(1), true));
  ok("insert S = v = 2");
  EXPECT_EQ(select("select S = count *"), std::pair(count_is(2), false));
  EXPECT_EQ(select("select S = count *"), std::pair(count_is(2), true));
}

// "a" is a prefix of "ab". Dropping the entries of "a" must match the whole schema name, or a
// plain prefix test would also drop those of "ab".
TEST_F(AggregateCacheTest, InvalidatingASchemaKeepsTheKeysOfALongerName) {
  ok("insert a = v = 1");
  ok("insert ab = v = 1");
  select("select a = count *");
  select("select ab = count *");
  invalidate_aggregate_cache(ex(), "a");
  EXPECT_FALSE(select("select a = count *").second);
  EXPECT_TRUE(select("select ab = count *").second);
}

// The parameter's value is part of the key: p = 1 counts one row and p = 3 none, and coming back
// to p = 1 finds the first answer again.
TEST_F(AggregateCacheTest, ParameterValuesAreDistinctKeysAndOffStoresNothing) {
  ok("insert S = v = 1");
  ok("insert S = v = 2");
  auto p = [](int v) {
    NameMap<Value> m;
    m.emplace("p", Value::int64(v));
    return m;
  };
  EXPECT_EQ(select("select S = count *\nfilter .v = $p", p(1)), std::pair(count_is(1), false));
  EXPECT_EQ(select("select S = count *\nfilter .v = $p", p(3)), std::pair(count_is(0), false));
  EXPECT_EQ(select("select S = count *\nfilter .v = $p", p(1)), std::pair(count_is(1), true));
  ex().result_cache_enabled = false;
  // Emptied here so that the size of 0 checked below shows that the run with the cache off stored
  // nothing.
  clear_query_caches(ex());
  EXPECT_EQ(select("select S = count *\nfilter .v = $p", p(1)), std::pair(count_is(1), false));
  EXPECT_EQ(aggregate_cache_size(ex()), 0u);
}

// The count depends on the rows of Orders as well as S, so a write to either could change it. The
// size check confirms that no entry was made.
TEST_F(AggregateCacheTest, FilterWithExistsIsNeverCached) {
  ok("insert S = v = 1");
  ok("insert Orders = v = 1");
  EXPECT_EQ(select("select S = count *\nfilter exists Orders").first, count_is(1));
  EXPECT_EQ(aggregate_cache_size(ex()), 0u);
}

// A count of 1 is already stored when the transaction starts. Inside it the right answer is 2
// because of its own uncommitted row, so reading the cache would be wrong there, and storing 2
// would mislead other sessions.
TEST_F(AggregateCacheTest, SessionTransactionNeitherReadsNorStores) {
  ok("insert S = v = 1");
  EXPECT_EQ(select("select S = count *"), std::pair(count_is(1), false));
  SessionState other;
  test::as_session(ex(), other, [&] {
    ok("begin");
    ok("insert S = v = 2");
    EXPECT_EQ(select("select S = count *"), std::pair(count_is(2), false));
    EXPECT_EQ(select("select S = count *"), std::pair(count_is(2), false));
  });
  EXPECT_EQ(select("select S = count *").first, count_is(1));
  // A hit with 1 shows that the count of 2 did not replace the shared answer.
  EXPECT_EQ(select("select S = count *"), std::pair(count_is(1), true));
  test::as_session(ex(), other, [&] { ok("abort"); });
  EXPECT_EQ(select("select S = count *").first, count_is(1));
  test::expect_indexes_match_rows(ex());
}

// Session b writes S and stays open while the count of 1 is cached. Session c then writes T and
// commits, which must leave the answer for S in place. When b commits, it must still know that it
// touched S; if c's commit had wiped that knowledge, the last select would return the stale 1.
TEST_F(AggregateCacheTest, CommitDropsItsSchemasAfterAnotherCommitEmptiedTheSharedSet) {
  ok("insert S = v = 1");
  ok("insert T = v = 1");
  SessionState b, c;
  test::as_session(ex(), b, [&] {
    ok("begin");
    ok("insert S = v = 2");
  });
  // Stored after b's write: b's row is not committed yet.
  EXPECT_EQ(select("select S = count *"), std::pair(count_is(1), false));
  EXPECT_EQ(select("select S = count *"), std::pair(count_is(1), true));
  test::as_session(ex(), c, [&] {
    ok("begin");
    ok("insert T = v = 2");
    ok("commit");
  });
  EXPECT_EQ(select("select S = count *"), std::pair(count_is(1), true));
  test::as_session(ex(), b, [&] { ok("commit"); });
  EXPECT_EQ(select("select S = count *"), std::pair(count_is(2), false));
  test::expect_indexes_match_rows(ex());
}

TEST_F(AggregateCacheTest, FullCacheDropsTheLeastRecentlyUsedAnswer) {
  ok("insert S = v = 1");
  auto p = [](std::size_t v) {
    NameMap<Value> m;
    m.emplace("p", Value::int64(static_cast<int64_t>(v)));
    return m;
  };
  const std::string q = "select S = count *\nfilter .v = $p";
  // Fills the cache exactly, one entry per parameter value, with p = 0 the oldest. The read of p =
  // 0 below makes p = 1 the next to go.
  for (std::size_t i = 0; i < kAggregateCacheEntries; ++i) select(q, p(i));
  EXPECT_EQ(aggregate_cache_size(ex()), kAggregateCacheEntries);
  EXPECT_TRUE(select(q, p(0)).second);  // now the most recently used
  select(q, p(kAggregateCacheEntries));
  EXPECT_EQ(aggregate_cache_size(ex()), kAggregateCacheEntries);
  EXPECT_TRUE(select(q, p(0)).second);
  EXPECT_TRUE(select(q, p(kAggregateCacheEntries)).second);
  // Checked last because a miss stores its answer again and would push out another entry.
  EXPECT_FALSE(select(q, p(1)).second);
}

}  // namespace
}  // namespace zok
