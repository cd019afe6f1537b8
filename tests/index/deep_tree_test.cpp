// Trees written before the key bound can be far deeper than a logarithm:
// long keys made every internal split one-sided, leaving a node of one child
// at every level, and the tree grew one level per insertion. Such files must
// still load and answer, in memory and through the page reads, however deep
// they are; only links that really loop count as a cycle.
#include "index/btree.h"

#include "btree_check.h"
#include "index/node_codec.h"
#include "index/paged_read.h"
#include "index/persist.h"
#include "persist_test_util.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <vector>

namespace zok {
namespace {

using test::PagedFile;
using testing::check_tree;
using testing::problems_text;

// Longer than the bound admits today, as the older rule allowed.
constexpr std::size_t kOldKeyBytes = 3000;

Bytes old_key(int i) {
  Bytes key = fmt::format("{:08}", i);
  key.resize(kOldKeyBytes, 'x');
  return key;
}

RowId row_for(int i) { return RowId{static_cast<uint32_t>(500 + i), static_cast<uint16_t>(i)}; }

// The shape that ascending insertion of long keys left behind: `levels`
// internal levels along a spine, spine node l holding one separator between
// the subtree of leaf l (a chain of one-child nodes down to it, so every
// leaf is at depth `levels`) and spine node l + 1; the last spine node holds
// the last two leaves. levels + 1 leaves of one entry each, levels * (levels
// + 1) / 2 internal nodes. Written page by page through the node codec.
struct DeepTree {
  uint32_t root = kNoNode;
  int leaves = 0;
  std::vector<uint32_t> leaf_pages;
  std::size_t pages = 0;
};

DeepTree write_deep_tree(PagedFile& f, int levels) {
  DeepTree out;
  out.leaves = levels + 1;
  std::vector<std::pair<uint32_t, BTreeNode>> nodes;
  auto add = [&](BTreeNode node) {
    const uint32_t id = *allocate_index_page(f.pool());
    nodes.emplace_back(id, std::move(node));
    return nodes.size() - 1;
  };
  auto id_of = [&](std::size_t index) { return nodes[index].first; };

  std::vector<std::size_t> leaf_index;
  for (int i = 0; i < out.leaves; ++i) {
    BTreeNode leaf;
    leaf.keys = {old_key(i)};
    leaf.entries = {LeafEntry{"", row_for(i)}};
    leaf_index.push_back(add(std::move(leaf)));
  }
  for (int i = 0; i + 1 < out.leaves; ++i) nodes[leaf_index[i]].second.next_leaf = id_of(leaf_index[i + 1]);

  // An internal node over the nodes at the given positions.
  auto internal = [&](std::vector<Bytes> keys, std::vector<std::size_t> children) {
    BTreeNode n;
    n.kind = NodeKind::Internal;
    n.keys = std::move(keys);
    for (std::size_t c : children) n.children.push_back(id_of(c));
    const std::size_t at = add(std::move(n));
    for (std::size_t c : children) nodes[c].second.parent = id_of(at);
    return at;
  };
  // From the bottom of the spine up: spine node l sits at depth l.
  std::size_t below = internal({old_key(levels)}, {leaf_index[levels - 1], leaf_index[levels]});
  for (int l = levels - 2; l >= 0; --l) {
    // Leaf l hangs levels - 1 - l one-child nodes below spine node l.
    std::size_t chain = leaf_index[l];
    for (int d = levels - 1; d > l; --d) chain = internal({}, {chain});
    below = internal({old_key(l + 1)}, {chain, below});
  }
  out.root = id_of(below);
  for (std::size_t i : leaf_index) out.leaf_pages.push_back(id_of(i));

  std::vector<PageImage> images;
  for (const auto& [id, node] : nodes) {
    auto image = build_index_page(id, node);
    EXPECT_TRUE(image) << image.error().message;
    images.emplace_back(id, std::move(*image));
  }
  f.write(images);
  out.pages = nodes.size();
  return out;
}

TEST(DeepTree, AShapeOfTheOlderRuleLoadsAndEveryKeyIsFoundInMemoryAndOnPages) {
  PagedFile f;
  constexpr int kLevels = 100;  // far past any fixed depth of 64
  const DeepTree deep = write_deep_tree(f, kLevels);
  ASSERT_EQ(deep.pages, std::size_t{kLevels * (kLevels + 1) / 2 + kLevels + 1});
  f.reopen();

  const BTree loaded = load_btree(f.pool(), deep.root);
  ASSERT_TRUE(loaded.page_backed);
  const auto report = check_tree(loaded);
  EXPECT_EQ(problems_text(report), "");
  EXPECT_EQ(report.height, std::size_t{kLevels + 1});
  ASSERT_EQ(report.entries.size(), static_cast<std::size_t>(deep.leaves));

  BTree lazy = build_page_backed_tree({}, deep.root);
  lazy.next_id = f.pool().file().page_count();
  for (int i = 0; i < deep.leaves; ++i) {
    SCOPED_TRACE(i);
    const Bytes key = old_key(i);
    const std::vector<RowId> want{row_for(i)};
    EXPECT_EQ(lookup_row_ids(loaded, key), want);
    EXPECT_EQ(find_leaf(loaded, key), deep.leaf_pages[i]);

    auto paged = lookup_eq_paged(f.pool(), deep.root, key);
    ASSERT_TRUE(paged) << paged.error().message;
    EXPECT_EQ(*paged, want);
    auto first = find_first_leaf_paged(f.pool(), deep.root, key);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, std::optional<uint32_t>{deep.leaf_pages[i]});

    auto leaf = descend_loading(lazy, f.pool(), key);
    ASSERT_TRUE(leaf) << leaf.error().message;
    EXPECT_EQ(*leaf, deep.leaf_pages[i]);
  }

