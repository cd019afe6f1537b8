// Access path execution over one table: a key index on id, an index on
// (a, b), a full-text index on body; rows written straight to the heap.
#include "engine/access/scan.h"
#include "engine/executor/index_entries.h"
#include "engine/executor/session_util.h"
#include "support/executor_db.h"

#include "index/btree.h"
#include "types/key.h"

#include <gtest/gtest.h>

namespace zok::test {
namespace {

struct ScanTest : ::testing::Test {
  ExecutorDb db;
  Executor& ex = db.ex();
  std::vector<RowId> rids;

  void SetUp() override {
    auto page = ex.tx_manager->new_data_page();
    ASSERT_TRUE(page);
    TableSchema t = new_table_schema("T", *page);
    set_key_field(t, "id");
    t.indexes.push_back(IndexDef{.name = "idx_t_a_b", .fields = {"a", "b"}});
    t.indexes.push_back(IndexDef{.name = "fts_t_body", .fields = {"body"}, .fts = true});
    SchemaIndexes trees;
    for (const IndexDef& def : t.indexes) trees.emplace(def.name, IndexTree{def, new_btree()});
    insert_schema(ex.committed_catalog, std::move(t));
    ex.index_map.emplace("T", std::move(trees));
  }
  const TableSchema& schema() { return ex.committed_catalog.at("T"); }
  void index(const Row& row, RowId rid) {
    for (auto& [name, tree] : ex.index_map.at("T")) {
      auto entries = index_entries_for_row(tree.def, row);
      ASSERT_TRUE(entries);
      for (RowEntry& e : *entries) {
        ASSERT_TRUE(btree_insert(tree.tree, e.key, rid.page, rid.slot, e.payload));
      }
    }
  }
  std::vector<RowId> run(const AccessPath& path) { return exec_access_path(ex, schema(), reader_id(ex), path); }
  static AccessPath scan(CmpOp op, std::string index, Bytes key) {
    return AccessPath{IndexScan{op, false, std::move(index), std::move(key)}};
  }
};

TEST_F(ScanTest, SequentialScanListsKeyOrderThenHeapRowsEachOnceVisibleOnly) {
  // Written in id order 3, 1, 2; a fourth row is only on the heap.
  auto written = write_rows(ex, "T", {Row{{"id", Value::int64(3)}}, Row{{"id", Value::int64(1)}},
                                      Row{{"id", Value::int64(2)}}, Row{{"id", Value::int64(9)}}});
  for (int i = 0; i < 3; ++i) index(Row{{"id", Value::int64(i == 0 ? 3 : i)}}, written[i]);
  // A row of another open transaction is indexed but invisible.
  auto other = ex.tx_manager->begin_transaction();
  ASSERT_TRUE(other);
  auto hidden = write_rows_in(ex, *other, "T", {Row{{"id", Value::int64(0)}}});
  index(Row{{"id", Value::int64(0)}}, hidden[0]);
  EXPECT_EQ(run(AccessPath{SeqScan{}}), (std::vector<RowId>{written[1], written[2], written[0], written[3]}));

  // Eq: only invisible entries give nothing; a visible one is found.
  EXPECT_TRUE(run(scan(CmpOp::Eq, "idx_t_id", encode_key(Value::int64(0)))).empty());
  EXPECT_EQ(run(scan(CmpOp::Eq, "idx_t_id", encode_key(Value::int64(2)))), std::vector<RowId>{written[2]});
  EXPECT_TRUE(run(scan(CmpOp::Eq, "idx_nope", encode_key(Value::int64(2)))).empty());

  // Ranges are not filtered by visibility.
  const Bytes k2 = encode_key(Value::int64(2));
  EXPECT_EQ(run(scan(CmpOp::Lt, "idx_t_id", k2)), (std::vector<RowId>{hidden[0], written[1]}));
  EXPECT_EQ(run(scan(CmpOp::LtEq, "idx_t_id", k2)), (std::vector<RowId>{hidden[0], written[1], written[2]}));
  EXPECT_EQ(run(scan(CmpOp::Gt, "idx_t_id", k2)), std::vector<RowId>{written[0]});
  EXPECT_EQ(run(scan(CmpOp::GtEq, "idx_t_id", k2)), (std::vector<RowId>{written[2], written[0]}));

  // BitmapOr of overlapping arms: each once, ascending.
  AccessPath both{BitmapOr{{scan(CmpOp::Eq, "idx_t_id", k2), scan(CmpOp::Eq, "idx_t_id", k2),
                            scan(CmpOp::Eq, "idx_t_id", encode_key(Value::int64(3)))}}};
  auto expected = std::vector<RowId>{written[0], written[2]};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(run(both), expected);
  ASSERT_TRUE(ex.tx_manager->abort_transaction(*other));
}

TEST_F(ScanTest, NotEqKeepsTheNullKeyAndALoopedHeapEnds) {
  auto written = write_rows(ex, "T", {Row{{"a", Value::int64(1)}, {"b", Value::int64(1)}}, Row{}});
  ex.index_map.at("T").erase("idx_t_id");  // without key index: the heap walk alone
  index(Row{{"a", Value::int64(1)}, {"b", Value::int64(1)}}, written[0]);
  index(Row{}, written[1]);
  const Value parts[] = {Value::int64(1), Value::int64(1)};
  const Bytes key = encode_composite_key(parts);
  EXPECT_EQ(run(scan(CmpOp::NotEq, "idx_t_a_b", key)), std::vector<RowId>{written[1]});
  EXPECT_EQ(run(scan(CmpOp::Eq, "idx_t_a_b", key)), std::vector<RowId>{written[0]});

  // The last page linked back to the first: the walk ends, each row once.
  auto fresh = ex.tx_manager->new_data_page();
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(ex.tx_manager->set_frame_link(schema().first_data_page, *fresh));
  ASSERT_TRUE(ex.tx_manager->set_frame_link(*fresh, schema().first_data_page));
  EXPECT_EQ(run(AccessPath{SeqScan{}}), (std::vector<RowId>{written[0], written[1]}));
}

TEST_F(ScanTest, FullTextScoresHighestFirstAndEqualScoresByRowId) {
  auto written = write_rows(ex, "T", {Row{{"body", Value::text("fox runs")}}, Row{{"body", Value::text("fox runs")}},
                                      Row{{"body", Value::text("the quick fox")}}});
  for (int i = 0; i < 3; ++i) {
    index(Row{{"body", Value::text(i == 2 ? "the quick fox" : "fox runs")}}, written[i]);
  }
  AccessPath fox{FtsScan{false, true, "fts_t_body", {"fox"}}};  // phrase of one term: no phrase test
  EXPECT_EQ(run(fox), (std::vector<RowId>{written[0], written[1], written[2]}));
  AccessPath any{FtsScan{true, false, "fts_t_body", {"quick", "runs"}}};
  EXPECT_EQ(run(any).size(), 3u);
  AccessPath none{FtsScan{false, false, "fts_t_body", {}}};
  EXPECT_TRUE(run(none).empty());
}

TEST(UpperBounds, CompositeAndOpen) {
  const Value parts[] = {Value::text("a"), Value::int64(2)};
  const Bytes two = encode_composite_key(parts);
  Bytes expected = encode_composite_key(std::span<const Value>(parts, 1));
  expected.append(12, static_cast<char>(0xFF));
  EXPECT_EQ(range_upper_bound(2, two), expected);
  EXPECT_EQ(range_upper_bound(1, two), Bytes(256, static_cast<char>(0xFF)));
  EXPECT_EQ(key_upper_bound(parts, 1), expected);
}

}  // namespace
}  // namespace zok::test

