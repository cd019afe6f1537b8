// Index upkeep of written rows: the immediate and deferred paths, vectors,
// RowId moves with their covering values, and trees registered under a
// schema by another transaction's definition.
#include "engine/executor/executor_fixture.h"
#include "engine/executor/index_changes.h"
#include "engine/executor/index_upkeep.h"
#include "index/btree.h"
#include "engine/access/covering.h"
#include "index/vector_index.h"
#include "support/index_oracle.h"
#include "types/key.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace zok::test {
namespace {

struct UpkeepTest : ExecutorTest {
  void SetUp() override {
    ASSERT_EQ(run("create schema T =\n    k int64\nindex by k"), std::vector<std::string>{"Affected 1"});
    ASSERT_EQ(run("create index on T by a include b"), std::vector<std::string>{"Affected 1"});
  }
  BTree& tree(std::string_view index) { return ex->index_map.find("T")->second.find(index)->second.tree; }
  const CoveringRows* cached(std::string_view index) {
    auto s = ex->covering_cache.find("T");
    if (s == ex->covering_cache.end()) return nullptr;
    auto i = s->second.find(index);
    return i == s->second.end() ? nullptr : &i->second;
  }
  // A committed record of the row, not yet in any index.
  RowId stored(const Row& r) { return write_rows(*ex, "T", {r}).front(); }
  void delete_stored(RowId rid) {
    auto tx = ex->tx_manager->begin_transaction();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(ex->tx_manager->delete_record(*tx, rid.page, rid.slot));
    ASSERT_TRUE(ex->tx_manager->commit_transaction(*tx));
  }
  const Row row{{"k", Value::int64(1)}, {"a", Value::text("x")}, {"b", Value::int64(7)}};
};

TEST_F(UpkeepTest, ANewRowReachesEveryTreeAndTheCoveringCache) {
  const RowId rid = stored(row);
  index_new_row(*ex, 0, "T", row, rid);
  EXPECT_EQ(lookup_row_ids(tree("idx_t_k"), encode_key(Value::int64(1))), std::vector<RowId>{rid});
  EXPECT_EQ(lookup_row_ids(tree("idx_t_a"), encode_key(Value::text("x"))), std::vector<RowId>{rid});
  ASSERT_TRUE(cached("idx_t_a"));
  ASSERT_TRUE(cached("idx_t_a")->contains(rid));
  EXPECT_EQ(cached("idx_t_a")->at(rid).size(), 2u);  // b, then the key field a

  // A row lacking the field is indexed under the key of Null (no bytes).
  const RowId bare = stored(Row{{"k", Value::int64(2)}});
  index_new_row(*ex, 0, "T", Row{{"k", Value::int64(2)}}, bare);
  EXPECT_EQ(lookup_row_ids(tree("idx_t_a"), Bytes{}), std::vector<RowId>{bare});
  expect_indexes_match_rows(*ex);
}

TEST_F(UpkeepTest, BulkModeSkipsTheCacheAndADeferredSchemaPendsAllButItsKeyIndex) {
  ex->bulk_mode = true;
  index_new_row(*ex, 0, "T", row, stored(row));
  EXPECT_EQ(cached("idx_t_a"), nullptr);
  ex->bulk_mode = false;

  ex->deferred_schemas.insert("T");
  const RowId deferred = stored(row);
  index_new_row(*ex, 0, "T", row, deferred);
  EXPECT_EQ(lookup_row_ids(tree("idx_t_k"), encode_key(Value::int64(1))).size(), 2u);
  EXPECT_EQ(lookup_row_ids(tree("idx_t_a"), encode_key(Value::text("x"))).size(), 1u);
  ASSERT_TRUE(ex->pending_keys.contains("T"));
  const auto& pending = ex->pending_keys.find("T")->second;
  ASSERT_TRUE(pending.contains("idx_t_a"));
  ASSERT_EQ(pending.find("idx_t_a")->second.size(), 1u);
  EXPECT_EQ(pending.find("idx_t_a")->second.front().row, deferred);
  EXPECT_FALSE(pending.contains("idx_t_k"));

  // What the deferred rebuild then does: the pending entries enter their
  // trees and the cache is rebuilt from the payloads.
  IndexTree& by_a = ex->index_map.find("T")->second.find("idx_t_a")->second;
  for (IndexEntry& e : ex->pending_keys.find("T")->second.find("idx_t_a")->second) {
    ASSERT_TRUE(index_tree_insert(*ex, 0, "T", by_a, e.key, e.row, e.payload));
  }
  ex->pending_keys.erase("T");
  ex->deferred_schemas.erase("T");
  rebuild_covering_cache(*ex, "T");
  ASSERT_TRUE(cached("idx_t_a"));
  EXPECT_EQ(cached("idx_t_a")->size(), 2u);
  expect_indexes_match_rows(*ex);
}

TEST_F(UpkeepTest, VectorsTakeTheirLengthWithoutADimensionAndCosineForAnUnknownMetric) {
  TableSchema& t = *find_schema(*ex, "T");
  t.indexes.push_back(IndexDef{.name = "vec_t_e", .fields = {"e"}, .metric = "nonsense", .vector = true});
  const Row with_vector{{"e", Value::vector({1, 2, 3})}};
  const Row without{{"e", Value::text("no vector")}};
  index_new_row(*ex, 0, "T", with_vector, stored(with_vector));
  index_new_row(*ex, 0, "T", without, stored(without));
  ASSERT_TRUE(ex->vector_indexes["T"].contains("e"));
  const VectorIndex& v = ex->vector_indexes["T"].at("e");
  EXPECT_EQ(v.dim, 3u);
  EXPECT_EQ(v.metric, Metric::Cosine);
  EXPECT_EQ(v.vectors.size(), 1u);

  // A vector index made under the schema by another definition still learns.
  ex->vector_indexes["T"].emplace("f", new_vector_index("f", "vec_t_f", 2, Metric::L2));
  const Row with_f{{"f", Value::vector({1, 2})}};
  index_new_row(*ex, 0, "T", with_f, stored(with_f));
  EXPECT_EQ(ex->vector_indexes["T"].at("f").vectors.size(), 1u);
  expect_indexes_match_rows(*ex);
}

// The old version keeps its entries and covering values for readers whose
// snapshot still sees it; the new version gets its own beside them.
TEST_F(UpkeepTest, AMovedRowIsIndexedUnderItsNewRowIdBesideTheOldVersion) {
  const RowId from = stored(row);
  index_new_row(*ex, 0, "T", row, from);
  // The record moves: a new version elsewhere, the old one closed.
  const RowId to = stored(row);
  delete_stored(from);
  reindex_changed_row(*ex, 0, "T", row, from, to);
  auto both = std::vector<RowId>{from, to};
  std::sort(both.begin(), both.end());
  for (const char* index : {"idx_t_k", "idx_t_a"}) {
    auto ids = lookup_row_ids(tree(index), index == std::string("idx_t_k") ? encode_key(Value::int64(1))
                                                                           : encode_key(Value::text("x")));
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, both) << index;
  }
  EXPECT_TRUE(cached("idx_t_a")->contains(from));
  EXPECT_TRUE(cached("idx_t_a")->contains(to));
  expect_indexes_match_rows(*ex);
}

