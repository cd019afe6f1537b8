/*
 * Exercises deletion from the B-tree and the rebalancing that follows it. Most tests build a tree
 * by insertion or bulk build, delete chosen entries, and then compare node ids, key counts and
 * separators with values worked out by hand. The arithmetic rests on two limits: a node holds at
 * most 64 keys, and one that falls below 32 tries to borrow from a sibling or merge with it. Node
 * ids follow from the order of allocation, so a change in how splits or bulk builds allocate nodes
 * breaks these expectations even if the tree stays valid. Many tests finish with check_tree to
 * cover the invariants they don't spell out.
 */
#include "index/btree.h"

#include "btree_check.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zok {
namespace {

using testing::check_tree;
using testing::key_of;
using testing::problems_text;

// Leaf 1 with k00000..k00031, leaf 2 with k00032..k00064, root 3.
BTree split_tree() {
  BTree tree = new_btree();
  // Entry i sits at page i, slot 0, and a delete must pass that same pair. EXPECT is used because
  // ASSERT cannot appear in a function that returns a value.
  for (int i = 0; i < 65; ++i) EXPECT_TRUE(btree_insert(tree, key_of(i), i, 0, {}));
  return tree;
}

// The first delete takes leaf 1 from 32 to 31 keys; leaf 2 has 33 and lends k00032, so the
// separator moves up to k00033. The second leaves 31 beside 32, where the sibling has none to
// spare, so they merge into 63 keys and the root, left with one child, gives way to leaf 1.
TEST(BTreeDelete, BorrowFromRightThenMergeAndRootCollapse) {
  BTree tree = split_tree();
  ASSERT_TRUE(btree_delete(tree, key_of(0), 0, 0));
  EXPECT_EQ(tree.nodes.at(1).keys.size(), 32u);
  EXPECT_EQ(tree.nodes.at(2).keys.size(), 32u);
  EXPECT_EQ(tree.nodes.at(1).keys.back(), key_of(32));
  EXPECT_EQ(tree.nodes.at(3).keys, std::vector<Bytes>{key_of(33)});
  EXPECT_EQ(tree.nodes.at(3).keys.front(), tree.nodes.at(2).keys.front());

  ASSERT_TRUE(btree_delete(tree, key_of(1), 1, 0));
  EXPECT_EQ(tree.root, 1u);
  EXPECT_FALSE(tree.nodes.contains(2));
  EXPECT_FALSE(tree.nodes.contains(3));
  // An erased node must leave the dirty set too, or the set would name an id that is no longer in
  // the map.
  EXPECT_FALSE(tree.dirty.contains(2));
  EXPECT_FALSE(tree.dirty.contains(3));
  const BTreeNode& root = tree.nodes.at(1);
  EXPECT_EQ(root.keys.size(), 63u);
  EXPECT_EQ(root.parent, 0u);
  EXPECT_EQ(root.next_leaf, 0u);
  EXPECT_EQ(problems_text(check_tree(tree)), "");
}

// 32 keys is the smallest count that needs no rebalancing, so the counts and the separator k00032
// stay as they were.
TEST(BTreeDelete, NodeWithThirtyTwoKeysIsLeftAlone) {
  BTree tree = split_tree();
  ASSERT_TRUE(btree_delete(tree, key_of(40), 40, 0));  // leaf 2: 33 -> 32
  EXPECT_EQ(tree.nodes.at(1).keys.size(), 32u);
  EXPECT_EQ(tree.nodes.at(2).keys.size(), 32u);
  EXPECT_EQ(tree.nodes.at(3).keys, std::vector<Bytes>{key_of(32)});
}

TEST(BTreeDelete, LastChildBorrowsFromLeftOrMergesIntoIt) {
  // Leaf 1 grows to 33; leaf 2 (the last child) then drops to 31.
  BTree lend = split_tree();
  // "k00005x" sorts between k00005 and k00006, so it lands in leaf 1 and gives it the one key it
  // can spare.
  ASSERT_TRUE(btree_insert(lend, key_of(5) + "x", 500, 0, {}));
  ASSERT_EQ(lend.nodes.at(1).keys.size(), 33u);
  // Copied before the deletes, because the borrow takes this key out of leaf 1.
  const Bytes moved = lend.nodes.at(1).keys.back();
  ASSERT_TRUE(btree_delete(lend, key_of(60), 60, 0));
  ASSERT_TRUE(btree_delete(lend, key_of(61), 61, 0));
  EXPECT_EQ(lend.nodes.at(2).keys.size(), 32u);
  EXPECT_EQ(lend.nodes.at(2).keys.front(), moved);
  EXPECT_EQ(lend.nodes.at(3).keys, std::vector<Bytes>{moved});
  EXPECT_EQ(problems_text(check_tree(lend)), "");

  // Here leaf 1 has only 32 keys and cannot lend. The last child has no right sibling, so leaf 2's
  // 31 keys go into leaf 1, which becomes the root with 32 + 31 = 63 keys.
  BTree merge = split_tree();
  ASSERT_TRUE(btree_delete(merge, key_of(60), 60, 0));
  ASSERT_TRUE(btree_delete(merge, key_of(61), 61, 0));
  EXPECT_EQ(merge.root, 1u);
  EXPECT_EQ(merge.nodes.at(1).keys.size(), 63u);
  EXPECT_EQ(merge.nodes.at(1).next_leaf, 0u);
  EXPECT_FALSE(merge.nodes.contains(2));
}

// The root has no sibling to borrow from or merge with, so the minimum of 32 keys does not apply
// to it, and an empty root leaf is a valid tree.
TEST(BTreeDelete, RootLeafNeverRebalancesAndMayEmpty) {
  BTree tree = new_btree();
  ASSERT_TRUE(btree_insert(tree, "a", 1, 1, {}));
  ASSERT_TRUE(btree_delete(tree, "a", 1, 1));
  EXPECT_EQ(tree.root, 1u);
  EXPECT_TRUE(tree.nodes.at(1).keys.empty());
  EXPECT_FALSE(btree_delete(tree, "a", 1, 1));
}

TEST(BTreeDelete, WrongRowIdOrKeyRemovesNothingAndMarksNothing) {
  BTree tree = split_tree();
  // Building the tree marked nodes dirty; clearing the set lets a mark left by a failed delete
  // show.
  tree.dirty.clear();
  const NodeMap before = tree.nodes;
  struct Case {
    Bytes key;
    uint32_t page;
    uint16_t slot;
  };
  // In turn: wrong page, wrong slot, a key one zero byte longer than a stored one, and an empty
  // key. A match needs the whole key and both halves of the row id.
  const Case kCases[] = {{key_of(3), 4, 0}, {key_of(3), 3, 1}, {key_of(3) + Bytes(1, '\0'), 3, 0}, {"", 0, 0}};
  for (const auto& c : kCases) EXPECT_FALSE(btree_delete(tree, c.key, c.page, c.slot));
  EXPECT_EQ(tree.nodes, before);
  EXPECT_TRUE(tree.dirty.empty());
}

TEST(BTreeDelete, InternalMergePullsTheSeparatorDownAndReparentsEveryChild) {
  // Ascending inserts until the root's children are internal nodes: both
  // then hold 32 keys over leaves of 32 (the last leaf more).
  BTree tree = new_btree();
  int n = 0;
  while (true) {
    ASSERT_TRUE(btree_insert(tree, key_of(n), n, 0, {}));
    ++n;
    const BTreeNode& root = tree.nodes.at(tree.root);
    // Stops at the insert that splits the root's level, while both halves are still at their
    // minimum of 32 keys.
    if (!root.is_leaf() && !tree.nodes.at(root.children.front()).is_leaf()) break;
  }
  const uint32_t old_root = tree.root;
  const BTreeNode& root = tree.nodes.at(old_root);
  ASSERT_EQ(root.children.size(), 2u);
  const uint32_t a = root.children[0], b = root.children[1];
  ASSERT_EQ(tree.nodes.at(a).keys.size(), 32u);
  ASSERT_EQ(tree.nodes.at(b).keys.size(), 32u);
  const Bytes separator = root.keys[0];
  // Copied now because the delete rewrites A's child list and erases B. A and B have 33 children
  // each, 66 in all; one leaf is merged away, which leaves 65 children for 64 keys.
  std::vector<uint32_t> children = tree.nodes.at(a).children;
  children.insert(children.end(), tree.nodes.at(b).children.begin(), tree.nodes.at(b).children.end());

  tree.dirty.clear();
  // First leaf: 32 -> 31, its sibling has 32, so they merge; A then has 31
  // keys and merges with B; the root loses its only key and collapses.
  ASSERT_TRUE(btree_delete(tree, key_of(0), 0, 0));
  EXPECT_EQ(tree.root, a);
  EXPECT_FALSE(tree.nodes.contains(old_root));
  EXPECT_FALSE(tree.nodes.contains(b));
  const BTreeNode& merged = tree.nodes.at(a);
  EXPECT_EQ(merged.parent, 0u);
  EXPECT_EQ(merged.keys.size(), 64u);
  // A's 31 remaining keys fill positions 0 to 30, so the separator pulled down from the root lands
  // at 31, ahead of B's 32 keys: 31 + 1 + 32 = 64.
  EXPECT_EQ(merged.keys[31], separator);
  children.erase(children.begin() + 1);  // the leaf merged away
  EXPECT_EQ(merged.children, children);
  for (uint32_t c : merged.children) {
    EXPECT_EQ(tree.nodes.at(c).parent, a);
    EXPECT_TRUE(tree.dirty.contains(c)) << c;
  }
  EXPECT_EQ(problems_text(check_tree(tree)), "");
}

TEST(BTreeDelete, InternalNodeBorrowsFromItsLeftSibling) {
  // 98 full leaves: the level above holds 65 children and 33 children.
  std::vector<IndexEntry> entries;
  for (int i = 0; i < 98 * 64; ++i) entries.push_back(IndexEntry{key_of(i), {uint32_t(i), 0}, {}});
  auto built = bulk_build(std::move(entries));
  ASSERT_TRUE(built);
  BTree tree = std::move(*built);
  const BTreeNode& root = tree.nodes.at(tree.root);
  ASSERT_EQ(root.children.size(), 2u);
  const uint32_t a = root.children[0], b = root.children[1];
  ASSERT_EQ(tree.nodes.at(b).keys.size(), 32u);
  const uint32_t moved_child = tree.nodes.at(a).children.back();
  const Bytes old_separator = root.keys[0];
  const Bytes a_last_key = tree.nodes.at(a).keys.back();

  // Deleting B's smallest keys: its first leaf borrows from its right
  // sibling until that one is down to 32, then the two merge, B drops to 31
  // keys and borrows a key and child from A.
  const uint32_t first_of_b = tree.nodes.at(b).children[0];
  const uint32_t second_of_b = tree.nodes.at(b).children[1];
  int k = 65 * 64;  // first key under B
  // 32 deletes bring the first leaf from 64 to 32 keys, the next 32 each borrow one key until the
  // sibling is down to 32, and the 65th forces the merge that leaves B short. The assertion on k
  // ends the loop if A never lends.
  while (tree.nodes.at(a).keys.size() == 64) {
    ASSERT_TRUE(btree_delete(tree, key_of(k), uint32_t(k), 0));
    ++k;
    ASSERT_LT(k, 98 * 64);
  }
  // B borrowed the last child of A; the old separator came down into B.
  const BTreeNode& nb = tree.nodes.at(b);
  EXPECT_EQ(nb.children.front(), moved_child);
  EXPECT_EQ(nb.keys.front(), old_separator);
  EXPECT_EQ(tree.nodes.at(moved_child).parent, b);
  // The borrow rotates through the root: the old separator goes down to B's front and A's last key
  // goes up to replace it.
  EXPECT_EQ(tree.nodes.at(tree.root).keys[0], a_last_key);
  // The merge keeps one of the two leaves; the test doesn't fix which one.
  EXPECT_TRUE(tree.nodes.contains(first_of_b) != tree.nodes.contains(second_of_b));
  EXPECT_EQ(problems_text(check_tree(tree)), "");
}

// 66 full leaves become internal nodes of 65 children and 1 child. The lone leaf drops from 64 to
// 24 keys, but no sibling shares its parent, so nothing is borrowed, merged or erased.
TEST(BTreeDelete, OnlyChildStaysUnderfull) {
  std::vector<IndexEntry> entries;
  for (int i = 0; i < 66 * 64; ++i) entries.push_back(IndexEntry{key_of(i), {uint32_t(i), 0}, {}});
  auto built = bulk_build(std::move(entries));
  ASSERT_TRUE(built);
  BTree tree = std::move(*built);
  const uint32_t second = tree.nodes.at(tree.root).children[1];
  const uint32_t only = tree.nodes.at(second).children[0];
  const std::size_t node_count = tree.nodes.size();
  for (int i = 65 * 64; i < 65 * 64 + 40; ++i) ASSERT_TRUE(btree_delete(tree, key_of(i), uint32_t(i), 0));
  EXPECT_EQ(tree.nodes.at(only).keys.size(), 24u);
  EXPECT_EQ(tree.nodes.at(second).children, std::vector<uint32_t>{only});
  EXPECT_EQ(tree.nodes.size(), node_count);
  EXPECT_EQ(problems_text(check_tree(tree)), "");
}

TEST(BTreeDelete, MergesAndBorrowsThatWouldOverflowAPageAreSkipped) {
  // Leaves of large entries: a merge of two such leaves would not fit.
  BTree tree = new_btree();
  // One entry encodes to 14 + 6 + 1900 = 1920 bytes, so a leaf holds at most two and six entries
  // need at least three leaves. Every leaf is far below 32 keys, yet joining three entries would
  // take over 5700 bytes, so size must overrule the key minimum.
  const Bytes big(1900, 'p');
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(btree_insert(tree, key_of(i), i, 0, big));
  const std::size_t leaves = check_tree(tree).leaves.size();
  ASSERT_GE(leaves, 3u);
  ASSERT_TRUE(btree_delete(tree, key_of(0), 0, 0));
  const auto report = check_tree(tree);
  EXPECT_EQ(problems_text(report), "");
  EXPECT_EQ(report.entries.size(), 5u);
  for (uint32_t id : report.leaves) EXPECT_LE(leaf_encoded_size(tree.nodes.at(id)), kNodeCapacity);
}

}  // namespace
}  // namespace zok