#include "index/persist.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace zok::test {
namespace {

// Every IndexScan variant, a BitmapOr and the full-text scans, over enough
// rows that each tree has several nodes.
struct PagedScanTest : ScanTest {
  static constexpr int kRows = 400;
  std::vector<RowId> written;

  void SetUp() override {
    ScanTest::SetUp();
    std::vector<Row> rows;
    for (int i = 0; i < kRows; ++i) rows.push_back(row(i));
    written = write_rows(ex, "T", rows);
    for (int i = 0; i < kRows; ++i) index(rows[i], written[i]);
  }
  static Row row(int i) {
    return Row{{"id", Value::int64(i)},
               {"a", Value::int64(i % 5)},
               {"b", Value::int64(i % 3)},
               {"body", Value::text("word" + std::to_string(i % 7) + " common tail")}};
  }
  static std::vector<AccessPath> variants() {
    const Bytes k = encode_key(Value::int64(kRows / 2));
    const Value parts[] = {Value::int64(2), Value::int64(1)};
    const Bytes ab = encode_composite_key(parts);
    std::vector<AccessPath> out;
    for (CmpOp op : {CmpOp::Eq, CmpOp::NotEq, CmpOp::Lt, CmpOp::LtEq, CmpOp::Gt, CmpOp::GtEq}) {
      out.push_back(scan(op, "idx_t_id", k));
      out.push_back(scan(op, "idx_t_a_b", ab));
    }
    out.push_back(AccessPath{BitmapOr{{scan(CmpOp::Eq, "idx_t_id", k), scan(CmpOp::Eq, "idx_t_a_b", ab)}}});
    out.push_back(AccessPath{FtsScan{false, false, "fts_t_body", {"word3", "common"}}});
    out.push_back(AccessPath{FtsScan{true, false, "fts_t_body", {"word1", "word2"}}});
    out.push_back(AccessPath{FtsScan{false, true, "fts_t_body", {"common", "tail"}}});
    return out;
  }
  std::vector<std::vector<RowId>> run_all() {
    std::vector<std::vector<RowId>> out;
    for (const AccessPath& p : variants()) out.push_back(run(p));
    return out;
  }
  // Writes every tree to index pages: clean and page-backed afterwards.
  void persist_all() {
    auto pool = ex.tx_manager->lock_pool();
    for (auto& [name, tree] : ex.index_map.at("T")) {
      std::vector<PageImage> images;
      auto root = persist_btree(*pool, tree.tree, 0, true, images);
      ASSERT_TRUE(root) << root.error().message;
      for (const auto& [id, image] : images) ASSERT_TRUE(pool->install_index_page(id, image));
      ASSERT_TRUE(tree.tree.page_backed);
      ASSERT_TRUE(tree.tree.dirty.empty());
    }
  }
};

TEST_F(PagedScanTest, EveryVariantReadsThePagesOfACleanTreeWhoseNodesAreNotInMemory) {
  const auto in_memory = run_all();
  for (const auto& rows : in_memory) ASSERT_FALSE(rows.empty());
  persist_all();
  for (auto& [name, tree] : ex.index_map.at("T")) {
    ASSERT_GT(tree.tree.nodes.size(), 1u) << name;
    tree.tree.nodes.clear();  // as after an open: nothing loaded
  }
  const auto paged = run_all();
  for (std::size_t i = 0; i < paged.size(); ++i) EXPECT_EQ(paged[i], in_memory[i]) << "variant " << i;
  // Nothing was loaded into the trees by the reads.
  for (auto& [name, tree] : ex.index_map.at("T")) EXPECT_TRUE(tree.tree.nodes.empty()) << name;
}

TEST_F(PagedScanTest, WithThePoolHeldByAnotherThreadTheAnswerIsTheInMemoryOne) {
  const auto in_memory = run_all();
  const auto seq = run(AccessPath{SeqScan{}});
  persist_all();
  std::mutex m;
  std::condition_variable cv;
  bool held = false, done = false;
  std::thread holder([&] {
    auto pool = ex.tx_manager->lock_pool();
    {
      std::lock_guard lock(m);
      held = true;
    }
    cv.notify_all();
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
  });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return held; });
  }
  ASSERT_FALSE(ex.tx_manager->try_lock_pool());
  // Visibility reads (Eq, SeqScan) wait for the pool; every other variant
  // reads its tree in memory at once while it is held.
  const auto all = variants();
  std::vector<std::size_t> free_of_pool;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto* s = std::get_if<IndexScan>(&all[i].node);
    if ((s && s->op != CmpOp::Eq) || std::holds_alternative<FtsScan>(all[i].node)) free_of_pool.push_back(i);
  }
  std::vector<std::vector<RowId>> while_held;
  for (std::size_t i : free_of_pool) while_held.push_back(run(all[i]));
  {
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_all();
  holder.join();
  for (std::size_t j = 0; j < free_of_pool.size(); ++j) {
    EXPECT_EQ(while_held[j], in_memory[free_of_pool[j]]) << "variant " << free_of_pool[j];
  }
  // Every variant, the pool free again: the same RowIds.
  EXPECT_EQ(run_all(), in_memory);
  EXPECT_EQ(run(AccessPath{SeqScan{}}), seq);
}