TEST_F(UpkeepTest, IndexChangesKeepTheCacheAndPendingListsTidy) {
  covering_put_values(*ex, 0, "T", "idx_t_a", RowId{1, 1}, Row{});
  EXPECT_EQ(cached("idx_t_a"), nullptr);  // an empty map is never stored
  covering_put_values(*ex, 0, "T", "idx_t_a", RowId{1, 1}, Row{{"b", Value::int64(1)}});
  auto taken = covering_remove(*ex, 0, "T", "idx_t_a", RowId{1, 1});
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->size(), 1u);
  EXPECT_FALSE(covering_remove(*ex, 0, "T", "idx_t_a", RowId{1, 1}));
  EXPECT_FALSE(covering_remove(*ex, 0, "Nope", "idx", RowId{1, 1}));

  IndexTree& key = ex->index_map.find("T")->second.find("idx_t_k")->second;
  ASSERT_TRUE(index_tree_insert(*ex, 0, "T", key, encode_key(Value::int64(4)), RowId{2, 2}, Bytes{}));
  EXPECT_TRUE(index_tree_move(*ex, 0, "T", key, encode_key(Value::int64(4)), RowId{2, 2}, RowId{3, 3}));
  EXPECT_FALSE(index_tree_delete(*ex, 0, "T", key, encode_key(Value::int64(4)), RowId{2, 2}));
  EXPECT_TRUE(index_tree_delete(*ex, 0, "T", key, encode_key(Value::int64(4)), RowId{3, 3}));
  EXPECT_TRUE(lookup_row_ids(key.tree, encode_key(Value::int64(4))).empty());
  expect_indexes_match_rows(*ex);
}

}  // namespace
}  // namespace zok::test
