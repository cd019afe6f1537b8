/*
 * Exercises the ways a B-tree gains entries: single inserts with leaf and internal splits, bulk
 * build from a sorted list, row id updates, and the reserving of page ids for new nodes. Splits
 * are checked both by count, at 64 keys per node, and by encoded size, with payloads sized so that
 * the byte sums can be done by hand. Several tests also pin exact node ids, which depend on the
 * order in which siblings and new roots are allocated. Refused inserts are compared against a copy
 * of the node map taken beforehand, since a refusal must leave the nodes as they were.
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

// A fatal assertion returns only from this helper, so a failed insert is recorded and the calling
// test carries on.
void insert_ok(BTree& tree, Bytes key, uint32_t page, uint16_t slot = 0, Bytes payload = {}) {
  ASSERT_TRUE(btree_insert(tree, std::move(key), page, slot, std::move(payload)).has_value());
}

// 14 + key + payload == encoded bytes of one leaf entry.
Bytes payload_for_entry_size(std::size_t entry_size, std::size_t key_len) {
  // entry_size must be at least the overhead plus key_len, or the unsigned subtraction wraps to a
  // huge length. For a 1000-byte entry with a 6-byte key the payload is 1000 - 14 - 6 = 980 bytes.
  return Bytes(entry_size - kLeafEntryOverhead - key_len, 'p');
}

// The root leaf takes id 1, so the next id is 2. It starts out dirty although it is empty, and
// every lookup, even of the empty key, must end at it.
TEST(BTreeInsert, NewTreeIsOneEmptyRootLeaf) {
  const BTree tree = new_btree();
  EXPECT_EQ(tree.root, 1u);
  EXPECT_EQ(tree.next_id, 2u);
  EXPECT_EQ(tree.dirty, NodeIdSet{1});
  EXPECT_FALSE(tree.page_backed);
  for (BytesView k : {BytesView(""), BytesView("a"), BytesView("\xff\xff")}) {
    EXPECT_EQ(find_leaf(tree, k), 1u);
  }
  EXPECT_EQ(leftmost_leaf(tree), 1u);
}

// The 65th entry overflows leaf 1, which keeps k00000 to k00031 and passes 33 entries to the new
// leaf 2. The new root is allocated after that sibling and so gets id 3.
TEST(BTreeInsert, SixtyFifthEntrySplitsLeafIntoThirtyTwoAndThirtyThree) {
  BTree tree = new_btree();
  for (int i = 0; i < 64; ++i) insert_ok(tree, key_of(i), 100 + i);
  ASSERT_EQ(tree.nodes.size(), 1u);
  EXPECT_EQ(tree.nodes.at(1).keys.size(), 64u);

  insert_ok(tree, key_of(64), 164);
  ASSERT_EQ(tree.root, 3u);
  const BTreeNode& left = tree.nodes.at(1);
  const BTreeNode& right = tree.nodes.at(2);
  const BTreeNode& root = tree.nodes.at(3);
  EXPECT_EQ(left.keys.size(), 32u);
  EXPECT_EQ(right.keys.size(), 33u);
  EXPECT_EQ(root.kind, NodeKind::Internal);
  // A leaf split copies the right leaf's first key into the parent; the entry itself stays in the
  // leaf.
  EXPECT_EQ(root.keys, std::vector<Bytes>{right.keys.front()});
  EXPECT_EQ(root.keys.front(), key_of(32));
  EXPECT_EQ(root.children, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(left.next_leaf, 2u);
  EXPECT_EQ(right.next_leaf, 0u);
  EXPECT_EQ(left.parent, 3u);
  EXPECT_EQ(right.parent, 3u);
  EXPECT_EQ(root.parent, 0u);
  EXPECT_EQ(problems_text(check_tree(tree)), "");
}

TEST(BTreeInsert, LargeEntriesSplitBySize) {
  // Entries of 1000 encoded bytes: four fit (4011 bytes), the fifth splits 4 / 1.
  BTree tree = new_btree();
  for (int i = 0; i < 4; ++i) insert_ok(tree, key_of(i), 1, 0, payload_for_entry_size(1000, 6));
  ASSERT_EQ(tree.nodes.size(), 1u);
  // Four entries of 1000 bytes plus 11 bytes for the node itself; a fifth would make 5011, which
  // no longer fits.
  EXPECT_EQ(leaf_encoded_size(tree.nodes.at(1)), 4011u);
  insert_ok(tree, key_of(4), 1, 0, payload_for_entry_size(1000, 6));
  ASSERT_EQ(tree.nodes.size(), 3u);
  EXPECT_EQ(tree.nodes.at(1).keys.size(), 4u);
  EXPECT_EQ(tree.nodes.at(2).keys.size(), 1u);
  EXPECT_EQ(problems_text(check_tree(tree)), "");
}

TEST(BTreeInsert, RightHalfOfALeafSplitAlsoFitsAPage) {
  // 32 small entries then large ones at the end: cutting at 32 would leave
  // three 1650-byte entries (4961 bytes) in the right leaf.
  BTree tree = new_btree();
  for (int i = 0; i < 32; ++i) insert_ok(tree, key_of(i), 1);
  // The third large entry overflows the leaf at 35 keys. Cutting after 33 gives 32 * 20 + 1650 +
  // 11 = 2301 bytes on the left and 2 * 1650 + 11 = 3311 on the right, so both halves fit.
  for (int i = 0; i < 3; ++i) insert_ok(tree, key_of(100 + i), 2, 0, payload_for_entry_size(1650, 6));
  const auto report = check_tree(tree);
  EXPECT_EQ(problems_text(report), "");
  ASSERT_EQ(report.leaves.size(), 2u);
  EXPECT_EQ(tree.nodes.at(report.leaves[0]).keys.size(), 33u);
  EXPECT_EQ(tree.nodes.at(report.leaves[1]).keys.size(), 2u);
}

TEST(BTreeInsert, LargeEntryBetweenLargeOnesGetsALeafOfItsOwn) {
  // [a 2000, c 2000] fills 4011 bytes; b of 3000 bytes fits beside neither.
  BTree tree = new_btree();
  insert_ok(tree, "a", 1, 0, payload_for_entry_size(2000, 1));
  insert_ok(tree, "c", 3, 0, payload_for_entry_size(2000, 1));
  // Either pairing, a with b or b with c, would need 2000 + 3000 + 11 = 5011 bytes. One insert
  // therefore has to turn one leaf into three and put two separators, b and c, into the root.
  insert_ok(tree, "b", 2, 0, payload_for_entry_size(3000, 1));
  const auto report = check_tree(tree);
  EXPECT_EQ(problems_text(report), "");
  ASSERT_EQ(report.leaves.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(tree.nodes.at(report.leaves[i]).keys, std::vector<Bytes>{Bytes(1, char('a' + i))});
  }
  EXPECT_EQ(tree.nodes.at(tree.root).keys, (std::vector<Bytes>{"b", "c"}));
}

TEST(BTreeInsert, InternalNodesSplitBySizeWithLongKeys) {
  // 1000-byte keys: three leaf entries per leaf and at most three separators
  // per internal node, so the tree grows several levels.
  BTree tree = new_btree();
  for (int i = 0; i < 300; ++i) {
    // 7919 shares no factor with 300, so k takes each value from 0 to 299 exactly once, in a
    // scattered order that makes splits happen all over the tree.
    const int k = (i * 7919) % 300;
    insert_ok(tree, key_of(k) + Bytes(994, 'x'), k);
  }
  const auto report = check_tree(tree);
  EXPECT_EQ(problems_text(report), "");
  EXPECT_EQ(report.entries.size(), 300u);
  EXPECT_GE(report.height, 4u);
  EXPECT_TRUE(report.unreachable.empty());
}

TEST(BTreeInsert, EntriesPastEitherBoundAreRefusedNamingItAndLeaveTheTreeUnchanged) {
  // A key must leave room for two separators in an internal node (2006
  // bytes); key and payload together must fit a leaf alone (4018 bytes).
  // The refusal names the bound that was broken, the key's first.
  ASSERT_EQ(kMaxKeyBytes, 2006u);
  ASSERT_EQ(kMaxEntryBytes, 4018u);
  struct Case {
    std::size_t key_len, payload_len;
    // The limit that the refusal must name, or nullopt when the entry is admitted.
    std::optional<std::size_t> broken;
  };
  // The pairs sit on either side of each limit: 10 + 4008 is exactly 4018 and passes, one byte
  // more fails. A key of 2007 with a payload of 3000 breaks both limits and must report 2006,
  // since the key is checked first.
  const Case kCases[] = {
      {10, 4008, std::nullopt}, {10, 4009, 4018},           {2006, 2012, std::nullopt},
      {2006, 2013, 4018},       {2006, 0, std::nullopt},     {2007, 0, 2006},
      {2007, 3000, 2006},       {4018, 0, 2006},             {0, 4018, std::nullopt},
      {0, 4019, 4018},          {0, std::size_t{1} << 20, 4018}, {std::size_t{1} << 20, 0, 2006},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(fmt::format("key {} payload {}", c.key_len, c.payload_len));
    EXPECT_EQ(entry_bound_exceeded(c.key_len, c.payload_len), c.broken);
    EXPECT_EQ(entry_fits(c.key_len, c.payload_len), !c.broken);
    BTree tree = new_btree();
    // One entry is stored first so that the comparison below covers a tree with content, not just
    // an empty leaf.
    insert_ok(tree, "a", 1);
    const NodeMap before = tree.nodes;
    auto r = btree_insert(tree, Bytes(c.key_len, 'k'), 2, 0, Bytes(c.payload_len, 'p'));
    // Bulk build gets the same entry and must accept or refuse it just as insertion does, with the
    // same error kind and text.
    std::vector<IndexEntry> entries{{Bytes(c.key_len, 'k'), {2, 0}, Bytes(c.payload_len, 'p')}};
    auto built = bulk_build(std::move(entries));
    ASSERT_EQ(r.has_value(), !c.broken);
    ASSERT_EQ(built.has_value(), !c.broken);
    if (!c.broken) continue;
    // The text is compared byte for byte. Its numbers are the key length, the payload length and
    // the limit that was broken.
    const std::string message = fmt::format(
        "запись индекса слишком велика: ключ {} байт и данные {} байт, допустимо не более {} байт "
        "вместе",
        c.key_len, c.payload_len, *c.broken);
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message, message);
    EXPECT_EQ(built.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(built.error().message, message);
    EXPECT_EQ(entry_too_large_message(c.key_len, c.payload_len), message);
    EXPECT_EQ(tree.nodes, before);
  }
}

// 200 equal keys cannot fit in one leaf of 64, so the run spans several leaves. A new equal key
// goes into the run's last leaf, ahead of its equals there, and not at the start or end of the
// whole run.
TEST(BTreeInsert, EqualKeysGoBeforeTheEqualKeysOfTheLastLeafOfTheirRun) {
  BTree tree = new_btree();
  for (int i = 0; i < 200; ++i) insert_ok(tree, "same", i);
  for (int i = 0; i < 5; ++i) insert_ok(tree, "zzz", 1000 + i);
  insert_ok(tree, "same", 999);

  const auto report = check_tree(tree);
  EXPECT_EQ(problems_text(report), "");
  ASSERT_EQ(report.entries.size(), 206u);
  for (std::size_t i = 0; i < 201; ++i) EXPECT_EQ(report.entries[i].key, "same");
  for (std::size_t i = 201; i < 206; ++i) EXPECT_EQ(report.entries[i].key, "zzz");
  // The newest "same" sits first in the leaf that find_leaf reaches.
  const BTreeNode& last_run_leaf = tree.nodes.at(find_leaf(tree, "same"));
  EXPECT_EQ(last_run_leaf.keys.front(), "same");
  EXPECT_EQ(last_run_leaf.entries.front().row, (RowId{999, 0}));
}

TEST(BTreeInsert, UpdateRowIdMovesOneEntryAndMarksTheLeafEvenOnAMiss) {
  BTree tree = new_btree();
  insert_ok(tree, "a", 1, 1);
  insert_ok(tree, "a", 2, 2);
  tree.dirty.clear();
  // Row 7,7 isn't in the tree, yet the call succeeds: equal old and new rows return true without
  // looking for the entry or marking its leaf.
  EXPECT_TRUE(update_row_id(tree, "a", 7, 7, 7, 7));  // equal rows: no change
  EXPECT_TRUE(tree.dirty.empty());

  EXPECT_FALSE(update_row_id(tree, "a", 9, 9, 10, 10));
  // A miss still marks the leaf it searched, so a dirty leaf is no proof that an entry changed.
  EXPECT_EQ(tree.dirty, NodeIdSet{1});

  EXPECT_TRUE(update_row_id(tree, "a", 1, 1, 5, 5));
  EXPECT_EQ(lookup_row_ids(tree, "a"), (std::vector<RowId>{{2, 2}, {5, 5}}));
  // Row 2,2 does exist, but under "a"; a stored key that is only a prefix of the requested one
  // must not match.
  EXPECT_FALSE(update_row_id(tree, "ab", 2, 2, 6, 6));  // exact key only
}

TEST(BTreeBulkBuild, ShapesFollowTheEntryCount) {
  auto entries_of = [](int n) {
    std::vector<IndexEntry> v;
    for (int i = 0; i < n; ++i) v.push_back(IndexEntry{key_of(i), RowId{uint32_t(i), 0}, {}});
    return v;
  };
  {
    // With no entries the result is simply the fresh tree, with the empty leaf 1 as its root.
    auto tree = bulk_build({});
    ASSERT_TRUE(tree);
    EXPECT_EQ(tree->root, 1u);
    EXPECT_EQ(tree->nodes.size(), 1u);
  }
  {
    auto tree = bulk_build(entries_of(1));
    ASSERT_TRUE(tree);
    // Built leaves are numbered from 2 because the fresh tree's leaf keeps id 1, even though
    // nothing points to it any more.
    EXPECT_EQ(tree->root, 2u);
    EXPECT_TRUE(tree->nodes.contains(1));  // the fresh tree's leaf stays, dirty
    EXPECT_TRUE(tree->dirty.contains(1));
  }
  {
    auto tree = bulk_build(entries_of(64));
    ASSERT_TRUE(tree);
    EXPECT_EQ(tree->root, 2u);
    EXPECT_EQ(tree->nodes.at(2).keys.size(), 64u);
  }
  {
    // Bulk build fills each leaf before it starts the next, so 65 entries split 64 and 1, not 32
    // and 33 as with insertion. The leaves take ids 2 and 3, and the root above them takes 4.
    auto tree = bulk_build(entries_of(65));
    ASSERT_TRUE(tree);
    EXPECT_EQ(tree->root, 4u);
    EXPECT_EQ(tree->nodes.at(2).keys.size(), 64u);
    EXPECT_EQ(tree->nodes.at(3).keys.size(), 1u);
    EXPECT_EQ(tree->nodes.at(4).keys, std::vector<Bytes>{key_of(64)});
    EXPECT_EQ(tree->nodes.at(2).next_leaf, 3u);
    EXPECT_EQ(problems_text(check_tree(*tree)), "");
  }
  {
    // 66 full leaves are one more than the 65 children an internal node can hold, so the second
    // internal node gets a single child and no keys. That still satisfies the rule of one more
    // child than keys.
    auto tree = bulk_build(entries_of(66 * 64));
    ASSERT_TRUE(tree);
    const BTreeNode& root = tree->nodes.at(tree->root);
    ASSERT_EQ(root.children.size(), 2u);
    const BTreeNode& second = tree->nodes.at(root.children[1]);
    EXPECT_EQ(second.children.size(), 1u);
    EXPECT_TRUE(second.keys.empty());
    const auto report = check_tree(*tree);
    EXPECT_EQ(problems_text(report), "");
    EXPECT_EQ(report.entries.size(), 66u * 64u);
    EXPECT_EQ(report.unreachable, std::vector<uint32_t>{1});
    // Leaves 2..67 in key order, internal nodes after them.
    for (std::size_t i = 0; i < report.leaves.size(); ++i) EXPECT_EQ(report.leaves[i], 2 + i);
  }
}

TEST(BTreeBulkBuild, LongKeysBoundInternalNodesBySize) {
  std::vector<IndexEntry> entries;
  // Each leaf entry takes 14 + 6 + 1500 = 1520 bytes, so 64 of them would need 97280. Size, not
  // count, has to close every node here.
  for (int i = 0; i < 500; ++i) entries.push_back(IndexEntry{key_of(i) + Bytes(1500, 'x'), {1, 0}, {}});
  auto tree = bulk_build(std::move(entries));
  ASSERT_TRUE(tree);
  const auto report = check_tree(*tree);
  EXPECT_EQ(problems_text(report), "");
  EXPECT_EQ(report.entries.size(), 500u);
}

TEST(BTreeReservePages, TakesPagesOnlyForPageBackedTreesAndSkipsReservedIds) {
  // The allocator hands these out in order, and next counts how many were taken, so the test can
  // tell whether it was called at all.
  std::vector<uint32_t> handed{1, 40, 41, 42};
  std::size_t next = 0;
  IndexPageAllocator alloc = [&]() -> Result<uint32_t> {
    if (next >= handed.size()) return make_error(ErrorKind::Other, "file full");
    return handed[next++];
  };
  BTree memory_tree = new_btree();
  ASSERT_TRUE(reserve_page_ids(memory_tree, alloc, 3));
  EXPECT_TRUE(memory_tree.free_ids.empty());
  // The memory tree asked for three pages but is not page backed, so the allocator was never
  // called.
  EXPECT_EQ(next, 0u);

  BTree tree = new_btree();
  tree.page_backed = true;
  ASSERT_TRUE(reserve_page_ids(tree, alloc, 0));
  // Takes 1, 40 and 41 from the allocator: id 1 is passed over and doesn't count towards the two
  // requested. next_id moves past the highest reserved id, to 42.
  ASSERT_TRUE(reserve_page_ids(tree, alloc, 2));
  EXPECT_EQ(tree.free_ids, (std::vector<uint32_t>{40, 41}));
  EXPECT_EQ(tree.next_id, 42u);
  auto failed = reserve_page_ids(tree, alloc, 2);  // 42, then the allocator fails
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "file full");
  // Page 42 was obtained before the failure and stays in the free list, so a failed call doesn't
  // lose pages it already took.
  EXPECT_EQ(tree.free_ids, (std::vector<uint32_t>{40, 41, 42}));
  EXPECT_EQ(tree.next_id, 43u);

  // Allocation takes reserved ids from the back.
  EXPECT_EQ(alloc_node_id(tree, BTreeNode{}), 42u);
}

TEST(BTreeInsert, GapsInAPageBackedTreeRefuseInsertionWithoutChange) {
  BTree tree = new_btree();
  for (int i = 0; i < 65; ++i) insert_ok(tree, key_of(i), i);
  // Leaf 2 was on an unreadable page.
  BTree gap = tree;
  // The root still lists node 2 as a child. k00100 sorts after the separator k00032, so the
  // descent runs into the gap and must report invalid data instead of inserting elsewhere.
  gap.nodes.erase(2);
  const NodeMap before = gap.nodes;
  auto r = btree_insert(gap, key_of(100), 1, 0, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidData);
  EXPECT_EQ(gap.nodes, before);

  // The root is missing: a split of leaf 1 could not link its new sibling.
  BTree rootless = tree;
  rootless.nodes.erase(3);
  rootless.root = 1;  // descent still reaches leaf 1, whose parent is gone
  // Leaf 1 starts with 32 keys, so 32 more fill it to exactly 64 without a split. The next insert,
  // "k00000a", would need one, and with parent 3 gone it must be refused before the leaf grows
  // past its limit.
  for (int i = 0; i < 32; ++i) {
    if (!btree_insert(rootless, key_of(i) + "b", 1, 0, {})) break;
  }
  auto full = btree_insert(rootless, "k00000a", 1, 0, {});
  ASSERT_FALSE(full);
  EXPECT_LE(rootless.nodes.at(1).keys.size(), kMaxLeafEntries);
}

}  // namespace
}  // namespace zok
