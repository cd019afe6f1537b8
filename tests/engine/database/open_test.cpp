/*
 * Opens database files, closes them and opens them again to check what comes back: the first
 * catalog page, definitions, rows, index trees, covering values and statistics. Those tests drive
 * an Executor directly and close it inside an inner scope, so the second open has only the file to
 * work from. The last test goes through the shared database instead, where session state is kept
 * apart from the Executor and both are reached through their locks.
 */
#include "engine/catalog/catalog_pages.h"
#include "engine/database/database.h"
#include "engine/executor/script.h"
#include "index/btree.h"
#include "support/temp_dir.h"
#include "types/key.h"

#include <gtest/gtest.h>

namespace zok::test {
namespace {

// Reads through the pool's file object rather than asking for a page image from the pool. A failed
// read is recorded and gives 0.
uint8_t page_type(Executor& ex, uint32_t page) {
  auto pool = ex.tx_manager->lock_pool();
  auto bytes = pool->file().read_page(page);
  EXPECT_TRUE(bytes.has_value());
  return bytes ? static_cast<uint8_t>((*bytes)[kPageTypeOffset]) : 0;
}

TEST(OpenExecutor, ANewFileGetsItsFirstCatalogPageBeforeAnyDataPage) {
  TempDir dir;
  const std::string path = dir.file("db.zok");
  {
    auto ex = open_executor(path, std::nullopt);
    ASSERT_TRUE(ex) << ex.error().message;
    // Checked before any statement has run, so opening alone must have made the page.
    EXPECT_EQ(page_type(**ex, kFirstCatalogPage), static_cast<uint8_t>(PageType::Catalog));
    auto results = run_script(**ex, "create schema T");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<StatementResult::Affected>(results[0].v));
    // Had the catalog page not been taken first, the table's first data page could have landed in
    // its place.
    EXPECT_GT(find_schema(**ex, "T")->first_data_page, kFirstCatalogPage);
    close_executor(**ex);
  }
  // Page 1 still reads as the catalog: the file opens again.
  auto again = open_executor(path, std::nullopt);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(page_type(**again, kFirstCatalogPage), static_cast<uint8_t>(PageType::Catalog));
}

TEST(OpenExecutor, DefinitionsRowsAndStatisticsSurviveAReopen) {
  TempDir dir;
  const std::string path = dir.file("db.zok");
  {
    auto ex = open_executor(path, std::nullopt);
    ASSERT_TRUE(ex) << ex.error().message;
    // Each script holds one statement, so each must give exactly one result, and analyze comes
    // last to see both rows.
    for (const char* script : {"create schema Users =\n    id int64\n    name text\nindex by id",
                               "create index Users by name", "insert Users =\n    id = 1\n    name = a",
                               "insert Users =\n    id = 2\n    name = b", "analyze Users"}) {
      auto results = run_script(**ex, script);
      ASSERT_EQ(results.size(), 1u) << script;
      EXPECT_TRUE(std::holds_alternative<StatementResult::Affected>(results[0].v)) << script;
    }
    close_executor(**ex);
  }
  auto ex = open_executor(path, std::nullopt);
  ASSERT_TRUE(ex) << ex.error().message;
  const TableSchema* users = find_schema(**ex, "Users");
  ASSERT_TRUE(users);
  // One index comes from the clause inside create schema, the other from create index.
  ASSERT_EQ(users->indexes.size(), 2u);
  ASSERT_TRUE((*ex)->stats.contains("Users"));
  EXPECT_GE((*ex)->stats.at("Users").row_count, 2u);
  for (const IndexDef& def : users->indexes) {
    const IndexTree* tree = &(*ex)->index_map.at("Users").at(def.name);
    EXPECT_TRUE(tree->tree.page_backed) << def.name;
    // The key has to be encoded in the type of the indexed column: the number 2 for id, the text b
    // for name. Both belong to the second row, so each tree must give one row id.
    EXPECT_EQ(lookup_row_ids(tree->tree, def.name == "idx_users_id" ? encode_key(Value::int64(2)) : encode_key(Value::text("b"))).size(), 1u)
        << def.name;
  }
}

TEST(OpenExecutor, CoveringValuesAreReadBackAtOpen) {
  TempDir dir;
  const std::string path = dir.file("db.zok");
  {
    auto ex = open_executor(path, std::nullopt);
    ASSERT_TRUE(ex) << ex.error().message;
    for (const char* script : {"create schema Items =\n    id int64\n    name text\nindex by id",
                               "create index Items by name include id", "insert Items =\n    id = 1\n    name = a"}) {
      auto results = run_script(**ex, script);
      ASSERT_EQ(results.size(), 1u) << script;
    }
    close_executor(**ex);
  }
  auto ex = open_executor(path, std::nullopt);
  ASSERT_TRUE(ex) << ex.error().message;
  // Keyed by schema, then by index name, then by entry. The index is on name, so the id found here
  // was stored beside the key as an included value.
  const auto& cached = (*ex)->covering_cache.at("Items").at("idx_items_name");
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_TRUE(value_eq(cached.begin()->second.at("id"), Value::int64(1)));
}

TEST(OpenDatabase, ScriptsRunOnTheDefaultSessionAndKeepItsTransactionState) {
  TempDir dir;
  auto db = open_database(dir.file("db.zok"), std::nullopt);
  ASSERT_TRUE(db) << db.error().message;
  auto results = run_on_default_session(**db, "print a");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(std::get<StatementResult::Ok>(results[0].v).message, "a");
  // The session's fields live in the session between calls, not in the
  // Executor.
  db->get()->default_session.lock()->params.emplace("kept", Value::int64(1));
  // These parameters are meant for a single call, while the session already holds one called kept.
  NameMap<Value> params;
  params.emplace("p", Value::int64(2));
  run_with_params_on_default_session(**db, "print b", std::move(params));
  // Both are gone: the call's p does not linger, and kept does not survive it either. The
  // Executor's own session is empty as well once the call has returned.
  EXPECT_TRUE(db->get()->default_session.lock()->params.empty());
  EXPECT_TRUE((*db->get()->executor_lock.lock())->session.params.empty());
}

}  // namespace
}  // namespace zok::test
