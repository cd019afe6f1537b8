// Reads of an in-memory B-tree: equality lookups, point probes, inclusive
// ranges, first and last entries, whole-index walks, the key sample of the
// statistics and the range visitors.
//
// Ranged reads start at the first leaf that reaches the lower bound, found
// by the lower-bound descent (O(log n)); when that descent meets a missing
// node they fall back to walking the chain from the leftmost leaf, which
// gives the same leaf in a sound tree. Every chain walk stops at a missing
// leaf, at a leaf out of key order and after walk_limit steps. Leaves are
// read up to the shorter of their key and entry lists.
#include "index/btree.h"

#include <algorithm>
#include <type_traits>

namespace zok {

namespace {

std::size_t leaf_len(const BTreeNode& leaf) { return std::min(leaf.keys.size(), leaf.entries.size()); }

// Calls visit(id, leaf) along next_leaf from `start` until visit returns
// false, the chain ends or a leaf is missing. A leaf that begins below the
// end of the leaf before it means a damaged chain (a cycle, or a link into
// another part of the tree) and ends the walk too.
template <typename Visit>
void walk_chain(const BTree& tree, uint32_t start, Visit&& visit) {
  const std::size_t limit = walk_limit(tree);
  const Bytes* previous_last = nullptr;
  uint32_t id = start;
  for (std::size_t step = 0; id != kNoNode && step < limit; ++step) {
    auto it = tree.nodes.find(id);
    if (it == tree.nodes.end()) return;
    const BTreeNode& leaf = it->second;
    const std::size_t n = leaf_len(leaf);
    if (n > 0) {
      if (previous_last != nullptr && key_less(leaf.keys[0], *previous_last)) return;
      previous_last = &leaf.keys[n - 1];
    }
    if (!visit(id, leaf)) return;
    id = leaf.next_leaf;
  }
}

// Calls visit(key, entry) for every entry with lo <= key <= hi, ascending;
// a visitor answering bool ends the walk with false.
template <typename Visit>
void walk_range(const BTree& tree, BytesView lo, BytesView hi, Visit&& visit) {
  if (hi < lo) return;
  const auto start = first_leaf_reaching(tree, lo);
  if (!start) return;
  walk_chain(tree, *start, [&](uint32_t, const BTreeNode& leaf) {
    const std::size_t n = leaf_len(leaf);
    for (std::size_t i = 0; i < n; ++i) {
      const BytesView key = leaf.keys[i];
      if (key_less(hi, key)) return false;
      if (key_less(key, lo)) continue;
      if constexpr (std::is_same_v<std::invoke_result_t<Visit&, const Bytes&, const LeafEntry&>, bool>) {
        if (!visit(leaf.keys[i], leaf.entries[i])) return false;
      } else {
        visit(leaf.keys[i], leaf.entries[i]);
      }
    }
    return true;
  });
}

// Calls visit(key, entry) for every entry of the whole chain, ascending.
template <typename Visit>
void walk_all(const BTree& tree, Visit&& visit) {
  if (tree.nodes.empty()) return;
  walk_chain(tree, leftmost_leaf(tree), [&](uint32_t, const BTreeNode& leaf) {
    const std::size_t n = leaf_len(leaf);
    for (std::size_t i = 0; i < n; ++i) {
      if (!visit(leaf.keys[i], leaf.entries[i])) return false;
    }
    return true;
  });
}

// Results of unknown length start with room for one leaf at most.
constexpr std::size_t kReserveCap = kMaxLeafEntries;

}  // namespace

std::optional<uint32_t> first_leaf_reaching(const BTree& tree, BytesView bound) {
  if (tree.nodes.empty()) return std::nullopt;
  uint32_t start = find_first_leaf(tree, bound);
  if (start == kNoNode) start = leftmost_leaf(tree);
  std::optional<uint32_t> found;
  walk_chain(tree, start, [&](uint32_t id, const BTreeNode& leaf) {
    const std::size_t n = leaf_len(leaf);
    if (n > 0 && !key_less(leaf.keys[n - 1], bound)) {
      found = id;
      return false;
    }
    return true;
  });
  return found;
}

std::optional<EntryPos> find_in_run(const BTree& tree, BytesView key, const RowId* row) {
  const auto start = first_leaf_reaching(tree, key);
  if (!start) return std::nullopt;
  std::optional<EntryPos> found;
  walk_chain(tree, *start, [&](uint32_t id, const BTreeNode& leaf) {
    const std::size_t n = leaf_len(leaf);
    for (std::size_t i = 0; i < n; ++i) {
      const BytesView k = leaf.keys[i];
      if (key_less(key, k)) return false;
      if (k == key && (row == nullptr || leaf.entries[i].row == *row)) {
        found = EntryPos{id, i};
        return false;
      }
    }
    return true;
  });
  return found;
}

std::vector<IndexEntry> btree_lookup_eq(const BTree& tree, BytesView key) {
  std::vector<IndexEntry> out;
  walk_range(tree, key, key, [&](const Bytes& k, const LeafEntry& e) {
    out.push_back(IndexEntry{k, e.row, e.payload});
  });
  return out;
}

std::vector<RowId> lookup_row_ids(const BTree& tree, BytesView key) {
  std::vector<RowId> out;
  walk_range(tree, key, key, [&](const Bytes&, const LeafEntry& e) { out.push_back(e.row); });
  return out;
}

std::vector<RowIdPayload> lookup_eq_payloads(const BTree& tree, BytesView key) {
  std::vector<RowIdPayload> out;
  walk_range(tree, key, key,
             [&](const Bytes&, const LeafEntry& e) { out.emplace_back(e.row, e.payload); });
  return out;
}

uint64_t count_eq(const BTree& tree, BytesView key) {
  uint64_t count = 0;
  walk_range(tree, key, key, [&](const Bytes&, const LeafEntry&) { ++count; });
  return count;
}

std::optional<RowId> leaf_entries_for_key(const BTree& tree, BytesView key) {
  const auto pos = find_in_run(tree, key, nullptr);
  if (!pos) return std::nullopt;
  return tree.nodes.at(pos->leaf).entries[pos->index].row;
}

std::vector<IndexEntry> range_entries(const BTree& tree, BytesView lo, BytesView hi) {
  std::vector<IndexEntry> out;
  walk_range(tree, lo, hi, [&](const Bytes& k, const LeafEntry& e) {
    out.push_back(IndexEntry{k, e.row, e.payload});
  });
  return out;
}

std::vector<KeyRowId> range_from_keys(const BTree& tree, BytesView lo, BytesView hi) {
  std::vector<KeyRowId> out;
  walk_range(tree, lo, hi, [&](const Bytes& k, const LeafEntry& e) { out.emplace_back(k, e.row); });
  return out;
}

std::optional<std::pair<Bytes, Bytes>> range_key_bounds(const BTree& tree, BytesView lo,
                                                        BytesView hi) {
  const Bytes* first = nullptr;
  const Bytes* last = nullptr;
  walk_range(tree, lo, hi, [&](const Bytes& k, const LeafEntry&) {
    if (first == nullptr) first = &k;
    last = &k;
  });
  if (first == nullptr) return std::nullopt;
  return std::pair<Bytes, Bytes>(*first, *last);
}

std::vector<KeyRowId> first_n(const BTree& tree, std::size_t n) {
  std::vector<KeyRowId> out;
  if (n == 0) return out;
  out.reserve(std::min(n, kReserveCap));
  walk_all(tree, [&](const Bytes& k, const LeafEntry& e) {
    out.emplace_back(k, e.row);
    return out.size() < n;
  });
  return out;
}

std::vector<KeyRowId> last_n(const BTree& tree, std::size_t n) {
  std::vector<KeyRowId> out;
  if (n == 0 || tree.nodes.empty()) return out;
  out.reserve(std::min(n, kReserveCap));
  // The chain only runs forward, so the walk goes down from the root, last
  // child first: it meets the leaves in reverse chain order and stops at n
  // entries, reading a path's worth of nodes instead of the whole chain.
  // Each node is met once in a sound tree; a damaged one with a cycle ends
  // when the walk has met as many nodes as the tree holds.
  std::vector<uint32_t> stack{tree.root};
  for (std::size_t budget = tree.nodes.size(); !stack.empty() && budget > 0;) {
    auto it = tree.nodes.find(stack.back());
    stack.pop_back();
    if (it == tree.nodes.end()) continue;
    --budget;
    const BTreeNode& node = it->second;
    if (!node.is_leaf()) {
      stack.insert(stack.end(), node.children.begin(), node.children.end());
      continue;
    }
    for (std::size_t i = leaf_len(node); i-- > 0;) {
      out.emplace_back(node.keys[i], node.entries[i].row);
      if (out.size() >= n) return out;
    }
  }
  return out;
}

std::optional<KeyRowId> min_entry(const BTree& tree) {
  auto v = first_n(tree, 1);
  if (v.empty()) return std::nullopt;
  return std::move(v.front());
}

std::optional<KeyRowId> max_entry(const BTree& tree) {
  auto v = last_n(tree, 1);
  if (v.empty()) return std::nullopt;
  return std::move(v.front());
}

std::vector<KeyRowId> all_entries(const BTree& tree) {
  std::vector<KeyRowId> out;
  walk_all(tree, [&](const Bytes& k, const LeafEntry& e) {
    out.emplace_back(k, e.row);
    return true;
  });
  return out;
}

std::vector<IndexEntry> all_entries_with_payload(const BTree& tree) {
  std::vector<IndexEntry> out;
  walk_all(tree, [&](const Bytes& k, const LeafEntry& e) {
    out.push_back(IndexEntry{k, e.row, e.payload});
    return true;
  });
  return out;
}

std::vector<RowId> all_row_ids(const BTree& tree) {
  std::vector<RowId> chain;
  walk_all(tree, [&](const Bytes&, const LeafEntry& e) {
    chain.push_back(e.row);
    return true;
  });
  // A chain that lost leaves reaches fewer entries than the leaves hold;
  // then every leaf's rows, in map order, are the better answer.
  std::size_t held = 0;
  for (const auto& [id, node] : tree.nodes) {
    if (node.is_leaf()) held += leaf_len(node);
  }
  if (held <= chain.size()) return chain;
  std::vector<RowId> every;
  every.reserve(held);
  for (const auto& [id, node] : tree.nodes) {
    if (!node.is_leaf()) continue;
    const std::size_t n = leaf_len(node);
    for (std::size_t i = 0; i < n; ++i) every.push_back(node.entries[i].row);
  }
  return every;
}

void range_visit(const BTree& tree, BytesView lo, BytesView hi, const EntryVisitor& visit) {
  walk_range(tree, lo, hi, [&](const Bytes& k, const LeafEntry& e) { visit(k, e.payload); });
}

void range_visit_rows(const BTree& tree, BytesView lo, BytesView hi, const RowEntryVisitor& visit) {
  walk_range(tree, lo, hi, [&](const Bytes& k, const LeafEntry& e) { return visit(k, e.row, e.payload); });
}

KeySample sample_keys(const BTree& tree, std::size_t n) {
  const std::size_t m = std::max<std::size_t>(n, 2);
  KeySample sample;
  // First pass: counts, and the keys themselves while they are few.
  const Bytes* previous = nullptr;
  walk_all(tree, [&](const Bytes& k, const LeafEntry&) {
    ++sample.entries;
    if (previous == nullptr || *previous != k) {
      ++sample.distinct;
      if (sample.keys.size() < m) sample.keys.push_back(k);
    }
    previous = &k;
    return true;
  });
  if (sample.distinct <= m) return sample;

  // Second pass: m distinct keys at evenly spaced ranks, first and last
  // included, so the planner's histogram bounds cover the whole index.
  const uint64_t d = sample.distinct;
  auto rank_of = [&](uint64_t slot) {
    return static_cast<uint64_t>(static_cast<unsigned __int128>(slot) * (d - 1) / (m - 1));
  };
  sample.keys.clear();
  uint64_t rank = 0;
  uint64_t slot = 0;
  uint64_t wanted = rank_of(0);
  previous = nullptr;
  walk_all(tree, [&](const Bytes& k, const LeafEntry&) {
    if (previous != nullptr && *previous == k) return true;
    if (previous != nullptr) ++rank;
    previous = &k;
    if (rank == wanted) {
      sample.keys.push_back(k);
      if (++slot == m) return false;
      wanted = rank_of(slot);
    }
    return true;
  });
  return sample;
}

}  // namespace zok
