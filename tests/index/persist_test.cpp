/*
 * Checks how a B-tree is written to index pages and read back. A persist either rewrites the
 * tree's own pages in place or moves nodes to newly allocated pages, and the tests tell the two
 * apart by the page ids in the returned images and by the file's page count. Since moving
 * renumbers nodes, the tree is changed by persisting it, and the root it returns is the one to use
 * from then on. The loading tests cover full loads, which put up with missing or damaged pages,
 * and on-demand loads, which report a missing root as an error.
 */
#include "index/persist.h"

#include "btree_check.h"
#include "index/node_codec.h"
#include "persist_test_util.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>

namespace zok {
namespace {

using test::PagedFile;
using testing::check_tree;
using testing::problems_text;

// Padding to six digits makes byte order agree with numeric order: key000009 sorts before
// key000010, while without it "key10" would come before "key9".
Bytes key_of(int i) { return fmt::format("key{:06}", i); }

// Key k gets row (100 + k, k % 500) and payload "p" plus the key; tests that update a row rely on
// this formula. The stride must share no factor with n, or some keys repeat and others are left
// out. With n = 3000 and stride 7 the order is 0, 7, 14 and so on, which scatters the inserts.
BTree tree_of(int n, int stride = 1) {
  BTree tree = new_btree();
  for (int i = 0; i < n; ++i) {
    const int k = (i * stride) % n;
    EXPECT_TRUE(btree_insert(tree, key_of(k), 100 + k, static_cast<uint16_t>(k % 500), "p" + key_of(k)));
  }
  return tree;
}

// A set hides an id that occurs twice, so tests that care about the number of images check the
// vector's size as well.
std::set<uint32_t> ids_of(const std::vector<PageImage>& images) {
  std::set<uint32_t> ids;
  for (const auto& [id, image] : images) ids.insert(id);
  return ids;
}

std::optional<BTreeNode> decoded(const std::vector<PageImage>& images, uint32_t id) {
  for (const auto& [pid, image] : images) {
    // A page image holds more than the node, so the node's span is cut out before decoding.
    if (pid == id) return decode_node(BytesView(image).substr(kIndexNodeOffset, kIndexNodeSpan));
  }
  return std::nullopt;
}

// Persists a fresh tree, then loads it back: a page-backed tree and its root.
std::pair<BTree, uint32_t> written_and_loaded(PagedFile& f, BTree tree) {
  // The tree is taken by value and dropped after the persist. Callers get a tree that knows just
  // what the pages say, with nothing left over from building it.
  const uint32_t root = f.persist(tree, 0);
  return {load_btree(f.pool(), root), root};
}

TEST(PersistBtree, FirstPersistRelocatesEveryNodeAwayFromPages0And1) {
  PagedFile f;
  BTree tree = tree_of(3000, 7);
  const auto before = all_entries_with_payload(tree);
  const std::size_t cached = tree.nodes.size();
  // Pages allocated from here on have ids at or above the present page count, which is how a
  // relocated node is recognised below.
  const uint32_t first_fresh = f.pool().file().page_count();

  std::vector<PageImage> images;
  const uint32_t root = f.persist(tree, 0, &images);
  EXPECT_EQ(images.size(), cached);  // the unreachable empty leaf 1 too
  for (const auto& [id, image] : images) {
    EXPECT_GE(id, first_fresh);
    // The id is also stored in the page itself and has to follow the node to its new place.
    EXPECT_EQ(load_u32(image.data() + kPageIdOffset), id);
  }
  EXPECT_EQ(root, tree.root);
  EXPECT_TRUE(ids_of(images).contains(root));
  EXPECT_TRUE(tree.page_backed);
  EXPECT_TRUE(tree.dirty.empty());
  EXPECT_TRUE(tree.free_ids.empty());
  // Relocation changes node ids and links, but not the entries or their order.
  EXPECT_EQ(all_entries_with_payload(tree), before);

  BTree loaded = load_btree(f.pool(), root);
  EXPECT_TRUE(loaded.page_backed);
  EXPECT_EQ(all_entries_with_payload(loaded), before);
  const auto report = check_tree(loaded);
  EXPECT_TRUE(report.problems.empty()) << problems_text(report);
  // Nodes created later take their ids from next_id, so it must not start at an id that is already
  // a page of the file.
  EXPECT_GE(loaded.next_id, f.pool().file().page_count());
}

TEST(PersistBtree, InPlaceWritesOnlyTheDirtyNodesOrTheRoot) {
  PagedFile f;
  auto [tree, root] = written_and_loaded(f, tree_of(2000));
  const uint32_t pages = f.pool().file().page_count();

  // Nothing changed: exactly the root's image.
  std::vector<PageImage> images;
  // The old root is passed in, which allows writing in place; the same root coming back shows that
  // nothing moved.
  EXPECT_EQ(f.persist(tree, root, &images), root);
  EXPECT_EQ(ids_of(images), std::set<uint32_t>{root});

  // One entry moved: only its leaf is rewritten, no page is allocated.
  const Bytes k = key_of(1234);
  // Names the old row as tree_of() made it: page 1334 and slot 234 for key 1234.
  ASSERT_TRUE(update_row_id(tree, k, 100 + 1234, 1234 % 500, 9, 9));
  const uint32_t leaf = find_leaf(tree, k);
  // The vector still holds the root's image from the call before. Expecting the leaf alone also
  // shows that the helper replaces its contents.
  EXPECT_EQ(f.persist(tree, root, &images), root);
  EXPECT_EQ(ids_of(images), std::set<uint32_t>{leaf});
  EXPECT_EQ(f.pool().file().page_count(), pages);
  EXPECT_TRUE(tree.dirty.empty());

  BTree again = load_btree(f.pool(), root);
  EXPECT_EQ(lookup_row_ids(again, k), (std::vector<RowId>{RowId{9, 9}}));
  EXPECT_EQ(all_entries_with_payload(again), all_entries_with_payload(tree));
}

TEST(PersistBtree, NodeCreatedAfterLoadMovesAndItsNeighboursAreRewritten) {
  PagedFile f;
  auto [tree, root] = written_and_loaded(f, tree_of(1000));
  const uint32_t pages = f.pool().file().page_count();

  // Fill the last leaf until it splits: the new leaf gets an id from
  // next_id, which is no page of this tree.
  const uint32_t last_leaf = find_leaf(tree, key_of(999));
  // Remembered before the split, because the parent is expected to be rewritten when it gains a
  // child.
  const uint32_t parent = tree.nodes.at(last_leaf).parent;
  int extra = 0;
  // The "zz" keys sort after every "key" key, so they all land at the right end. A leaf that gains
  // a right neighbour has split.
  while (tree.nodes.at(last_leaf).next_leaf == kNoNode) {
    ASSERT_TRUE(btree_insert(tree, "zz" + key_of(extra), 5, 5, ""));
    ++extra;
  }
  const uint32_t created = tree.nodes.at(last_leaf).next_leaf;
  ASSERT_GE(created, pages);

  std::vector<PageImage> images;
  const uint32_t new_root = f.persist(tree, root, &images);
  EXPECT_EQ(new_root, root);
  // Read again from the tree, because persisting may have given the new leaf another id than the
  // one in `created`.
  const uint32_t moved_to = tree.nodes.at(last_leaf).next_leaf;
  EXPECT_GE(moved_to, pages);
  // Three pages are enough: the split leaf lost entries and has a new link, the parent has a new
  // child, and the new leaf itself. The other leaves stay untouched.
  EXPECT_EQ(ids_of(images), (std::set<uint32_t>{last_leaf, parent, moved_to}));
  // The images carry the new id: the left neighbour's link, the parent's child.
  const auto left_image = decoded(images, last_leaf);
  ASSERT_TRUE(left_image);
  EXPECT_EQ(left_image->next_leaf, moved_to);
  const auto parent_image = decoded(images, parent);
  ASSERT_TRUE(parent_image);
  EXPECT_NE(std::find(parent_image->children.begin(), parent_image->children.end(), moved_to),
            parent_image->children.end());
  const auto moved_image = decoded(images, moved_to);
  ASSERT_TRUE(moved_image);
  EXPECT_EQ(moved_image->parent, parent);

  BTree loaded = load_btree(f.pool(), new_root);
  EXPECT_EQ(all_entries_with_payload(loaded), all_entries_with_payload(tree));
  const auto report = check_tree(loaded);
  EXPECT_TRUE(report.problems.empty()) << problems_text(report);
}

TEST(PersistBtree, TwoGrowingIndexesNeverOverwriteEachOther) {
  PagedFile f;
  BTree a_new = tree_of(500);
  BTree b_new = new_btree();
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(btree_insert(b_new, "b" + key_of(i), 7, 7, "B"));
  const uint32_t a_root0 = f.persist(a_new, 0);
  const uint32_t b_root0 = f.persist(b_new, 0);
  // Both loaded at open: their next ids both start at the file's end.
  BTree a = load_btree(f.pool(), a_root0);
  BTree b = load_btree(f.pool(), b_root0);
  // The trees don't know of each other, so nodes they create from here on can bear the same ids.
  // Writing them under those ids would let one index overwrite the other.
  ASSERT_EQ(a.next_id, b.next_id);

  // Both grow within one transaction, then are persisted one after the other.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(btree_insert(a, "zz" + key_of(i), 1, 1, "A"));
    ASSERT_TRUE(btree_insert(b, "zz" + key_of(i), 2, 2, "B"));
  }
  // Taken before either persist, so damage done by the second one to the first can't slip into the
  // expected values.
  const auto a_expected = all_entries_with_payload(a);
  const auto b_expected = all_entries_with_payload(b);
  std::vector<PageImage> a_images, b_images;
  const uint32_t a_root = f.persist(a, a_root0, &a_images);
  const uint32_t b_root = f.persist(b, b_root0, &b_images);
  // The two sets of written pages must have no id in common.
  for (uint32_t id : ids_of(b_images)) EXPECT_FALSE(ids_of(a_images).contains(id)) << id;

