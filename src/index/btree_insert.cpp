// Growing a B-tree: single insertions with leaf and internal splits, moving
// an entry to a new RowId and bottom-up bulk build.
//
// Splits keep every part within a node page. A leaf splits at 32 entries
// (fewer when the left half would be too large, more when the right half
// would), and in three when a large entry lands between large ones; an
// internal node splits at key 32 when that fits, otherwise at the key that
// balances the halves' bytes with a separator left on each side. Such a cut
// always exists: keys are at most kMaxKeyBytes (entry_fits), so a node that
// overflows holds three keys or more, and it fitted before its newest one.
// Only a tree written before that bound, with longer separators, can need
// a one-sided cut (at the new separator, which always fits); without the
// bound such cuts made a node of one child at every level, and the tree
// grew one level per insertion.
// Insertion always succeeds because every entry passes entry_fits and the
// node fitted before the insertion.
#include "index/btree.h"

#include "types/fatal.h"

#include <algorithm>
#include <optional>

namespace zok {

namespace {

// A page-backed tree whose loading skipped an unreadable page lacks nodes.
EngineError gap_error() {
  return EngineError{ErrorKind::InvalidData, "индекс повреждён: узел дерева не загружен"};
}

// Checks that every ancestor a split may reach is present, so that an
// insertion either completes or leaves the tree untouched.
Result<void> check_parent_chain(const BTree& tree, uint32_t leaf_id) {
  uint32_t id = tree.nodes.at(leaf_id).parent;
  const std::size_t limit = walk_limit(tree);
  for (std::size_t step = 0; id != kNoNode; ++step) {
    auto it = tree.nodes.find(id);
    if (step >= limit || it == tree.nodes.end() || it->second.is_leaf()) {
      return std::unexpected(gap_error());
    }
    id = it->second.parent;
  }
  return {};
}

// Number of entries that stay in the left half of a leaf split, or none
// when no single cut leaves both halves within a page.
std::optional<std::size_t> leaf_split_point(const BTreeNode& leaf) {
  const std::size_t n = leaf.keys.size();
  // prefix[j] = encoded size of a leaf holding the first j entries.
  std::vector<std::size_t> prefix(n + 1);
  prefix[0] = kLeafHeaderSize;
  for (std::size_t i = 0; i < n; ++i) {
    prefix[i + 1] = prefix[i] + leaf_entry_size(leaf.keys[i].size(), leaf.entries[i].payload.size());
  }
  auto right_size = [&](std::size_t j) { return kLeafHeaderSize + prefix[n] - prefix[j]; };

  std::size_t j = std::min(n - 1, kLeafSplitKeep);
  while (j > 1 && prefix[j] > kNodeCapacity) --j;
  if (right_size(j) <= kNodeCapacity) return j;
  // Large entries at the end: move the cut right until the right half fits.
  for (std::size_t k = j + 1; k < n; ++k) {
    if (right_size(k) <= kNodeCapacity && prefix[k] <= kNodeCapacity) return k;
  }
  return std::nullopt;
}

// Moves the entries of `leaf_id` from position `j` on into a new right
// sibling and links it into the chain and the parent.
void cut_leaf(BTree& tree, uint32_t leaf_id, std::size_t j) {
  BTreeNode* left = get_node_mut(tree, leaf_id);
  BTreeNode right;
  right.kind = NodeKind::Leaf;
  right.parent = left->parent;
  right.next_leaf = left->next_leaf;
  right.keys.assign(std::make_move_iterator(left->keys.begin() + static_cast<std::ptrdiff_t>(j)),
                    std::make_move_iterator(left->keys.end()));
  right.entries.assign(std::make_move_iterator(left->entries.begin() + static_cast<std::ptrdiff_t>(j)),
                       std::make_move_iterator(left->entries.end()));
  left->keys.resize(j);
  left->entries.resize(j);
  Bytes separator = right.keys.front();
  const uint32_t parent = left->parent;

  const uint32_t right_id = alloc_node_id(tree, std::move(right));
  get_node_mut(tree, leaf_id)->next_leaf = right_id;
  insert_into_parent(tree, parent, leaf_id, std::move(separator), right_id);
}

// Splits an over-full leaf whose entry at `inserted` is the new one.
void split_leaf(BTree& tree, uint32_t leaf_id, std::size_t inserted) {
  const BTreeNode& leaf = tree.nodes.at(leaf_id);
  const std::size_t n = leaf.keys.size();
  if (n < 2) return;  // a lone entry stays alone
  if (const auto j = leaf_split_point(leaf)) {
    cut_leaf(tree, leaf_id, *j);
    return;
  }
  // A large entry landed between large ones: no cut in two fits, but the
  // entries before it and after it each fitted before, so it goes alone
  // into a leaf of its own between them (0 < inserted < n - 1 here, since a
  // cut right before or after the new entry would have fitted otherwise).
  cut_leaf(tree, leaf_id, inserted + 1);
  cut_leaf(tree, leaf_id, inserted);
}

// Index of the key that goes up when internal node `node` splits.
std::size_t internal_split_point(const BTreeNode& node) {
  const std::size_t n = node.keys.size();
  std::vector<std::size_t> prefix(n + 1);  // bytes of the first i key records
  prefix[0] = 0;
  for (std::size_t i = 0; i < n; ++i) prefix[i + 1] = prefix[i] + kInternalKeyOverhead + node.keys[i].size();
  auto left_size = [&](std::size_t m) { return kInternalHeaderSize + prefix[m]; };
  auto right_size = [&](std::size_t m) { return kInternalHeaderSize + prefix[n] - prefix[m + 1]; };
  auto fits = [&](std::size_t m) {
    return left_size(m) <= kNodeCapacity && right_size(m) <= kNodeCapacity && m <= kMaxInternalKeys &&
           n - 1 - m <= kMaxInternalKeys;
  };
  if (n > kMaxInternalKeys && fits(kInternalSplitKeep)) return kInternalSplitKeep;
  // Otherwise the fitting cut with the most even bytes, keys on both sides
  // preferred.
  std::size_t best = n / 2;
  bool found = false;
  bool best_one_sided = true;
  std::size_t best_gap = 0;
  for (std::size_t m = 0; m < n; ++m) {
    if (!fits(m)) continue;
    const bool one_sided = m == 0 || m == n - 1;
    const std::size_t l = left_size(m), r = right_size(m);
    const std::size_t gap = l > r ? l - r : r - l;
    if (!found || (best_one_sided && !one_sided) || (one_sided == best_one_sided && gap < best_gap)) {
      best = m;
      best_gap = gap;
      best_one_sided = one_sided;
      found = true;
    }
  }
  return best;
}

bool internal_over_limit(const BTreeNode& node) {
  return node.keys.size() > kMaxInternalKeys || internal_encoded_size(node) > kNodeCapacity;
}

}  // namespace

void insert_into_parent(BTree& tree, uint32_t parent_id, uint32_t left_id, Bytes separator,
                        uint32_t right_id) {
  if (parent_id == kNoNode) {
    BTreeNode root;
    root.kind = NodeKind::Internal;
    root.keys.push_back(std::move(separator));
    root.children = {left_id, right_id};
    const uint32_t root_id = alloc_node_id(tree, std::move(root));
    tree.root = root_id;
    if (BTreeNode* l = get_node_mut(tree, left_id)) l->parent = root_id;
    if (BTreeNode* r = get_node_mut(tree, right_id)) r->parent = root_id;
    return;
  }
  BTreeNode* parent = get_node_mut(tree, parent_id);
  // btree_insert checked the parent chain before changing anything.
  if (parent == nullptr) fatal("B-tree parent node missing during a split");
  auto pos = std::find(parent->children.begin(), parent->children.end(), left_id);
  if (pos == parent->children.end()) fatal("B-tree node missing from its parent's children");
  const auto c = static_cast<std::size_t>(pos - parent->children.begin());
  if (c > parent->keys.size()) fatal("B-tree child position beyond the separators");
  parent->keys.insert(parent->keys.begin() + static_cast<std::ptrdiff_t>(c), std::move(separator));
  parent->children.insert(parent->children.begin() + static_cast<std::ptrdiff_t>(c) + 1, right_id);
  if (!internal_over_limit(*parent) || parent->keys.size() < 2) return;

  const std::size_t m = internal_split_point(*parent);
  BTreeNode sibling;
  sibling.kind = NodeKind::Internal;
  sibling.parent = parent->parent;
  sibling.keys.assign(std::make_move_iterator(parent->keys.begin() + static_cast<std::ptrdiff_t>(m) + 1),
                      std::make_move_iterator(parent->keys.end()));
  sibling.children.assign(parent->children.begin() + static_cast<std::ptrdiff_t>(m) + 1,
                          parent->children.end());
  Bytes up = std::move(parent->keys[m]);
  parent->keys.resize(m);
  parent->children.resize(m + 1);
  const uint32_t grand = parent->parent;

  std::vector<uint32_t> moved = sibling.children;
  const uint32_t sibling_id = alloc_node_id(tree, std::move(sibling));
  for (uint32_t child : moved) {
    if (BTreeNode* node = get_node_mut(tree, child)) node->parent = sibling_id;
  }
  insert_into_parent(tree, grand, parent_id, std::move(up), sibling_id);
}

Result<void> btree_insert(BTree& tree, Bytes key, uint32_t page, uint16_t slot, Bytes payload) {
  if (!entry_fits(key.size(), payload.size())) {
    return make_error(ErrorKind::InvalidInput, entry_too_large_message(key.size(), payload.size()));
  }
  const uint32_t leaf_id = find_leaf(tree, key);
  if (leaf_id == kNoNode) return std::unexpected(gap_error());
  const BTreeNode& current = tree.nodes.at(leaf_id);
  const std::size_t new_count = current.keys.size() + 1;
  const std::size_t new_size = leaf_encoded_size(current) + leaf_entry_size(key.size(), payload.size());
  const bool split = new_count > kMaxLeafEntries || new_size > kNodeCapacity;
  if (split) ZOK_TRY_VOID(check_parent_chain(tree, leaf_id));

  BTreeNode* leaf = get_node_mut(tree, leaf_id);
  const auto p = std::lower_bound(leaf->keys.begin(), leaf->keys.end(), key,
                                  [](const Bytes& s, const Bytes& k) { return key_less(s, k); }) -
                 leaf->keys.begin();
  // Entries past the keys of a damaged leaf cannot be kept parallel; trim.
  leaf->entries.resize(leaf->keys.size());
  leaf->keys.insert(leaf->keys.begin() + p, std::move(key));
  leaf->entries.insert(leaf->entries.begin() + p, LeafEntry{std::move(payload), RowId{page, slot}});
  if (split) split_leaf(tree, leaf_id, static_cast<std::size_t>(p));
  return {};
}

bool update_row_id(BTree& tree, BytesView key, uint32_t old_page, uint16_t old_slot,
                   uint32_t new_page, uint16_t new_slot) {
  const RowId old_row{old_page, old_slot};
  const RowId new_row{new_page, new_slot};
  if (old_row == new_row) return true;
  if (auto pos = find_in_run(tree, key, &old_row)) {
    get_node_mut(tree, pos->leaf)->entries[pos->index].row = new_row;
    return true;
  }
  // The miss still marks the leaf an insertion would reach.
  const uint32_t leaf_id = find_leaf(tree, key);
  if (leaf_id != kNoNode) get_node_mut(tree, leaf_id);
  return false;
}

Result<BTree> bulk_build(std::vector<IndexEntry> entries) {
  BTree tree = new_btree();
  if (entries.empty()) return tree;
  for (const auto& e : entries) {
    if (!entry_fits(e.key.size(), e.payload.size())) {
      return make_error(ErrorKind::InvalidInput, entry_too_large_message(e.key.size(), e.payload.size()));
    }
  }

  // A level is the list of its node ids with the first key under each.
  std::vector<std::pair<uint32_t, Bytes>> level;
  level.reserve(entries.size() / kMaxLeafEntries + 1);
  uint32_t previous_leaf = kNoNode;
  BTreeNode leaf;
  std::size_t leaf_size = kLeafHeaderSize;
  auto close_leaf = [&] {
    Bytes first = leaf.keys.empty() ? Bytes() : leaf.keys.front();
    const uint32_t id = alloc_node_id(tree, std::move(leaf));
    if (previous_leaf != kNoNode) get_node_mut(tree, previous_leaf)->next_leaf = id;
    level.emplace_back(id, std::move(first));
    previous_leaf = id;
    leaf = BTreeNode{};
    leaf_size = kLeafHeaderSize;
  };
  for (auto& e : entries) {
    const std::size_t size = leaf_entry_size(e.key.size(), e.payload.size());
    if (!leaf.keys.empty() &&
        (leaf.keys.size() >= kMaxLeafEntries || leaf_size + size > kNodeCapacity)) {
      close_leaf();
    }
    leaf_size += size;
    leaf.keys.push_back(std::move(e.key));
    leaf.entries.push_back(LeafEntry{std::move(e.payload), e.row});
  }
  close_leaf();

  while (level.size() > 1) {
    std::vector<std::pair<uint32_t, Bytes>> upper;
    upper.reserve(level.size() / kBulkFanout + 1);
    std::size_t i = 0;
    while (i < level.size()) {
      BTreeNode node;
      node.kind = NodeKind::Internal;
      Bytes first = level[i].second;
      node.children.push_back(level[i].first);
      std::size_t size = kInternalHeaderSize;
      ++i;
      // Up to 65 children, and never more separator bytes than a page holds.
      while (i < level.size() && node.children.size() < kBulkFanout &&
             size + kInternalKeyOverhead + level[i].second.size() <= kNodeCapacity) {
        size += kInternalKeyOverhead + level[i].second.size();
        node.keys.push_back(level[i].second);
        node.children.push_back(level[i].first);
        ++i;
      }
      std::vector<uint32_t> children = node.children;
      const uint32_t id = alloc_node_id(tree, std::move(node));
      for (uint32_t child : children) get_node_mut(tree, child)->parent = id;
      upper.emplace_back(id, std::move(first));
    }
    level = std::move(upper);
  }
  tree.root = level.front().first;
  return tree;
}

}  // namespace zok
