// Rebuilding the covering cache from the payloads of a schema's trees.
#include "engine/access/covering.h"

#include "support/executor_db.h"
#include "support/index_oracle.h"
#include "support/row_of.h"

#include <gtest/gtest.h>

namespace zok {
namespace {

using test::row_of;

// Values have no ==: compare caches by value_eq.
bool same_cache(const CoveringCache& a, const CoveringCache& b) {
  // Sizes are compared at each level before the keys. With equal sizes, finding each key of a in b
  // is enough; without that check an extra entry in b would go unnoticed.
  if (a.size() != b.size()) return false;
  for (const auto& [schema, indexes] : a) {
    auto bs = b.find(schema);
    if (bs == b.end() || bs->second.size() != indexes.size()) return false;
    for (const auto& [index, rows] : indexes) {
      auto bi = bs->second.find(index);
      if (bi == bs->second.end() || bi->second.size() != rows.size()) return false;
      for (const auto& [rid, values] : rows) {
        auto br = bi->second.find(rid);
        if (br == bi->second.end() || br->second.size() != values.size()) return false;
        for (const auto& [name, value] : values) {
          auto bv = br->second.find(name);
          if (bv == br->second.end() || !value_eq(bv->second, value)) return false;
        }
      }
    }
  }
  return true;
}

TEST(RebuildCoveringCache, RebuildsFromThePayloadsOfTheCoveringTrees) {
  test::ExecutorDb db;
  Executor& ex = db.ex();
  for (const char* script : {"create schema T =\n    a int64\n    b text\n    c int64\nindex by a",
                             "insert T =\n    a = 1\n    b = x", "insert T =\n    a = 2\n    c = 5",
                             "insert T = c = 7", "create index T by c include b"}) {
    ASSERT_TRUE(test::affected_one(test::run_one(ex, script))) << script;
  }
  // A copy, so the damage done to the executor's cache below does not reach it.
  const CoveringCache before = ex.covering_cache;
  // Three entries are expected although just the first insert gives b a value.
  ASSERT_EQ(before.at("T").at("idx_t_c").size(), 3u);

  // Damaged cache contents go; the payloads give the same values back.
  covering_cache_put(ex, "T", IndexDef{.name = "stale", .fields = {"q"}, .include = {"q"}},
                     row_of({{"q", Value::int64(1)}}), RowId{99, 0});
  // Together with the put above this makes two kinds of damage: rows under "stale", an index the
  // schema does not have, and a real index whose rows are gone. The rebuild must remove the first
  // and refill the second from the tree's payloads.
  ex.covering_cache.at("T").at("idx_t_c").clear();
  rebuild_covering_cache(ex, "T");
  EXPECT_TRUE(same_cache(ex.covering_cache, before));

  // The whole cache from nothing.
  ex.covering_cache.clear();
  rebuild_all_covering_caches(ex);
  EXPECT_TRUE(same_cache(ex.covering_cache, before));
  test::expect_indexes_match_rows(ex);
}

TEST(RebuildCoveringCache, MissingSchemaKeepsTheCacheASchemaWithoutTreesLosesItsEntry) {
  test::ExecutorDb db;
  Executor& ex = db.ex();
  ASSERT_TRUE(test::affected_one(test::run_one(ex, "create schema Bare")));
  const IndexDef covering{.name = "idx_x_a", .fields = {"a"}, .include = {"b"}};
  const Row row = row_of({{"a", Value::int64(1)}, {"b", Value::text("x")}});
  covering_cache_put(ex, "Ghost", covering, row, RowId{5, 0});
  covering_cache_put(ex, "Bare", covering, row, RowId{5, 0});
  // Bare stays in the catalog but has no trees now, while Ghost was never created as a schema.
  // Both hold the same cached row, so the different results come from the schema and not from the
  // cache contents.
  ex.index_map.erase("Bare");

  rebuild_covering_cache(ex, "Ghost");
  EXPECT_TRUE(ex.covering_cache.at("Ghost").at("idx_x_a").contains(RowId{5, 0}));
  rebuild_covering_cache(ex, "Bare");
  EXPECT_FALSE(ex.covering_cache.contains("Bare"));
  // The second call finds no entry to remove and must not bring back an empty one.
  rebuild_covering_cache(ex, "Bare");
  EXPECT_FALSE(ex.covering_cache.contains("Bare"));
}

}  // namespace
}  // namespace zok