TEST_F(PagedScanTest, APageBackedTreeWithUnwrittenNodesIsReadInMemory) {
  persist_all();
  // Rows the pages do not know: the trees are dirty again.
  std::vector<Row> rows;
  for (int i = kRows; i < kRows + 40; ++i) rows.push_back(row(i));
  const auto later = write_rows(ex, "T", rows);
  for (std::size_t i = 0; i < rows.size(); ++i) index(rows[i], later[i]);
  for (auto& [name, tree] : ex.index_map.at("T")) ASSERT_FALSE(tree.tree.dirty.empty()) << name;
  const auto answers = run_all();
  // The same trees taken as plain in-memory trees give the same answers.
  for (auto& [name, tree] : ex.index_map.at("T")) tree.tree.page_backed = false;
  EXPECT_EQ(answers, run_all());
  for (auto& [name, tree] : ex.index_map.at("T")) tree.tree.page_backed = true;
  // And a later row is among them, which the pages lack.
  EXPECT_EQ(run(scan(CmpOp::Eq, "idx_t_id", encode_key(Value::int64(kRows + 1)))), std::vector<RowId>{later[1]});
  const auto& ge = answers[10];  // GtEq on id
  EXPECT_NE(std::find(ge.begin(), ge.end(), later.back()), ge.end());
}

}  // namespace
}  // namespace zok::test