  const Bytes top(kOldKeyBytes, '\xff');
  auto all = scan_range_paged(f.pool(), deep.root, "", top);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), static_cast<std::size_t>(deep.leaves));
  EXPECT_EQ(*all, all_entries(loaded));
  auto count = count_range_paged(f.pool(), deep.root, old_key(10), old_key(89));
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 80u);
  auto bounds = range_key_bounds_paged(f.pool(), deep.root);
  ASSERT_TRUE(bounds && *bounds);
  EXPECT_EQ((*bounds)->first, old_key(0));
  EXPECT_EQ((*bounds)->second, old_key(kLevels));

  BTree fresh = build_page_backed_tree({}, deep.root);
  ASSERT_TRUE(range_scan_loading(fresh, f.pool(), "", std::nullopt));
  EXPECT_EQ(all_entries(fresh), all_entries(loaded));
}

TEST(DeepTree, AnOlderDeepTreeTakesNewEntriesAndStaysSound) {
  PagedFile f;
  const DeepTree deep = write_deep_tree(f, 70);
  BTree tree = load_btree(f.pool(), deep.root);
  // Keys of the longest admitted size between the old ones: the old
  // separators are longer than two fit a node, so some cuts are one-sided.
  for (int i = 0; i < deep.leaves; i += 3) {
    Bytes key = old_key(i);
    key.resize(kMaxKeyBytes);
    key.back() = 'y';
    ASSERT_TRUE(btree_insert(tree, std::move(key), 9000, static_cast<uint16_t>(i), {}));
  }
  const auto report = check_tree(tree);
  EXPECT_EQ(problems_text(report), "");
  EXPECT_EQ(report.entries.size(), static_cast<std::size_t>(deep.leaves + (deep.leaves + 2) / 3));

  const uint32_t root = f.persist(tree, deep.root);
  f.reopen();
  const BTree again = load_btree(f.pool(), root);
  EXPECT_EQ(all_entries_with_payload(again), all_entries_with_payload(tree));
  for (int i = 0; i < deep.leaves; ++i) {
    auto paged = lookup_eq_paged(f.pool(), root, old_key(i));
    ASSERT_TRUE(paged) << paged.error().message;
    EXPECT_EQ(*paged, std::vector<RowId>{row_for(i)}) << i;
  }
}