  EXPECT_EQ(all_entries_with_payload(load_btree(f.pool(), a_root)), a_expected);
  EXPECT_EQ(all_entries_with_payload(load_btree(f.pool(), b_root)), b_expected);
}

TEST(PersistBtree, ReservedPagesAreTheTreesOwnAndTakeNoFurtherAllocation) {
  PagedFile f;
  auto [tree, root] = written_and_loaded(f, tree_of(1000));
  ASSERT_TRUE(reserve_page_ids(tree, f.pool(), 4));
  // Counted after the reservation, so the later comparison measures what the inserts and the
  // persist allocate on top of it.
  const uint32_t pages = f.pool().file().page_count();
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(btree_insert(tree, "zz" + key_of(i), 5, 5, ""));
  std::vector<PageImage> images;
  EXPECT_EQ(f.persist(tree, root, &images), root);
  // Any node split off by the 40 inserts must fit into the four reserved pages; one more would
  // make the file grow.
  EXPECT_EQ(f.pool().file().page_count(), pages);
  EXPECT_EQ(all_entries_with_payload(load_btree(f.pool(), root)), all_entries_with_payload(tree));
}

TEST(PersistBtree, LargeKeysAndPayloadsSurviveAReopen) {
  std::mt19937 rng(11);
  std::vector<IndexEntry> entries;
  for (int i = 0; i < 600; ++i) {
    // Keys are 1 to 900 bytes of arbitrary values, zero bytes among them, and payloads 0 to 1999
    // bytes, so a length taken from a terminator would fail.
    const std::size_t klen = 1 + rng() % 900;
    const std::size_t plen = rng() % 2000;
    Bytes key(klen, '\0');
    for (auto& c : key) c = static_cast<char>(rng());
    entries.push_back(IndexEntry{key, RowId{static_cast<uint32_t>(i), static_cast<uint16_t>(i)},
                                 Bytes(plen, static_cast<char>('a' + i % 26))});
  }
  entries = test::sorted_entries(std::move(entries));
  BTree tree = new_btree();
  for (const auto& e : entries) ASSERT_TRUE(btree_insert(tree, e.key, e.row.page, e.row.slot, e.payload));
  const auto expected = all_entries_with_payload(tree);
  // Makes sure no insert was lost before the tree is used as the expected value.
  ASSERT_EQ(expected.size(), entries.size());

  uint32_t root = 0;
  {
    PagedFile f;
    root = f.persist(tree, 0);
    // A second pool over the same file sees only what reached the file.
    auto other = BufferPool::open_buffer_pool(f.path(), 16, std::nullopt);
    ASSERT_TRUE(other);
    BTree loaded = load_btree(*other, root);
    EXPECT_EQ(all_entries_with_payload(loaded), expected);
    const auto report = check_tree(loaded);
    EXPECT_TRUE(report.problems.empty()) << problems_text(report);
  }
}

TEST(PersistBtree, NodeTooLargeForAPageIsRefusedAndNothingChanges) {
  PagedFile f;
  BTree tree = tree_of(100);
  // Separators the tree's own splits would never leave so long.
  BTreeNode& root = tree.nodes.at(tree.root);
  // The next line changes a separator, so the root must have one; a root that is a leaf would not
  // do.
  ASSERT_EQ(root.kind, NodeKind::Internal);
  root.keys[0] = Bytes(4100, 'x');
  // Copied after the long key went in, so the later comparison shows what the persist did and not
  // the test's own change.
  const auto nodes_before = tree.nodes;
  const uint32_t pages = f.pool().file().page_count();
  // persist_btree() appends to the caller's list. An image already in it shows that a refusal
  // neither adds to the list nor clears it.
  std::vector<PageImage> images{{77, "already there"}};
  auto r = persist_btree(f.pool(), tree, 0, true, images);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidData);
  EXPECT_EQ(images.size(), 1u);
  EXPECT_EQ(tree.nodes, nodes_before);
  EXPECT_FALSE(tree.page_backed);
  EXPECT_EQ(f.pool().file().page_count(), pages);  // checked before any allocation
}

