// The key bound of the B-tree keeps it logarithmic: over key sizes on both
// sides of the bound and three insertion orders, admitted keys build a tree
// whose internal nodes all have a separator with a child on each side and
// whose depth stays within log2 of the entry count, in memory and after a
// round through index pages; refused keys leave the tree untouched.
#include "index/btree.h"

#include "btree_check.h"
#include "index/paged_read.h"
#include "index/persist.h"
#include "persist_test_util.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace zok {
namespace {

using test::PagedFile;
using testing::check_tree;
using testing::problems_text;

// A key of `len` bytes (len >= 8) whose byte order is i's order.
Bytes sized_key(int i, std::size_t len) {
  Bytes key = fmt::format("{:08}", i);
  key.resize(len, 'x');
  return key;
}

enum class Order { Ascending, Descending, Random };

std::vector<int> insertion_order(Order order, int n) {
  std::vector<int> out(static_cast<std::size_t>(n));
  std::iota(out.begin(), out.end(), 0);
  if (order == Order::Descending) std::reverse(out.begin(), out.end());
  if (order == Order::Random) std::shuffle(out.begin(), out.end(), std::mt19937(1234));
  return out;
}

const char* order_name(Order order) {
  switch (order) {
    case Order::Ascending: return "ascending";
    case Order::Descending: return "descending";
    case Order::Random: return "random";
  }
  return "?";
}

// What a tree built from keys 0..n-1 of `len` bytes must show: every
// invariant, all entries in order, at least two children under every
// internal node (so no split was one-sided), and hence a depth of at most
// 1 + floor(log2 n) levels and fewer internal nodes than leaves.
void expect_logarithmic_shape(const BTree& tree, int n, std::size_t len) {
  const auto report = check_tree(tree);
  EXPECT_EQ(problems_text(report), "");
  EXPECT_TRUE(report.unreachable.empty());
  ASSERT_EQ(report.entries.size(), static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(report.entries[static_cast<std::size_t>(i)].key, sized_key(i, len)) << i;
  }
  std::size_t internal = 0;
  for (const auto& [id, node] : tree.nodes) {
    if (node.is_leaf()) continue;
    ++internal;
    EXPECT_GE(node.keys.size(), 1u) << "internal node " << id << " has a single child";
    EXPECT_EQ(node.children.size(), node.keys.size() + 1) << id;
  }
  EXPECT_LE(report.height, static_cast<std::size_t>(std::bit_width(static_cast<unsigned>(n))));
  EXPECT_LT(internal, report.leaves.size());
}

TEST(BTreeKeyBound, AdmittedKeysKeepEverySplitTwoSidedInMemoryAndOnPages) {
  struct Case {
    std::size_t key_len;
    int entries;  // enough for several internal levels
    bool admitted;
  };
  const Case kCases[] = {
      {8, 5000, true},     {1000, 400, true},  {2006, 300, true},
      {2007, 300, false},  {3000, 300, false}, {4018, 300, false},
  };
  for (const auto& c : kCases) {
    for (Order order : {Order::Ascending, Order::Descending, Order::Random}) {
      SCOPED_TRACE(fmt::format("key {} bytes, {} order", c.key_len, order_name(order)));
      const auto sequence = insertion_order(order, c.entries);
      BTree tree = new_btree();
      if (!c.admitted) {
        const NodeMap before = tree.nodes;
        for (int i : sequence) {
          auto r = btree_insert(tree, sized_key(i, c.key_len), 2, 0, {});
          ASSERT_FALSE(r);
          ASSERT_EQ(r.error().message,
                    fmt::format("запись индекса слишком велика: ключ {} байт и данные 0 байт, "
                                "допустимо не более 2006 байт вместе",
                                c.key_len));
        }
        EXPECT_EQ(tree.nodes, before);
        continue;
      }
      for (int i : sequence) {
        ASSERT_TRUE(btree_insert(tree, sized_key(i, c.key_len), static_cast<uint32_t>(100 + i),
                                 static_cast<uint16_t>(i % 7), {}));
      }
      expect_logarithmic_shape(tree, c.entries, c.key_len);

      PagedFile f;
      const BTree built = tree;
      const uint32_t root = f.persist(tree, 0);
      f.reopen();
      const BTree loaded = load_btree(f.pool(), root);
      EXPECT_TRUE(loaded.page_backed);
      expect_logarithmic_shape(loaded, c.entries, c.key_len);
      EXPECT_EQ(all_entries_with_payload(loaded), all_entries_with_payload(built));
      for (int i = 0; i < c.entries; i += c.entries / 50) {
        const Bytes key = sized_key(i, c.key_len);
        const std::vector<RowId> want{RowId{static_cast<uint32_t>(100 + i), static_cast<uint16_t>(i % 7)}};
        EXPECT_EQ(lookup_row_ids(loaded, key), want) << i;
        auto paged = lookup_eq_paged(f.pool(), root, key);
        ASSERT_TRUE(paged) << paged.error().message;
        EXPECT_EQ(*paged, want) << i;
      }
      auto count = count_range_paged(f.pool(), root, "", Bytes(c.key_len, '\xff'));
      ASSERT_TRUE(count);
      EXPECT_EQ(*count, static_cast<uint64_t>(c.entries));
    }
  }
}

TEST(BTreeKeyBound, BulkBuildRefusesWhatInsertionRefuses) {
  for (std::size_t len : {std::size_t{2006}, std::size_t{2007}}) {
    SCOPED_TRACE(len);
    std::vector<IndexEntry> entries;
    for (int i = 0; i < 200; ++i) entries.push_back(IndexEntry{sized_key(i, len), RowId{2, 0}, {}});
    auto built = bulk_build(std::move(entries));
    ASSERT_EQ(built.has_value(), len <= kMaxKeyBytes);
    if (!built) continue;
    const auto report = check_tree(*built);
    EXPECT_EQ(problems_text(report), "");
    EXPECT_EQ(report.entries.size(), 200u);
    EXPECT_LE(report.height, static_cast<std::size_t>(std::bit_width(200u)));
  }
}

}  // namespace
}  // namespace zok
