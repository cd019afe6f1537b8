// What a definition writes beside a large catalog: the trees of its own
// schemas and of the schemas holding unwritten changes, and the catalog;
// never the clean trees of every other schema. And a session transaction
// copies the catalog only at its first definition.
#include "engine/database/database.h"
#include "engine/executor/executor_fixture.h"
#include "engine/executor/persistence.h"
#include "index/persist.h"
#include "support/index_oracle.h"
#include "wal/reader.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>

namespace zok::test {
namespace {

using Answers = std::vector<std::string>;
constexpr int kSchemas = 12;

struct CatalogDb {
  TempDir dir;
  std::string path = dir.file("db.zok");
  std::unique_ptr<Executor> ex;

  CatalogDb() { open(); }
  void open() {
    auto opened = open_executor(path, std::nullopt);
    ASSERT_TRUE(opened) << opened.error().message;
    ex = std::move(*opened);
  }
  void reopen() {
    close_executor(*ex);
    ex.reset();
    open();
  }
  Answers run(std::string_view script) { return describe_all(run_script(*ex, script)); }
  // The pages named by IndexPage records logged since `from` records.
  std::vector<WalRecord> records() {
    EXPECT_TRUE(ex->tx_manager->sync_wal());
    auto read = read_wal(ex->tx_manager->wal_path(), std::nullopt);
    EXPECT_TRUE(read.has_value());
    return read ? *read : std::vector<WalRecord>{};
  }
  std::set<uint32_t> index_pages_since(std::size_t from) {
    std::set<uint32_t> pages;
    const std::vector<WalRecord> all = records();
    for (std::size_t i = from; i < all.size(); ++i) {
      if (all[i].kind == WalKind::IndexPage) pages.insert(all[i].page);
    }
    return pages;
  }
  // The pages the trees of `schema` own.
  std::set<uint32_t> tree_pages(const std::string& schema) {
    std::set<uint32_t> pages;
    for (const auto& [name, t] : ex->index_map.at(schema)) pages.insert(t.tree.owned_pages.begin(), t.tree.owned_pages.end());
    return pages;
  }
  // The entries the pages hold under the recorded root of the key index.
  std::size_t page_entry_count(const std::string& schema) {
    const TableSchema& s = ex->committed_catalog.at(schema);
    const uint32_t root = persisted_definitions(s).front().root_page;
    EXPECT_NE(root, 0u) << schema;
    auto pool = ex->tx_manager->lock_pool();
    return all_entries(load_btree(*pool, root)).size();
  }
};

// T0..T11 with a row each, written; then three fast inserts into T5 that no
// persistence has written yet.
void make_catalog(CatalogDb& db) {
  std::string script;
  for (int s = 0; s < kSchemas; ++s) {
    script += fmt::format("create schema T{0} =\n    id int64\n    name text\nindex by id\ninsert T{0} =\n    id = 1\n    name = a\n", s);
  }
  for (const std::string& answer : db.run(script)) ASSERT_EQ(answer, "Affected 1");
  ASSERT_TRUE(flush_dirty_indexes(*db.ex));
  ASSERT_TRUE(db.ex->dirty_indexes.empty());
  db.ex->tx_manager->sync_mode = 1;
  db.ex->commits_since_index_persist = 0;
  for (int id = 2; id <= 4; ++id) ASSERT_EQ(db.run(fmt::format("insert T5 =\n    id = {}\n    name = b", id)), (Answers{"Affected 1"}));
  ASSERT_EQ(db.ex->dirty_indexes, (std::set<std::string>{"T5"}));
}

// Each definition, own or in a session transaction, beside the catalog.
TEST(DefinitionPersistence, ADefinitionWritesItsOwnTreesAndTheUnwrittenOnesOnly) {
  struct Case {
    std::string what;
    std::string script;
    Answers answers;
    std::string own;  // the schema the definition made or changed
  };
  const Case cases[] = {
      {"create index", "create index on T0 by name", {"Affected 1"}, "T0"},
      {"create schema", "create schema N =\n    id int64\nindex by id", {"Affected 1"}, "N"},
      {"drop schema", "drop schema T3", {"Affected 1"}, ""},
      {"session commit", "begin\ncreate index on T0 by name\ncommit", {"Ok \"begin\"", "Affected 1", "Ok \"commit\""}, "T0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CatalogDb db;
    make_catalog(db);
    if (::testing::Test::HasFatalFailure()) return;
    std::set<uint32_t> clean;
    for (int s = 0; s < kSchemas; ++s) {
      const std::string name = fmt::format("T{}", s);
      if (name == c.own || name == "T5") continue;
      for (uint32_t p : db.tree_pages(name)) clean.insert(p);
    }
    const std::size_t from = db.records().size();
    ASSERT_EQ(db.run(c.script), c.answers);
    const std::set<uint32_t> written = db.index_pages_since(from);
    for (uint32_t p : written) EXPECT_FALSE(clean.contains(p)) << "page " << p << " of a clean schema rewritten";
    // The unwritten rows of T5 reached its pages with the definition.
    EXPECT_TRUE(db.ex->dirty_indexes.empty());
    EXPECT_EQ(db.page_entry_count("T5"), 4u);
    if (!c.own.empty()) {
      EXPECT_NE(persisted_definitions(db.ex->committed_catalog.at(c.own)).front().root_page, 0u);
    }
    {
      SCOPED_TRACE("in memory");
      expect_indexes_match_rows(*db.ex);
    }
    db.reopen();
    SCOPED_TRACE("after reopen");
    EXPECT_FALSE(db.ex->tx_manager->rebuild_pending);
    EXPECT_EQ(db.ex->committed_catalog.contains("T3"), c.what != "drop schema");
    if (!c.own.empty()) {
      EXPECT_TRUE(db.ex->committed_catalog.contains(c.own));
    }
    EXPECT_EQ(db.page_entry_count("T5"), 4u);
    expect_indexes_match_rows(*db.ex);
  }
}

// BEGIN copies nothing; the first definition takes the copy, which COMMIT
// publishes and ABORT drops. Inserts before it change the committed
// definitions (heap ends) directly.
TEST(DefinitionPersistence, ASessionTransactionCopiesTheCatalogAtItsFirstDefinition) {
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "abort");
    CatalogDb db;
    ASSERT_EQ(db.run("create schema Items =\n    id int64\n    name text\nindex by id"), (Answers{"Affected 1"}));
    ASSERT_EQ(db.run("begin\ninsert Items =\n    id = 1\n    name = a"), (Answers{"Ok \"begin\"", "Affected 1"}));
    EXPECT_FALSE(db.ex->session.staged_catalog.has_value());
    ASSERT_EQ(db.run("create schema Extra =\n    id int64\nindex by id\ncreate index on Items by name"),
              (Answers{"Affected 1", "Affected 1"}));
    ASSERT_TRUE(db.ex->session.staged_catalog.has_value());
    EXPECT_TRUE(db.ex->session.staged_catalog->contains("Extra"));
    EXPECT_FALSE(db.ex->committed_catalog.contains("Extra"));
    EXPECT_EQ(db.ex->committed_catalog.at("Items").indexes.size(), 1u);
    ASSERT_EQ(db.run("insert Items =\n    id = 2\n    name = b"), (Answers{"Affected 1"}));
    ASSERT_EQ(db.run(commit ? "commit" : "abort"), (Answers{commit ? "Ok \"commit\"" : "Ok \"abort\""}));
    EXPECT_FALSE(db.ex->session.staged_catalog.has_value());
    EXPECT_EQ(db.ex->committed_catalog.contains("Extra"), commit);
    EXPECT_EQ(db.ex->committed_catalog.at("Items").indexes.size(), commit ? 2u : 1u);
    expect_indexes_match_rows(*db.ex);
    db.reopen();
    EXPECT_EQ(db.ex->committed_catalog.contains("Extra"), commit);
    EXPECT_EQ(db.ex->committed_catalog.at("Items").indexes.size(), commit ? 2u : 1u);
    expect_indexes_match_rows(*db.ex);
  }
}

}  // namespace
}  // namespace zok::test
