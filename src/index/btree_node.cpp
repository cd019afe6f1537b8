// Node bookkeeping of the B-tree: sizes, descents, allocation, the
// before-image step every change goes through, and freeing.
#include "index/btree.h"

#include "types/fatal.h"

#include <algorithm>
#include <fmt/format.h>

namespace zok {

// Pairs are counted only up to the shorter list, as the readers do, so a leaf with unequal lists
// is measured without reading past either end. btree_insert adds one leaf_entry_size to this sum
// to decide on a split before it changes anything.
std::size_t leaf_encoded_size(const BTreeNode& leaf) {
  std::size_t size = kLeafHeaderSize;
  const std::size_t n = std::min(leaf.keys.size(), leaf.entries.size());
  for (std::size_t i = 0; i < n; ++i) {
    size += leaf_entry_size(leaf.keys[i].size(), leaf.entries[i].payload.size());
  }
  return size;
}

// internal_split_point builds its prefix sums from the same per-key terms; the two must stay in
// step, or a half it accepts could still count as over the limit here.
std::size_t internal_encoded_size(const BTreeNode& node) {
  std::size_t size = kInternalHeaderSize;
  for (const auto& k : node.keys) size += kInternalKeyOverhead + k.size();
  return size;
}

std::size_t node_encoded_size(const BTreeNode& node) {
  return node.is_leaf() ? leaf_encoded_size(node) : internal_encoded_size(node);
}

std::optional<std::size_t> entry_bound_exceeded(std::size_t key_len, std::size_t payload_len) {
  // Checking the key first bounds key_len, so the subtraction below cannot wrap as long as
  // kMaxKeyBytes does not exceed kMaxEntryBytes.
  if (key_len > kMaxKeyBytes) return kMaxKeyBytes;
  // Compared without the sum, which absurd lengths could wrap.
  if (payload_len > kMaxEntryBytes - key_len) return kMaxEntryBytes;
  return std::nullopt;
}

std::string entry_too_large_message(std::size_t key_len, std::size_t payload_len) {
  return fmt::format(
      "запись индекса слишком велика: ключ {} байт и данные {} байт, допустимо не более {} байт "
      "вместе",
      key_len, payload_len, entry_bound_exceeded(key_len, payload_len).value_or(kMaxEntryBytes));
}

// A walk that meets each node at most once ends before this bound (3 nodes allow 11 steps), so
// reaching it means a cycle.
std::size_t walk_limit(const BTree& tree) { return tree.nodes.size() + 8; }

BTree new_btree() {
  BTree tree;
  tree.nodes.emplace(kInitialRootId, BTreeNode{});
  tree.dirty.insert(kInitialRootId);
  tree.next_id = kFirstAllocatedNodeId;
  tree.root = kInitialRootId;
  return tree;
}

namespace {

// Shared descent: `upper` picks the child after every separator <= key,
// otherwise after every separator < key.
uint32_t descend(const BTree& tree, BytesView key, bool upper) {
  uint32_t id = tree.root;
  const std::size_t limit = walk_limit(tree);
  for (std::size_t step = 0; step < limit; ++step) {
    auto it = tree.nodes.find(id);
    if (it == tree.nodes.end()) return kNoNode;
    const BTreeNode& node = it->second;
    if (node.is_leaf()) return id;
    const auto& keys = node.keys;
    // A leaf split copies the right half's first key up as separator, so equal keys may lie on
    // both sides of it. With separators 10 and 20 and key 20, upper picks child 2 and lower picks
    // child 1.
    const auto pos =
        upper ? std::upper_bound(keys.begin(), keys.end(), key,
                                 [](BytesView k, const Bytes& s) { return key_less(k, s); })
              : std::lower_bound(keys.begin(), keys.end(), key,
                                 [](const Bytes& s, BytesView k) { return key_less(s, k); });
    const auto child = static_cast<std::size_t>(pos - keys.begin());
    if (child >= node.children.size()) {
      // The insertion descent treats this as the broken invariant it is;
      // reads fall back to the leaf chain instead.
      if (upper) fatal("B-tree descent beyond the children of a node");
      return kNoNode;
    }
    id = node.children[child];
  }
  return kNoNode;  // a cycle of child links
}

}  // namespace

uint32_t find_leaf(const BTree& tree, BytesView key) { return descend(tree, key, true); }

// The leaf found may end below the key, so first_leaf_reaching walks on along the chain from here.
uint32_t find_first_leaf(const BTree& tree, BytesView key) { return descend(tree, key, false); }

// A missing node or a cycle yields tree.root, not kNoNode, so the result need not be a leaf or
// even present.
uint32_t leftmost_leaf(const BTree& tree) {
  if (tree.nodes.empty()) return tree.root;
  uint32_t id = tree.root;
  const std::size_t limit = walk_limit(tree);
  for (std::size_t step = 0; step < limit; ++step) {
    auto it = tree.nodes.find(id);
    if (it == tree.nodes.end()) return tree.root;
    const BTreeNode& node = it->second;
    if (node.is_leaf() || node.children.empty()) return id;
    id = node.children.front();
  }
  return tree.root;
}

uint32_t alloc_node_id(BTree& tree, BTreeNode node) {
  uint32_t id;
  if (!tree.free_ids.empty()) {
    id = tree.free_ids.back();
    tree.free_ids.pop_back();
  } else {
    id = tree.next_id++;
  }
  // next_id must stay above every id in use.
  if (id == kNoNode || id == UINT32_MAX) fatal("B-tree node ids exhausted");
  tree.nodes.insert_or_assign(id, std::move(node));
  tree.dirty.insert(id);
  if (id >= tree.next_id) tree.next_id = id + 1;
  if (tree.snapshot) tree.snapshot->created.insert(id);
  return id;
}

// Only the first call for an id copies the node, so the image keeps its state from before the
// first change. Nodes created under the snapshot have no earlier state to keep.
void record_before_image(BTree& tree, uint32_t id) {
  if (!tree.snapshot) return;
  BTreeTxnSnapshot& snap = *tree.snapshot;
  if (snap.created.contains(id) || snap.before_images.contains(id)) return;
  auto it = tree.nodes.find(id);
  if (it == tree.nodes.end()) return;
  snap.before_images.emplace(id, it->second);
}

// The image is taken before the pointer is handed out, so changes must go through this call. The
// node becomes dirty even if the caller then changes nothing.
BTreeNode* get_node_mut(BTree& tree, uint32_t id) {
  auto it = tree.nodes.find(id);
  if (it == tree.nodes.end()) return nullptr;
  record_before_image(tree, id);
  tree.dirty.insert(id);
  return &it->second;
}

void free_node(BTree& tree, uint32_t id) {
  record_before_image(tree, id);
  // Erasing the id from created before the call above would make a node born under this snapshot
  // look old and get an image.
  if (tree.snapshot) tree.snapshot->created.erase(id);
  tree.nodes.erase(id);
  tree.dirty.erase(id);
}

}  // namespace zok
