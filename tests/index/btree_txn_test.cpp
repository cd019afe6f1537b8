/*
 * Checks that a snapshot lets a tree return to its exact earlier state or keep its changes. The
 * tests fill a tree, open a snapshot, force splits, borrows, merges or a root collapse, and then
 * roll back or commit. They rely on fixed sizes and ids: a new tree is the single leaf 1, it holds
 * 64 entries, and the 65th splits it into leaves 1 and 2 under the new root 3. Dirty marks are
 * cleared or set by hand beforehand, so that what a rollback does to them can be seen.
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

// Inserts keys from up to but not including to; key i has row {i, 0}, which the deletions below
// use to name their entry.
void fill(BTree& tree, int from, int to) {
  for (int i = from; i < to; ++i) ASSERT_TRUE(btree_insert(tree, key_of(i), i, 0, {}));
}

TEST(BTreeTxn, RollbackUndoesASplitAndRestoresRootNextIdAndContents) {
  BTree tree = new_btree();
  fill(tree, 0, 64);
  tree.dirty.clear();
  const BTree before = tree;

  begin_btree_txn(tree);
  fill(tree, 64, 65);  // splits leaf 1, makes leaf 2 and root 3
  ASSERT_EQ(tree.root, 3u);
  // This reference is valid only until the rollback, which discards the snapshot.
  const BTreeTxnSnapshot& snap = *tree.snapshot;
  EXPECT_TRUE(snap.before_images.contains(1));
  EXPECT_EQ(snap.created, (NodeIdSet{2, 3}));
  EXPECT_EQ(snap.saved_root, 1u);
  EXPECT_EQ(snap.saved_next_id, 2u);

  rollback_btree(tree);
  EXPECT_FALSE(tree.snapshot);
  EXPECT_EQ(tree.root, 1u);
  EXPECT_EQ(tree.next_id, 2u);
  EXPECT_EQ(tree.nodes, before.nodes);
  EXPECT_TRUE(tree.dirty.empty());
}

TEST(BTreeTxn, SecondBeginNeitherResetsNorNests) {
  BTree tree = new_btree();
  fill(tree, 0, 60);
  begin_btree_txn(tree);
  fill(tree, 60, 70);  // split inside the snapshot
  begin_btree_txn(tree);
  // By now the split has moved the root, so a saved root of 1 shows that the second begin left the
  // first snapshot as it was.
  EXPECT_EQ(tree.snapshot->saved_root, 1u);
  fill(tree, 70, 200);
  rollback_btree(tree);
  EXPECT_EQ(tree.root, 1u);
  EXPECT_EQ(tree.nodes.size(), 1u);
  EXPECT_EQ(all_entries(tree).size(), 60u);
}

TEST(BTreeTxn, NodeChangedTwiceComesBackAsBeforeTheFirstChange) {
  BTree tree = new_btree();
  fill(tree, 0, 10);
  // Leaf 1 is changed four times below. Only an image taken before the first change, and not
  // replaced by later ones, can equal this copy.
  const BTreeNode original = tree.nodes.at(1);
  begin_btree_txn(tree);
  fill(tree, 10, 12);
  ASSERT_TRUE(btree_delete(tree, key_of(3), 3, 0));
  ASSERT_TRUE(update_row_id(tree, key_of(4), 4, 0, 44, 4));
  rollback_btree(tree);
  EXPECT_EQ(tree.nodes.at(1), original);
}

TEST(BTreeTxn, MergeAndRootCollapseInsideASnapshotAreUndone) {
  BTree tree = new_btree();
  fill(tree, 0, 65);
  tree.dirty.clear();
  const BTree before = tree;
  begin_btree_txn(tree);
  // The leaves hold 32 and 33 entries. This delete leaves 31 in the first, which borrows one and
  // makes it 32 and 32; the next delete finds nothing to spare and merges.
  ASSERT_TRUE(btree_delete(tree, key_of(0), 0, 0));
  ASSERT_TRUE(btree_delete(tree, key_of(1), 1, 0));  // merge frees 2, collapse frees 3
  ASSERT_FALSE(tree.nodes.contains(2));
  rollback_btree(tree);
  EXPECT_EQ(tree.root, 3u);
  EXPECT_EQ(tree.nodes, before.nodes);
  EXPECT_TRUE(tree.dirty.empty());
  EXPECT_EQ(problems_text(check_tree(tree)), "");
}

TEST(BTreeTxn, NodeCreatedAndFreedInsideTheSnapshotIsGoneEitherWay) {
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    BTree tree = new_btree();
    begin_btree_txn(tree);
    fill(tree, 0, 65);                                 // leaf 2 and root 3 born
    ASSERT_TRUE(btree_delete(tree, key_of(0), 0, 0));  // borrow
    ASSERT_TRUE(btree_delete(tree, key_of(1), 1, 0));  // merge + collapse free 2, 3
    // A node born and freed under the same snapshot must drop out of its records, or a rollback
    // would have something to undo for a node that did not exist before.
    EXPECT_TRUE(tree.snapshot->created.empty());
    EXPECT_FALSE(tree.snapshot->before_images.contains(2));
    EXPECT_FALSE(tree.snapshot->before_images.contains(3));
    if (commit) {
      commit_btree_txn(tree);
    } else {
      rollback_btree(tree);
    }
    EXPECT_FALSE(tree.nodes.contains(2));
    EXPECT_FALSE(tree.nodes.contains(3));
  }
}

TEST(BTreeTxn, ReservedIdTakenInsideASnapshotIsNotGivenBack) {
  BTree tree = new_btree();
  tree.free_ids = {50};
  tree.next_id = 51;
  fill(tree, 0, 64);
  begin_btree_txn(tree);
  fill(tree, 64, 65);  // the split's new leaf takes 50
  ASSERT_TRUE(tree.nodes.contains(50));
  rollback_btree(tree);
  EXPECT_TRUE(tree.free_ids.empty());
  EXPECT_FALSE(tree.nodes.contains(50));
  // next_id returns to its saved value of 51, while id 50 is neither in the free list nor in use,
  // so it stays unused.
  EXPECT_EQ(tree.next_id, 51u);
}

TEST(BTreeTxn, CommitKeepsDirtyMarksRollbackClearsThoseItTouched) {
  BTree tree = new_btree();
  fill(tree, 0, 65);
  tree.dirty = {2};  // untouched below, its mark must survive
  begin_btree_txn(tree);
  ASSERT_TRUE(btree_insert(tree, key_of(0) + "a", 9, 0, {}));  // changes leaf 1 only
  EXPECT_EQ(tree.dirty, (NodeIdSet{1, 2}));

  // The copy carries the open snapshot with it, so commit and rollback are tried from the same
  // state.
  BTree committed = tree;
  commit_btree_txn(committed);
  EXPECT_FALSE(committed.snapshot);
  EXPECT_EQ(committed.dirty, (NodeIdSet{1, 2}));
  EXPECT_EQ(all_entries(committed).size(), 66u);

  rollback_btree(tree);
  // Only leaf 1 was changed under the snapshot, so only its mark goes; leaf 2 was waiting to be
  // written before and still is.
  EXPECT_EQ(tree.dirty, NodeIdSet{2});
  EXPECT_EQ(all_entries(tree).size(), 65u);

  BTree plain = new_btree();
  // Without an open snapshot both calls leave the tree as it is.
  commit_btree_txn(plain);
  rollback_btree(plain);
  EXPECT_EQ(plain.nodes.size(), 1u);
}

TEST(BTreeTxn, DetachMarksEveryCachedNodeDirtyAndClearsPageBacking) {
  BTree tree = new_btree();
  fill(tree, 0, 65);
  for (bool page_backed : {true, false}) {
    tree.page_backed = page_backed;
    tree.dirty.clear();
    detach_from_pages(tree);
    EXPECT_FALSE(tree.page_backed);
    // All three nodes must be marked even when the tree was not page-backed and no mark was set
    // beforehand.
    EXPECT_EQ(tree.dirty, (NodeIdSet{1, 2, 3}));
  }
}

}  // namespace
}  // namespace zok