TEST(PersistBtree, UnreadableDirtyPageEndsTheInPlaceCheck) {
  PagedFile f;
  auto [tree, root] = written_and_loaded(f, tree_of(300));
  const Bytes k = key_of(10);
  ASSERT_TRUE(update_row_id(tree, k, 110, 10, 1, 1));
  const uint32_t leaf = find_leaf(tree, k);
  ASSERT_TRUE(f.pool().file().write_page(leaf, Bytes(kPageSize, '\x7f')));
  f.reopen();  // the cached copy goes, the damaged file page stays
  std::vector<PageImage> images;
  // Writing in place first looks at the page behind each dirty node. If that can't be read, the
  // error is returned; it is not taken as a reason to relocate.
  auto r = persist_btree(f.pool(), tree, root, true, images);
  ASSERT_FALSE(r);
  EXPECT_TRUE(images.empty());
  // The change is still marked as unwritten, so the failed attempt doesn't make the tree forget
  // it.
  EXPECT_TRUE(tree.dirty.contains(leaf));
}

TEST(PersistBtree, DirtyPageTurnedIntoAnotherTypeRelocatesTheWholeTree) {
  PagedFile f;
  auto [tree, root] = written_and_loaded(f, tree_of(300));
  const Bytes k = key_of(10);
  ASSERT_TRUE(update_row_id(tree, k, 110, 10, 1, 1));
  const uint32_t leaf = find_leaf(tree, k);
  auto pin = fetch_pinned(f.pool(), leaf);
  ASSERT_TRUE(pin);
  // Changes the type in the pool's copy of the page. The page can still be read, which sets this
  // case apart from a damaged one.
  pin->page().page_type = test::kDataPage;
  // Releases the pin before the persist goes to the same page.
  pin->reset();
  const std::size_t cached = tree.nodes.size();
  std::vector<PageImage> images;
  const uint32_t new_root = f.persist(tree, root, &images);
  EXPECT_NE(new_root, root);
  // Every node gets a new page, not just the one whose page was lost. The old leaf id is not
  // written, so the page's present content is left alone.
  EXPECT_EQ(images.size(), cached);
  EXPECT_FALSE(ids_of(images).contains(leaf));
  EXPECT_EQ(lookup_row_ids(load_btree(f.pool(), new_root), k), (std::vector<RowId>{RowId{1, 1}}));
}

