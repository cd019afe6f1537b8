/*
 * Checks the small helpers that statements rest on, mostly by writing executor state directly
 * instead of running scripts. Schemas go into a catalog by hand, trees are registered separately,
 * and the lookups must cope when one exists without the other. The session tests swap whole
 * session states to show whose catalog is in effect. The cache tests fill the shared result
 * caches, then empty them by schema or as a whole.
 */
#include "engine/executor/executor_fixture.h"

#include <gtest/gtest.h>

namespace zok::test {
namespace {

TableSchema schema_with(std::string name, std::vector<IndexDef> indexes, std::optional<std::string> key) {
  TableSchema s = new_table_schema(name, 2);
  s.indexes = std::move(indexes);
  s.key_field = std::move(key);
  return s;
}

IndexDef index_def(std::string name, std::vector<std::string> fields, bool fts = false) {
  IndexDef def;
  def.name = std::move(name);
  def.fields = std::move(fields);
  def.fts = fts;
  return def;
}

// The first definition wins, even a full-text one. With no definitions the name is derived from
// the key field in lower case, so Id of Users gives idx_users_id; with neither there is no name.
TEST_F(ExecutorTest, KeyIndexIsTheFirstDefinitionOrTheKeyFieldsName) {
  insert_schema(ex->committed_catalog,
                schema_with("Docs", {index_def("fts_docs_body", {"body"}, true), index_def("idx_docs_id", {"id"})},
                            std::nullopt));
  insert_schema(ex->committed_catalog, schema_with("Users", {}, "Id"));
  insert_schema(ex->committed_catalog, schema_with("Plain", {}, std::nullopt));

  EXPECT_EQ(key_index_name(*ex, "Docs"), "fts_docs_body");
  EXPECT_EQ(key_index_name(*ex, "Users"), "idx_users_id");
  EXPECT_EQ(key_index_name(*ex, "Plain"), std::nullopt);
  EXPECT_EQ(key_index_name(*ex, "Missing"), std::nullopt);

  // A tree is found only when one is registered under that name.
  EXPECT_EQ(find_key_index(*ex, "Users"), nullptr);
  ex->index_map["Users"].emplace("idx_users_id", IndexTree{index_def("idx_users_id", {"Id"}), new_btree()});
  EXPECT_NE(find_key_index(*ex, "Users"), nullptr);
  ex->index_map["Docs"].emplace("fts_docs_body", IndexTree{index_def("fts_docs_body", {"body"}, true), new_btree()});
  ASSERT_NE(find_key_index(*ex, "Docs"), nullptr);
  EXPECT_EQ(find_key_index(*ex, "Docs")->def.name, "fts_docs_body");

  const auto secondary = secondary_index_defs(ex->committed_catalog.at("Docs").indexes, key_index_name(*ex, "Docs"));
  ASSERT_EQ(secondary.size(), 1u);
  EXPECT_EQ(secondary[0].name, "idx_docs_id");
  // With no key index to leave out, both definitions count as secondary.
  EXPECT_EQ(secondary_index_defs(ex->committed_catalog.at("Docs").indexes, std::nullopt).size(), 2u);
}

TEST_F(ExecutorTest, SessionsSeeTheirOwnStagedCatalogOnly) {
  SessionState other;
  begin_session_tx(*ex);
  insert_schema(catalog_in_effect(*ex), schema_with("Mine", {}, std::nullopt));
  EXPECT_NE(find_schema(*ex, "Mine"), nullptr);
  const uint64_t mine = *ex->session.current_tx;
  EXPECT_EQ(reader_id(*ex), mine);

  // The swap exchanges the two states, so a second swap with the same variable brings the first
  // session back, transaction and staged schema included.
  swap_session(*ex, other);  // the other session runs now
  EXPECT_EQ(find_schema(*ex, "Mine"), nullptr);
  EXPECT_FALSE(ex->session.current_tx.has_value());
  EXPECT_EQ(reader_id(*ex), kNoTransaction);
  EXPECT_FALSE(schema_name_taken(*ex, "Mine"));

  swap_session(*ex, other);
  EXPECT_NE(find_schema(*ex, "Mine"), nullptr);
  EXPECT_EQ(ex->session.current_tx, mine);
}

// The names A and AB share a beginning on purpose: dropping by prefix instead of by whole name
// would empty both buckets.
TEST_F(ExecutorTest, ResultCachesDropOneSchemaBucket) {
  // Each lock is a temporary that ends with its statement, so the invalidating calls below can
  // take it themselves.
  ex->select_cache.lock()->store("A", "sel:A:1", StatementResult::ok("a"));
  ex->select_cache.lock()->store("AB", "sel:AB:1", StatementResult::ok("ab"));
  ex->aggregate_cache.lock()->operator[]("A").emplace("agg:A:1", Row{});
  invalidate_select_cache(*ex, "A");
  invalidate_aggregate_cache(*ex, "A");
  EXPECT_FALSE(ex->select_cache.lock()->contains("A"));
  EXPECT_TRUE(ex->select_cache.lock()->contains("AB"));
  EXPECT_TRUE(ex->aggregate_cache.lock()->empty());
  clear_query_caches(*ex);
  EXPECT_TRUE(ex->select_cache.lock()->empty());
  clear_query_caches(*ex);  // on empty caches: nothing else
  EXPECT_TRUE(ex->aggregate_cache.lock()->empty());
}

TEST(SaturatingCounter, StopsAtItsMaximum) {
  // Starts one below the maximum: the first step reaches it, and the second must stay there
  // instead of wrapping to 0.
  uint32_t c = UINT32_MAX - 1;
  saturating_increment(c);
  EXPECT_EQ(c, UINT32_MAX);
  saturating_increment(c);
  EXPECT_EQ(c, UINT32_MAX);
}

}  // namespace
}  // namespace zok::test