// Internal nodes of one child each, in a line of `line` pages whose last
// links back to the page at `back_to` (the line's own first page when 0).
uint32_t write_looping_descent(PagedFile& f, int line, int back_to) {
  std::vector<uint32_t> ids;
  for (int i = 0; i < line; ++i) ids.push_back(*allocate_index_page(f.pool()));
  std::vector<PageImage> images;
  for (int i = 0; i < line; ++i) {
    BTreeNode n;
    n.kind = NodeKind::Internal;
    n.children = {i + 1 < line ? ids[i + 1] : ids[back_to]};
    images.emplace_back(ids[i], *build_index_page(ids[i], n));
  }
  f.write(images);
  return ids.front();
}

TEST(DeepTree, ChildLinksThatLoopAreReportedAsACycle) {
  struct Case {
    const char* name;
    int line, back_to;
  };
  const Case kCases[] = {
      {"a page that is its own child", 1, 0},
      {"two pages naming each other", 2, 0},
      {"a long line into a long loop", 150, 40},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    PagedFile f;
    // Plenty of other pages, so that only the loop can end the descent early.
    for (int i = 0; i < 50; ++i) f.data_page();
    const uint32_t root = write_looping_descent(f, c.line, c.back_to);

    BTree lazy = build_page_backed_tree({}, root);
    auto leaf = descend_loading(lazy, f.pool(), "k");
    ASSERT_FALSE(leaf);
    EXPECT_EQ(leaf.error().kind, ErrorKind::InvalidData);
    EXPECT_EQ(leaf.error().message,
              fmt::format("index pages form a cycle: the descent from page {} never reaches a leaf", root));
    EXPECT_FALSE(range_scan_loading(lazy, f.pool(), "", std::nullopt));

    auto first = find_first_leaf_paged(f.pool(), root, "k");
    ASSERT_TRUE(first);
    EXPECT_FALSE(*first);
    auto scan = scan_range_paged(f.pool(), root, "", "z");
    ASSERT_TRUE(scan);
    EXPECT_TRUE(scan->empty());
  }
}

TEST(DeepTree, ALeafChainThatLoopsEndsTheWalks) {
  PagedFile f;
  constexpr int kLeaves = 5;
  std::vector<uint32_t> ids;
  for (int i = 0; i < kLeaves; ++i) ids.push_back(*allocate_index_page(f.pool()));
  std::vector<PageImage> images;
  for (int i = 0; i < kLeaves; ++i) {
    BTreeNode leaf;
    leaf.keys = {fmt::format("k{}", i)};
    leaf.entries = {LeafEntry{"", RowId{2, static_cast<uint16_t>(i)}}};
    leaf.next_leaf = ids[(i + 1) % kLeaves];  // the last leads back to the first
    images.emplace_back(ids[i], *build_index_page(ids[i], leaf));
  }
  f.write(images);

  auto scan = scan_range_paged(f.pool(), ids[0], "", "z");
  ASSERT_TRUE(scan);
  // Each key at least once; the loop is found within two rounds.
  ASSERT_GE(scan->size(), std::size_t{kLeaves});
  EXPECT_LE(scan->size(), std::size_t{2 * kLeaves});
  for (int i = 0; i < kLeaves; ++i) EXPECT_EQ((*scan)[i].first, fmt::format("k{}", i));
  auto count = count_range_paged(f.pool(), ids[0], "", "z");
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, scan->size());

  BTree lazy = build_page_backed_tree({}, ids[0]);
  ASSERT_TRUE(range_scan_loading(lazy, f.pool(), "", std::nullopt));
  EXPECT_EQ(lazy.nodes.size(), std::size_t{kLeaves});
}

}  // namespace
}  // namespace zok
