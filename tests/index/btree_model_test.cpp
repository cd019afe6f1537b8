// Randomised insert / delete / update sequences checked against a multiset
// model after every operation, with transaction snapshots rolled back and
// committed along the way.
#include "index/btree.h"

#include "btree_check.h"

#include <algorithm>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <tuple>

namespace zok {
namespace {

using testing::check_tree;
using testing::problems_text;

using Item = std::tuple<Bytes, RowId, Bytes>;  // key, row, payload

// Holds the expected contents in sorted order. It is a multiset because the same key, row and
// payload can be inserted more than once and each copy counts. Copying the struct copies the whole
// state, which is how a snapshot saves and restores it.
struct Model {
  std::multiset<Item> items;

  std::size_t count(const Bytes& key) const {
    // A zero row and an empty payload sort no later than the other items of this key, so the walk
    // starts at the first of the run.
    auto lo = items.lower_bound(Item{key, RowId{}, Bytes()});
    std::size_t n = 0;
    for (; lo != items.end() && std::get<0>(*lo) == key; ++lo) ++n;
    return n;
  }
  bool erase(const Bytes& key, RowId row) {
    auto it = items.lower_bound(Item{key, row, Bytes()});
    if (it == items.end() || std::get<0>(*it) != key || std::get<1>(*it) != row) return false;
    // Erasing through the iterator removes one item; erasing by value would drop all equal copies
    // at once.
    items.erase(it);
    return true;
  }
  const Item& nth(std::size_t i) const { return *std::next(items.begin(), static_cast<std::ptrdiff_t>(i)); }
};

std::vector<Bytes> key_pool() {
  // Keys made of NUL bytes are built by length, because a plain literal would end at the NUL.
  // These eight entries must stay eight: run_sequence takes its hot keys from index 8 to 10, which
  // are k00, k01 and k02.
  std::vector<Bytes> keys = {"", "a", "ab", "abc", Bytes(1, '\0'), Bytes(2, '\0'), "\xff", "\xff\xff"};
  for (int i = 0; i < 40; ++i) keys.push_back(fmt::format("k{:02}", i));
  for (int i = 0; i < 6; ++i) keys.push_back(fmt::format("m{}", i) + Bytes(200, 'x'));
  for (int i = 0; i < 4; ++i) keys.push_back(fmt::format("w{}", i) + Bytes(1500, 'y'));
  return keys;
}

// The payload is a function of the pair, so equal pairs are equal items.
Bytes payload_for(const Bytes& key, RowId row) {
  const std::size_t h = std::hash<Bytes>{}(key) ^ (row.page * 131u + row.slot);
  // Hashes divisible by 17 give 900 to 2099 bytes, the rest 0 to 23, so empty, short and large
  // payloads mix in one tree.
  const std::size_t len = h % 17 == 0 ? 900 + h % 1200 : h % 24;
  return Bytes(len, static_cast<char>('a' + h % 26));
}

bool same_items(std::vector<IndexEntry> entries, const Model& model) {
  if (entries.size() != model.items.size()) return false;
  auto less = [](const IndexEntry& a, const IndexEntry& b) {
    return std::tie(a.key, a.row, a.payload) < std::tie(b.key, b.row, b.payload);
  };
  // The tree may hold equal keys in another order than by row, so the copy is sorted by key, row
  // and payload to line up with the multiset. The sizes already match, so the model iterator
  // cannot run past the end below.
  std::sort(entries.begin(), entries.end(), less);
  auto it = model.items.begin();
  for (const auto& e : entries) {
    if (std::tie(e.key, e.row, e.payload) != std::tie(std::get<0>(*it), std::get<1>(*it), std::get<2>(*it))) {
      return false;
    }
    ++it;
  }
  return true;
}

void expect_agrees(const BTree& tree, const Model& model, const Bytes& touched) {
  const auto report = check_tree(tree);
  ASSERT_EQ(problems_text(report), "");
  ASSERT_TRUE(report.unreachable.empty());
  for (std::size_t i = 1; i < report.entries.size(); ++i) {
    ASSERT_LE(report.entries[i - 1].key, report.entries[i].key);
  }
  ASSERT_TRUE(same_items(report.entries, model));
  const std::size_t n = model.count(touched);
  ASSERT_EQ(count_eq(tree, touched), n);
  ASSERT_EQ(btree_lookup_eq(tree, touched).size(), n);
  const auto probe = leaf_entries_for_key(tree, touched);
  ASSERT_EQ(probe.has_value(), n > 0);
  if (probe) {
    // The probe is held against the first match in the tree's own entry order, not against the
    // model, which orders equal keys by row.
    auto it = std::find_if(report.entries.begin(), report.entries.end(),
                           [&](const IndexEntry& e) { return e.key == touched; });
    ASSERT_EQ(*probe, it->row);
  }
}

struct Snapshot {
  NodeMap nodes;
  uint32_t root, next_id;
  Model model;
};

void run_sequence(uint32_t seed, int ops) {
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 rng(seed);
  const auto keys = key_pool();
  // Draws an index from 0 to n - 1. n must be above zero, since n - 1 would wrap; the insert
  // branch taken for an empty model keeps the later picks within that rule.
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  auto random_row = [&] { return RowId{uint32_t(1 + pick(30)), uint16_t(pick(3))}; };

  BTree tree = new_btree();
  Model model;
  std::optional<Snapshot> saved;
  bool saved_commits = false;
  for (int op = 0; op < ops; ++op) {
    SCOPED_TRACE(fmt::format("op {}", op));
    if (op % 400 == 100) {
      ASSERT_FALSE(tree.snapshot);
      begin_btree_txn(tree);
      // Full copies, taken before this step's own change, so that a rollback can be compared node
      // by node. With 2000 steps, snapshots open at 100, 500, 900, 1300 and 1700 and close 150
      // steps later, so none is open at the end.
      saved = Snapshot{tree.nodes, tree.root, tree.next_id, model};
      saved_commits = pick(2) == 0;
    } else if (op % 400 == 250) {
      if (saved_commits) {
        commit_btree_txn(tree);
      } else {
        rollback_btree(tree);
        ASSERT_EQ(tree.root, saved->root);
        ASSERT_EQ(tree.next_id, saved->next_id);
        ASSERT_EQ(tree.nodes, saved->nodes);
        // The model has to go back together with the tree, or the next comparison would expect the
        // undone changes.
        model = saved->model;
      }
      ASSERT_FALSE(tree.snapshot);
      saved.reset();
    }
    // Keys cluster on a few hot ones so runs of duplicates span leaves.
    const Bytes& key = pick(3) == 0 ? keys[8 + pick(3)] : keys[pick(keys.size())];
    const std::size_t dice = pick(100);
    // Grow at first, then shrink, then mix.
    const int phase = op * 3 / ops;
    const std::size_t insert_share = phase == 0 ? 75 : phase == 1 ? 25 : 50;
    if (dice < insert_share || model.items.empty()) {
      const RowId row = random_row();
      Bytes payload = payload_for(key, row);
      ASSERT_TRUE(btree_insert(tree, key, row.page, row.slot, payload));
      model.items.emplace(key, row, std::move(payload));
      expect_agrees(tree, model, key);
    } else if (dice < insert_share + 8) {
      const RowId row{999, 9};  // never inserted
      // A delete that finds nothing must not mark nodes for writing, so the marks are copied to
      // compare afterwards.
      const NodeIdSet dirty = tree.dirty;
      ASSERT_FALSE(btree_delete(tree, key, row.page, row.slot));
      ASSERT_EQ(tree.dirty, dirty);
      expect_agrees(tree, model, key);
    } else if (dice < insert_share + 16) {
      // Taken by copy: the model erases the original below while k, row and payload are still in
      // use.
      const Item item = model.nth(pick(model.items.size()));
      const auto& [k, row, payload] = item;
      // A row no insertion uses, so (key, row) pairs stay tied to one payload.
      const RowId to{uint32_t(500 + op), 0};
      ASSERT_TRUE(update_row_id(tree, k, row.page, row.slot, to.page, to.slot));
      model.erase(k, row);
      model.items.emplace(k, to, payload);
      expect_agrees(tree, model, k);
    } else {
      const Item item = model.nth(pick(model.items.size()));
      const auto& [k, row, payload] = item;
      ASSERT_TRUE(btree_delete(tree, k, row.page, row.slot));
      // Which of several identical pairs goes is the tree's choice; their
      // payloads are equal, so the model drops any one.
      ASSERT_TRUE(model.erase(k, row));
      expect_agrees(tree, model, k);
    }
    // A failed ASSERT inside expect_agrees only leaves that function, so the loop has to stop here
    // itself.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(BTreeModel, RandomSequencesAgreeWithAMultisetAfterEveryOperation) {
  for (uint32_t seed : {2u, 3u, 20261227u}) run_sequence(seed, 2000);
}

}  // namespace
}  // namespace zok
