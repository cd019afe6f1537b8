// rebuild_schema_indexes over rows the trees do not list: the rows come from
// the heap, whatever the key index holds.
#include "engine/executor/rebuild.h"

#include "engine/executor/index_entries.h"
#include "index/btree.h"
#include "support/executor_db.h"
#include "support/index_oracle.h"
#include "support/row_of.h"

#include <gtest/gtest.h>

namespace zok::test {
namespace {

// The name and email follow the same pattern as the INSERT text in the first test, "n4" and "e4"
// for id 4, so one call gives both a row to write and the key to look up for any id from 1 to 6.
Row user(int id) {
  return row_of({{"id", Value::int64(id)},
                 {"name", Value::text("n" + std::to_string(id))},
                 {"email", Value::text("e" + std::to_string(id))}});
}

// Rows 1-3 go through INSERT; rows 4-6 reach the heap only, as rows
// committed after the last persistence are after a crash: the key index
// lists some rows, not all.
TEST(RebuildSchemaIndexes, TakesEveryRowFromTheHeapNotFromTheKeyIndex) {
  ExecutorDb db;
  Executor& ex = db.ex();
  ASSERT_TRUE(affected_one(
      run_one(ex, "create schema Users =\n    id int64\n    name text\n    email text unique\nindex by id")));
  ASSERT_TRUE(affected_one(run_one(ex, "create index on Users by name include email")));
  ASSERT_TRUE(affected_one(run_one(ex, "create fts index Users by name")));
  for (int id = 1; id <= 3; ++id) {
    ASSERT_TRUE(affected_one(
        run_one(ex, "insert Users = id = " + std::to_string(id) + "\n    name = n" + std::to_string(id) +
                        "\n    email = e" + std::to_string(id))));
  }
  const std::vector<RowId> unindexed = write_rows(ex, "Users", {user(4), user(5), user(6)});
  // Emptied after the setup writes, so that the mark checked below can only come from the rebuild.
  ex.dirty_indexes.clear();

  rebuild_schema_indexes(ex, "Users");

  EXPECT_TRUE(ex.dirty_indexes.contains("Users")) << "the new trees live only in memory";
  const SchemaIndexes* trees = schema_trees(ex, "Users");
  ASSERT_NE(trees, nullptr);
  ASSERT_EQ(trees->size(), 3u);
  for (const auto& [name, t] : *trees) {
    EXPECT_FALSE(t.tree.page_backed) << name;
    for (int id = 1; id <= 6; ++id) {
      // A full-text tree is probed with the first entry made from the name, the others with the
      // key built from their own fields. Exactly one hit is wanted for each id: none for 4 to 6
      // would mean the heap rows were missed, two for 1 to 3 that old entries were kept beside the
      // new.
      const Bytes key = t.def.fts ? fts_entries_of_text("n" + std::to_string(id)).front().key
                                  : index_key_of_row(t.def.fields, user(id));
      EXPECT_EQ(lookup_row_ids(t.tree, key).size(), 1u) << name << " " << id;
    }
  }
  const auto& covering = ex.covering_cache.at("Users");
  ASSERT_EQ(covering.size(), 1u);
  // Three inserted rows and three from the heap; the ids returned by the direct write must be
  // among them.
  EXPECT_EQ(covering.begin()->second.size(), 6u);
  for (RowId rid : unindexed) EXPECT_TRUE(covering.begin()->second.contains(rid));
  expect_indexes_match_rows(ex);
}

TEST(RebuildSchemaIndexes, SchemasWithoutIndexesAndUnknownSchemas) {
  ExecutorDb db;
  Executor& ex = db.ex();
  ASSERT_TRUE(affected_one(run_one(ex, "create schema Plain =\n    v int64")));
  // With a row in the heap, the empty result below comes from having no indexes, not from having
  // no rows.
  write_rows(ex, "Plain", {row_of({{"v", Value::int64(1)}})});
  rebuild_schema_indexes(ex, "Plain");
  const SchemaIndexes* trees = schema_trees(ex, "Plain");
  // A known schema without indexes still has its entry, which is empty rather than absent.
  ASSERT_NE(trees, nullptr);
  EXPECT_TRUE(trees->empty());

  // Counted beforehand to show that an unknown name adds no entry to the map.
  const std::size_t schemas = ex.index_map.size();
  rebuild_schema_indexes(ex, "Nope");
  EXPECT_EQ(ex.index_map.size(), schemas);
  EXPECT_FALSE(ex.dirty_indexes.contains("Nope"));
  expect_indexes_match_rows(ex);
}

}  // namespace
}  // namespace zok::test
