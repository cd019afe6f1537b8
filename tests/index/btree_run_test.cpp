// Runs of equal keys spread over several leaves: every probe must see the
// whole run, not just the leaf an insertion would reach.
#include "index/btree.h"

#include "btree_check.h"

#include <algorithm>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zok {
namespace {

using testing::check_tree;
using testing::problems_text;

const Bytes kDup = "dup";

struct RunTree {
  BTree tree;
  std::vector<RowId> live;  // rows of kDup still in the tree
};

// 40 smaller keys, 200 entries of kDup, 40 greater keys; then a prune takes
// every third kDup entry away (as garbage collection would).
RunTree make_run_tree() {
  RunTree t{new_btree(), {}};
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(btree_insert(t.tree, fmt::format("a{:03}", i), 1, uint16_t(i), {}));
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(btree_insert(t.tree, fmt::format("z{:03}", i), 2, uint16_t(i), {}));
  for (uint16_t r = 0; r < 200; ++r) EXPECT_TRUE(btree_insert(t.tree, kDup, 10, r, {}));
  for (uint16_t r = 0; r < 200; ++r) {
    if (r % 3 == 0) {
      EXPECT_TRUE(btree_delete(t.tree, kDup, 10, r));
    } else {
      t.live.push_back(RowId{10, r});
    }
  }
  return t;
}

// Leaves holding kDup, in chain order.
std::vector<uint32_t> run_leaves(const BTree& tree) {
  std::vector<uint32_t> out;
  for (uint32_t id : check_tree(tree).leaves) {
    const auto& keys = tree.nodes.at(id).keys;
    if (std::find(keys.begin(), keys.end(), kDup) != keys.end()) out.push_back(id);
  }
  return out;
}

std::vector<RowId> sorted(std::vector<RowId> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(BTreeRuns, RunSpansSeveralLeavesAfterSplitsAndPrunes) {
  RunTree t = make_run_tree();
  EXPECT_EQ(problems_text(check_tree(t.tree)), "");
  const auto leaves = run_leaves(t.tree);
  ASSERT_GE(leaves.size(), 3u);
  // An insertion's descent reaches only the last of them.
  EXPECT_EQ(find_leaf(t.tree, kDup), leaves.back());

  EXPECT_EQ(sorted(lookup_row_ids(t.tree, kDup)), sorted(t.live));
  EXPECT_EQ(count_eq(t.tree, kDup), t.live.size());
  EXPECT_EQ(range_entries(t.tree, kDup, kDup).size(), t.live.size());
}

TEST(BTreeRuns, PointProbeAnswersTheFirstEntryOfTheWholeRun) {
  RunTree t = make_run_tree();
  const auto leaves = run_leaves(t.tree);
  const BTreeNode& first = t.tree.nodes.at(leaves.front());
  const auto pos = std::find(first.keys.begin(), first.keys.end(), kDup) - first.keys.begin();
  const RowId want = first.entries[pos].row;
  EXPECT_EQ(leaf_entries_for_key(t.tree, kDup), want);
  EXPECT_EQ(btree_lookup_eq(t.tree, kDup).front().row, want);
  EXPECT_FALSE(leaf_entries_for_key(t.tree, "dup\x01"));
  EXPECT_FALSE(leaf_entries_for_key(t.tree, "du"));
}

TEST(BTreeRuns, UpdateAndDeleteFindEntriesInEveryLeafOfTheRun) {
  RunTree t = make_run_tree();
  const auto leaves = run_leaves(t.tree);
  // One entry from the first, a middle and the last leaf of the run.
  std::vector<std::pair<uint32_t, RowId>> targets;
  for (uint32_t id : {leaves.front(), leaves[leaves.size() / 2], leaves.back()}) {
    const BTreeNode& leaf = t.tree.nodes.at(id);
    for (std::size_t i = 0; i < leaf.keys.size(); ++i) {
      if (leaf.keys[i] == kDup) {
        targets.emplace_back(id, leaf.entries[i].row);
        break;
      }
    }
  }
  ASSERT_EQ(targets.size(), 3u);
  uint16_t fresh = 1000;
  for (const auto& [leaf_id, row] : targets) {
    SCOPED_TRACE(fmt::format("leaf {} row {}:{}", leaf_id, row.page, row.slot));
    t.tree.dirty.clear();
    ASSERT_TRUE(update_row_id(t.tree, kDup, row.page, row.slot, 20, fresh));
    EXPECT_EQ(t.tree.dirty, NodeIdSet{leaf_id});  // only the leaf that held it
    auto rows = lookup_row_ids(t.tree, kDup);
    EXPECT_EQ(std::count(rows.begin(), rows.end(), row), 0);
    EXPECT_EQ(std::count(rows.begin(), rows.end(), RowId{20, fresh}), 1);
    EXPECT_EQ(rows.size(), t.live.size());

    ASSERT_TRUE(btree_delete(t.tree, kDup, 20, fresh));
    rows = lookup_row_ids(t.tree, kDup);
    EXPECT_EQ(std::count(rows.begin(), rows.end(), RowId{20, fresh}), 0);
    t.live.erase(std::find(t.live.begin(), t.live.end(), row));
    EXPECT_EQ(sorted(rows), sorted(t.live));
    EXPECT_EQ(problems_text(check_tree(t.tree)), "");
    ++fresh;
  }
  // A pruned (absent) pair is not found anywhere in the run.
  t.tree.dirty.clear();
  EXPECT_FALSE(btree_delete(t.tree, kDup, 10, 0));
  EXPECT_TRUE(t.tree.dirty.empty());
  EXPECT_FALSE(update_row_id(t.tree, kDup, 10, 0, 30, 0));
  EXPECT_EQ(t.tree.dirty, NodeIdSet{find_leaf(t.tree, kDup)});
}

TEST(BTreeRuns, PruningTheWholeRunLeavesNeighboursIntact) {
  RunTree t = make_run_tree();
  for (const RowId& r : t.live) ASSERT_TRUE(btree_delete(t.tree, kDup, r.page, r.slot));
  EXPECT_EQ(count_eq(t.tree, kDup), 0u);
  EXPECT_FALSE(leaf_entries_for_key(t.tree, kDup));
  const auto report = check_tree(t.tree);
  EXPECT_EQ(problems_text(report), "");
  EXPECT_EQ(report.entries.size(), 80u);
  EXPECT_TRUE(report.unreachable.empty());
}

}  // namespace
}  // namespace zok
