#include "engine/access/covering.h"

#include "support/executor_db.h"
#include "support/row_of.h"

#include <gtest/gtest.h>

namespace zok {
namespace {

using test::row_of;

TEST(CoveringCachePut, StoresIncludeAndKeyValuesAndNeverAnEmptyMap) {
  test::ExecutorDb db;
  Executor& ex = db.ex();
  const IndexDef covering{.name = "idx_t_a", .fields = {"a"}, .include = {"b", "a"}};
  const IndexDef plain{.name = "idx_t_c", .fields = {"c"}};
  const IndexDef fts{.name = "fts_t_a", .fields = {"a"}, .include = {"b"}, .fts = true};
  const Row row = row_of({{"a", Value::int64(1)}, {"b", Value::text("x")}, {"z", Value::int64(5)}});

  covering_cache_put(ex, "T", plain, row, RowId{3, 0});
  covering_cache_put(ex, "T", fts, row, RowId{3, 0});
  covering_cache_put(ex, "T", covering, row_of({{"z", Value::int64(1)}}), RowId{3, 1});
  EXPECT_TRUE(ex.covering_cache.empty());

  covering_cache_put(ex, "T", covering, row, RowId{3, 0});
  const Row& stored = ex.covering_cache.at("T").at("idx_t_a").at(RowId{3, 0});
  EXPECT_EQ(stored.size(), 2u);
  EXPECT_TRUE(value_eq(stored.at("a"), Value::int64(1)));
  EXPECT_TRUE(value_eq(stored.at("b"), Value::text("x")));

  // A later row replaces the earlier map of its RowId.
  covering_cache_put(ex, "T", covering, row_of({{"b", Value::text("y")}}), RowId{3, 0});
  EXPECT_EQ(ex.covering_cache.at("T").at("idx_t_a").at(RowId{3, 0}).size(), 1u);
}

}  // namespace
}  // namespace zok