TEST(PersistBtree, EmptyNodeMapAnswersRootZero) {
  PagedFile f;
  BTree tree;
  // Without nodes there is nothing to write, and root 0 is the value load_btree() takes to mean
  // that no tree exists.
  tree.nodes.clear();
  std::vector<PageImage> images;
  auto r = persist_btree(f.pool(), tree, 0, true, images);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0u);
  EXPECT_TRUE(images.empty());
}

TEST(PersistBtree, ManyRoundsOfChangesReloadEqualFromTheFile) {
  // Inserts, deletes (merges, root collapses) and splits between persists,
  // each round written and read back from the file alone, as the next open
  // would see it.
  PagedFile f;
  std::mt19937 rng(21);
  // Stands for the expected contents. The slot is always 1, so key and page describe an entry, and
  // a multiset keeps count if the same pair is inserted twice.
  std::multiset<std::pair<Bytes, uint32_t>> model;
  BTree tree = new_btree();
  uint32_t root = 0;
  for (int round = 0; round < 30; ++round) {
    // Every third round changes only a few leaves: in place or partial.
    const bool few = round % 3 == 2;
    const int inserts = static_cast<int>(rng() % (few ? 6 : 700));
    for (int i = 0; i < inserts; ++i) {
      const Bytes k = key_of(static_cast<int>(rng() % 5000));
      const uint32_t page = rng() % 100000;
      ASSERT_TRUE(btree_insert(tree, k, page, 1, Bytes(rng() % 40, 'q')));
      model.emplace(k, page);
    }
    const int deletes = static_cast<int>(rng() % (few ? 6 : 400));
    // Stops early once the model is empty, since the random choice below would divide by zero.
    for (int i = 0; i < deletes && !model.empty(); ++i) {
      auto it = model.begin();
      std::advance(it, rng() % model.size());
      // Uses the iterator's key and page, so it must come before the erase. Erasing by iterator
      // takes out one copy; erasing by value would remove all equal pairs, while the tree loses
      // one entry.
      ASSERT_TRUE(btree_delete(tree, it->first, it->second, 1));
      model.erase(it);
    }
    // True in rounds 3, 10, 17 and 24. The old root is still passed to the persist, and the reload
    // has to match all the same.
    if (round % 7 == 3) detach_from_pages(tree);
    root = f.persist(tree, root);
    f.reopen();
    // The next round goes on with the loaded tree, so a loss in one round shows up at once and
    // can't be covered by nodes kept in memory.
    tree = load_btree(f.pool(), root);
    const auto report = check_tree(tree);
    ASSERT_TRUE(report.problems.empty()) << round << "\n" << problems_text(report);
    std::multiset<std::pair<Bytes, uint32_t>> found;
    for (const auto& e : all_entries(tree)) found.emplace(e.first, e.second.page);
    ASSERT_EQ(found, model) << round;
  }
}

