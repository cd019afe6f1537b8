/*
 * Tests how analyze derives a schema's statistics and what it does to the executor around them.
 * The helpers build the input by hand: heap pages get known slot counts, and index trees get keys
 * that match no heap row, so row count and key samples can be set independently. Tests then call
 * analyze, or run it through a script, and compare ex.stats, the stored catalog, the caches and
 * the transaction counters. A schema has to be in the catalog before add_index can attach an index
 * to it.
 */
#include "engine/executor/analyze.h"
#include "engine/catalog/catalog_pages.h"
#include "engine/executor/script.h"

#include "support/row_of.h"
#include "support/executor_db.h"
#include "types/key.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zok {
namespace {

using test::row_of;

// Writes a heap chain whose pages hold `slots[i]` records each (the first
// record of every page deleted again), committed; returns the page ids.
std::vector<uint32_t> write_chain(Executor& ex, const std::vector<int>& slots) {
  TransactionManager& m = *ex.tx_manager;
  std::vector<uint32_t> pages;
  auto tx = m.begin_transaction();
  EXPECT_TRUE(tx);
  int n = 0;
  for (int count : slots) {
    auto page = m.new_data_page();
    EXPECT_TRUE(page);
    if (!pages.empty()) {
      // The call is given the chain's first page each time, not the page added before.
      EXPECT_TRUE(m.link_heap_page(pages.front(), *page, HeapLinkRoad::InTransaction, *tx));
    }
    pages.push_back(*page);
    for (int i = 0; i < count; ++i) {
      auto slot = m.insert_record(*tx, *page, encode_row(row_of({{"id", Value::int64(n++)}})));
      EXPECT_TRUE(slot);
      // Deleting one record per page separates slots from live rows: {5, 7, 2} leaves 11 live rows
      // in 14 slots. A count of 0 inserts nothing, so nothing is deleted either.
      if (i == 0) {
        EXPECT_TRUE(m.delete_record(*tx, *page, *slot));
      }
    }
  }
  EXPECT_TRUE(m.commit_transaction(*tx));
  return pages;
}

// A schema over a fresh chain, entered into the committed catalog.
TableSchema& add_schema(Executor& ex, const std::string& name, const std::vector<int>& slots) {
  const std::vector<uint32_t> pages = write_chain(ex, slots);
  TableSchema schema = new_table_schema(name, pages.front());
  // The loop test links from last_data_page, so it must name the real end of the chain.
  schema.last_data_page = pages.back();
  ex.committed_catalog.insert_or_assign(name, std::move(schema));
  return ex.committed_catalog.at(name);
}

// A B-tree index definition with a tree of the given integer keys.
void add_index(Executor& ex, const std::string& schema, const std::string& index, const std::string& field,
               const std::vector<int64_t>& keys) {
  IndexDef def;
  def.name = index;
  def.fields = {field};
  // The definition goes into the catalog as well as beside the tree, because analyze samples only
  // trees the catalog defines.
  ex.committed_catalog.at(schema).indexes.push_back(def);
  BTree tree = new_btree();
  uint16_t slot = 0;
  // Page 2 and the running slot are made-up row ids. The changing slot keeps equal keys, such as 7
  // and 7, apart as separate entries.
  for (int64_t k : keys) ASSERT_TRUE(btree_insert(tree, encode_key(Value::int64(k)), 2, slot++, {}));
  ex.index_map[schema].insert_or_assign(index, IndexTree{def, std::move(tree)});
}

std::vector<int64_t> range_keys(int64_t n) {
  std::vector<int64_t> keys;
  for (int64_t i = 0; i < n; ++i) keys.push_back(i);
  return keys;
}

bool is_affected_one(const StatementResult& r) {
  const auto* a = std::get_if<StatementResult::Affected>(&r.v);
  return a != nullptr && a->count == 1;
}
// The pointer refers into r, so it is valid only while that result lives; null means the statement
// did not fail.
const std::string* error_of(const StatementResult& r) {
  const auto* e = std::get_if<StatementResult::Error>(&r.v);
  return e ? &e->message : nullptr;
}

TEST(Analyze, ScriptPrefixRoutesToAnalyze) {
  test::ExecutorDb t;
  Executor& ex = t.ex();
  add_schema(ex, "Users", {3});

  const std::vector<StatementResult> analyzed = run_script(ex, "  ANALYZE  Users ");
  ASSERT_EQ(analyzed.size(), 1u);
  // The count is 1 although the heap page has three slots: it does not report rows.
  EXPECT_TRUE(is_affected_one(analyzed[0]));
  ASSERT_TRUE(ex.stats.contains("Users"));
  EXPECT_EQ(ex.stats.at("Users").row_count, 3u);

  const std::vector<StatementResult> bare = run_script(ex, "analyze");
  ASSERT_EQ(bare.size(), 1u);
  ASSERT_NE(error_of(bare[0]), nullptr);
  EXPECT_TRUE(error_of(bare[0])->starts_with("синтаксическая ошибка: ")) << *error_of(bare[0]);

  const std::vector<StatementResult> unknown = run_script(ex, "analyze Nobody");
  ASSERT_EQ(unknown.size(), 1u);
  ASSERT_NE(error_of(unknown[0]), nullptr);
  EXPECT_EQ(*error_of(unknown[0]), "schema not found");
  EXPECT_FALSE(ex.stats.contains("Nobody"));
}

TEST(Analyze, RowEstimateSumsTheSlotCountsOfTheChain) {
  struct Case {
    const char* name;
    std::vector<int> slots;
    uint64_t expected;
  };
  // The sum is 5 + 7 + 2 = 14 with deleted slots counted, while an empty page still yields 1, so
  // the estimate does not drop to zero.
  const std::vector<Case> cases = {
      {"three pages, deleted slots included", {5, 7, 2}, 14},
      {"one empty page", {0}, 1},
      {"one page", {4}, 4},
  };
  for (const Case& c : cases) {
    test::ExecutorDb t;
    Executor& ex = t.ex();
    add_schema(ex, "T", c.slots);
    ASSERT_TRUE(analyze(ex, "T")) << c.name;
    const Statistics& s = ex.stats.at("T");
    EXPECT_EQ(s.row_count, c.expected) << c.name;
    EXPECT_TRUE(s.distinct.empty()) << c.name;
    EXPECT_TRUE(s.histogram.empty()) << c.name;
    // Written: the catalog pages hold the same statistics.
    auto pool = ex.tx_manager->lock_pool();
    auto stored = load_catalog(*pool);
    ASSERT_TRUE(stored) << c.name;
    ASSERT_TRUE(stored->statistics.contains("T")) << c.name;
    EXPECT_EQ(stored->statistics.at("T"), s) << c.name;
  }
}

TEST(Analyze, ChainLoopingBackCountsEveryPageOnce) {
  test::ExecutorDb t;
  Executor& ex = t.ex();
  TableSchema& schema = add_schema(ex, "T", {5, 7, 2});
  // A damaged last link pointing back at the first page.
  ASSERT_TRUE(ex.tx_manager->set_frame_link(schema.last_data_page, schema.first_data_page));
  // The walk must stop on meeting a page again, and the looped link is not an error: the result is
  // still 14.
  ASSERT_TRUE(analyze(ex, "T"));
  EXPECT_EQ(ex.stats.at("T").row_count, 14u);
}

TEST(Analyze, IndexSamplesByFirstField) {
  test::ExecutorDb t;
  Executor& ex = t.ex();
  add_schema(ex, "T", {1});
  // 40 keys are more than the 32 a histogram keeps, so this index shows the thinning.
  add_index(ex, "T", "idx_t_id", "id", range_keys(40));
  add_index(ex, "T", "idx_t_e", "e", {});
  // Two indexes on one first field: the later one's distinct count wins, its
  // empty sample does not replace the earlier one's.
  add_index(ex, "T", "idx_t_a", "a", {7, 7, 8});
  add_index(ex, "T", "idx_t_a_b", "a", {});
  // A tree without a definition is not sampled.
  IndexDef orphan;
  orphan.name = "orphan";
  orphan.fields = {"o"};
  ex.index_map["T"].insert_or_assign("orphan", IndexTree{orphan, new_btree()});
  ASSERT_TRUE(btree_insert(ex.index_map["T"].at("orphan").tree, encode_key(Value::int64(1)), 2, 0, {}));

  ASSERT_TRUE(analyze(ex, "T"));
  const Statistics& s = ex.stats.at("T");
  EXPECT_EQ(s.distinct.size(), 3u);
  EXPECT_EQ(s.distinct.at("id"), 40u);
  // An empty tree counts as one distinct value, not zero.
  EXPECT_EQ(s.distinct.at("e"), 1u);
  // idx_t_a holds two different keys, 7 and 8, but the empty idx_t_a_b comes later and overwrites
  // the count with 1.
  EXPECT_EQ(s.distinct.at("a"), 1u);
  EXPECT_FALSE(s.distinct.contains("o"));

  ASSERT_TRUE(s.histogram.contains("id"));
  const std::vector<Bytes>& ids = s.histogram.at("id");
  // The 40 keys are cut to 32 samples, and both ends, 0 and 39, stay in.
  ASSERT_EQ(ids.size(), 32u);
  EXPECT_EQ(ids.front(), encode_key(Value::int64(0)));
  EXPECT_EQ(ids.back(), encode_key(Value::int64(39)));
  EXPECT_FALSE(s.histogram.contains("e"));
  // Key 7 is in the tree twice but in the histogram once.
  EXPECT_EQ(s.histogram.at("a"),
            (std::vector<Bytes>{encode_key(Value::int64(7)), encode_key(Value::int64(8))}));
}

TEST(Analyze, SecondAnalyzeReplacesAllThreeMaps) {
  test::ExecutorDb t;
  Executor& ex = t.ex();
  add_schema(ex, "T", {2});
  add_index(ex, "T", "idx_t_id", "id", {1, 2, 3});
  Statistics old;
  old.row_count = 99;
  // No index has the first field "gone", so the entry can disappear only if the maps are replaced
  // rather than merged.
  old.distinct.emplace("gone", 5);
  old.histogram.emplace("gone", std::vector<Bytes>{"k"});
  ex.stats.emplace("T", old);
  ASSERT_TRUE(analyze(ex, "T"));
  const Statistics& s = ex.stats.at("T");
  EXPECT_EQ(s.row_count, 2u);
  EXPECT_FALSE(s.distinct.contains("gone"));
  EXPECT_FALSE(s.histogram.contains("gone"));
  EXPECT_EQ(s.distinct.at("id"), 3u);
}

TEST(Analyze, EmptiesThePlanAndParseCaches) {
  test::ExecutorDb t;
  Executor& ex = t.ex();
  add_schema(ex, "T", {1});
  run_script(ex, "print a");
  ASSERT_FALSE(ex.parse_cache.empty());
  // A null plan is enough, since only the emptiness of the cache is checked.
  ex.plan_cache.emplace("plan", nullptr);
  ASSERT_TRUE(analyze(ex, "T"));
  EXPECT_TRUE(ex.parse_cache.empty());
  EXPECT_TRUE(ex.plan_cache.empty());
}

TEST(Analyze, InsideASessionTransactionCommitsAtOnce) {
  test::ExecutorDb t;
  Executor& ex = t.ex();
  add_schema(ex, "T", {3});
  auto session_tx = ex.tx_manager->begin_transaction();
  ASSERT_TRUE(session_tx);
  ex.session.current_tx = *session_tx;

  ASSERT_TRUE(analyze(ex, "T"));
  // Only the session's transaction is still running: ANALYZE's own ended.
  EXPECT_EQ(ex.tx_manager->gc_horizon(), *session_tx);
  // With a session id of 10 the next id was 11; a value above 11 shows that analyze drew an id of
  // its own.
  EXPECT_GT(ex.tx_manager->peek_next_txid(), *session_tx + 1);

  ASSERT_TRUE(ex.tx_manager->abort_transaction(*session_tx));
  ex.session.current_tx.reset();
  // With nothing running, the horizon equals the next id to be given out. The statistics checked
  // below outlive the session's abort.
  EXPECT_EQ(ex.tx_manager->gc_horizon(), ex.tx_manager->peek_next_txid());
  ASSERT_TRUE(ex.stats.contains("T"));
  EXPECT_EQ(ex.stats.at("T").row_count, 3u);
}

TEST(Analyze, FindsASchemaOnlyTheSessionTransactionSees) {
  test::ExecutorDb t;
  Executor& ex = t.ex();
  TableSchema& schema = add_schema(ex, "T", {2});
  SchemaMap staged;
  // The clone must be made before the erase below, since schema refers to the catalog entry being
  // removed. It keeps the same heap chain, hence the count of 2.
  staged.emplace("Staged", clone_table_schema(schema));
  staged.at("Staged").name = "Staged";
  ex.committed_catalog.erase("T");
  ex.session.staged_catalog = std::move(staged);
  ASSERT_TRUE(analyze(ex, "Staged"));
  EXPECT_EQ(ex.stats.at("Staged").row_count, 2u);
}

TEST(Analyze, StatisticsTheCatalogCannotStoreChangeNothing) {
  test::ExecutorDb t;
  Executor& ex = t.ex();
  add_schema(ex, "T", {2});
  // The field name becomes a key in the statistics, and at 70,000 bytes it makes them impossible
  // to store.
  add_index(ex, "T", "idx_long", std::string(70'000, 'f'), {1});
  Statistics old;
  old.row_count = 5;
  ex.stats.emplace("T", old);
  run_script(ex, "print a");
  // Read after the script has run, so that only ids drawn by analyze could change it.
  const uint64_t next_before = ex.tx_manager->peek_next_txid();

  EXPECT_FALSE(analyze(ex, "T"));
  EXPECT_EQ(ex.stats.at("T"), old);
  EXPECT_FALSE(ex.parse_cache.empty());
  // An unchanged counter means the failure came without a transaction being started.
  EXPECT_EQ(ex.tx_manager->peek_next_txid(), next_before);
}

}  // namespace
}  // namespace zok