// --- Loading ---------------------------------------------------------------------

TEST(LoadBtree, MissingRootsGiveAnEmptyInMemoryTree) {
  PagedFile f;
  const uint32_t data = f.data_page();
  // No root, the first page past the end, a page far beyond it, and a readable page that is not an
  // index page: each falls back to a new empty tree, with no error to tell them apart.
  for (uint32_t root : {0u, f.pool().file().page_count(), 1000000u, data}) {
    BTree t = load_btree(f.pool(), root);
    EXPECT_FALSE(t.page_backed) << root;
    EXPECT_EQ(t.root, kInitialRootId) << root;
    EXPECT_TRUE(all_entries(t).empty()) << root;
  }
}

TEST(LoadBtree, CyclesAmongLinksLoadEachPageOnce) {
  PagedFile f;
  std::vector<uint32_t> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(*allocate_index_page(f.pool()));
  const uint32_t root = ids[0], a = ids[1], b = ids[2];
  BTreeNode r;
  r.kind = NodeKind::Internal;
  r.keys = {"m", "t"};
  // Three children for two keys, as an internal node needs; the third leads back to the root
  // itself.
  r.children = {a, b, root};  // the root lists itself
  BTreeNode la;
  la.keys = {"a"};
  la.entries = {LeafEntry{"", RowId{1, 1}}};
  la.parent = root;
  la.next_leaf = b;
  BTreeNode lb = la;
  lb.keys = {"n"};
  lb.next_leaf = a;  // the chain loops back
  std::vector<PageImage> images;
  images.emplace_back(root, *build_index_page(root, r));
  images.emplace_back(a, *build_index_page(a, la));
  images.emplace_back(b, *build_index_page(b, lb));
  f.write(images);

  // Both loops are reachable from the root, so loading ends only if pages already taken in are not
  // followed again.
  BTree t = load_btree(f.pool(), root);
  EXPECT_TRUE(t.page_backed);
  EXPECT_EQ(t.nodes.size(), 3u);
  EXPECT_EQ(t.root, root);
}

TEST(LoadBtree, UnreadablePagesAreSkippedWithWhatHangsBelowThem) {
  PagedFile f;
  auto [tree, root] = written_and_loaded(f, tree_of(3000));
  ASSERT_EQ(tree.nodes.at(root).kind, NodeKind::Internal);
  const uint32_t second = tree.nodes.at(root).children[1];
  ASSERT_TRUE(f.pool().file().write_page(second, Bytes(kPageSize, '\x7f')));
  // The first pool may still have the good copy cached. A new pool on the same file has to read
  // the damaged page.
  auto other = BufferPool::open_buffer_pool(f.path(), 16, std::nullopt);
  ASSERT_TRUE(other);
  BTree t = load_btree(*other, root);
  // A loss below the root doesn't turn the result into the empty in-memory tree that a missing
  // root gives.
  EXPECT_TRUE(t.page_backed);
  EXPECT_FALSE(t.nodes.contains(second));
  EXPECT_LT(t.nodes.size(), tree.nodes.size());
}

TEST(LoadNode, DescentReadsMissingNodesAndReportsAMissingRoot) {
  PagedFile f;
  auto [full, root] = written_and_loaded(f, tree_of(3000));
  // Starts with the root's id and no nodes, so the descent has to fetch what it needs, the root
  // included.
  BTree lazy = build_page_backed_tree({}, root);
  // Set by hand because build_page_backed_tree() gets no pool and can't know where the file ends.
  lazy.next_id = f.pool().file().page_count();
  auto leaf = descend_loading(lazy, f.pool(), key_of(2500));
  ASSERT_TRUE(leaf) << leaf.error().message;
  EXPECT_EQ(*leaf, find_leaf(full, key_of(2500)));
  // A descent takes one node per level, so a handful is enough for 3000 keys.
  EXPECT_LE(lazy.nodes.size(), 4u);
  EXPECT_TRUE(lazy.owned_pages.contains(*leaf));

  // From the empty key and without an upper bound the scan brings in every leaf, after which plain
  // in-memory reads of the lazy tree are complete.
  ASSERT_TRUE(range_scan_loading(lazy, f.pool(), "", std::nullopt));
  EXPECT_EQ(all_entries_with_payload(lazy), all_entries_with_payload(full));

  // For the same kind of root load_btree() gives an empty tree; a descent must fail instead, as it
  // has no leaf to return.
  BTree gone = build_page_backed_tree({}, f.data_page());
  auto missing = descend_loading(gone, f.pool(), "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::InvalidData);
  EXPECT_EQ(missing.error().message, fmt::format("index page {} missing", gone.root));
}

TEST(LoadNode, RangeLoadingStopsPastHi) {
  PagedFile f;
  auto [full, root] = written_and_loaded(f, tree_of(3000));
  BTree lazy = build_page_backed_tree({}, root);
  ASSERT_TRUE(range_scan_loading(lazy, f.pool(), key_of(100), Bytes(key_of(300))));
  // Reads from memory alone, so a leaf of the range that was not loaded would leave a gap here.
  const auto range = range_entries(lazy, key_of(100), key_of(300));
  EXPECT_EQ(range, range_entries(full, key_of(100), key_of(300)));
  // Some 200 of the 3000 keys lie in the range, so a scan that ran on past hi would load far more
  // than half of the nodes.
  EXPECT_LT(lazy.nodes.size(), full.nodes.size() / 2);
}

TEST(BuildPageBackedTree, LaterPairsWinAndNextIdClearsEveryId) {
  BTreeNode one;
  one.keys = {"a"};
  one.entries = {LeafEntry{"", RowId{1, 1}}};
  BTreeNode two = one;
  two.keys = {"b"};
  // Id 5 comes twice, and the later node with key "b" replaces the first. The largest id is 9, so
  // next_id becomes 10.
  BTree t = build_page_backed_tree({{5, one}, {9, one}, {5, two}}, 7);
  EXPECT_TRUE(t.page_backed);
  EXPECT_EQ(t.root, 7u);
  EXPECT_EQ(t.next_id, 10u);
  EXPECT_EQ(t.nodes.at(5).keys, std::vector<Bytes>{"b"});
  EXPECT_TRUE(t.dirty.empty());
  // Root 7 has no node among the pairs, so it is not counted as an owned page.
  EXPECT_EQ(t.owned_pages, (NodeIdSet{5, 9}));
}

}  // namespace
}  // namespace zok
