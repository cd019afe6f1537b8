// Removing entries from a B-tree and restoring its shape.
//
// A node other than the root left with 31 keys or fewer borrows one entry
// (or key and child) from a right sibling with at least 33 keys, else from a
// left one, else is merged with its right sibling, else with its left one;
// merges climb, and an internal root left without keys hands the root to its
// first child. A borrow or merge that would take a node (or the parent,
// whose separator changes) past a node page, or a merge past 64 keys, is
// skipped in favour of the next choice; when none is possible the node stays
// underfull, which the tree tolerates.
#include "index/btree.h"

#include "types/fatal.h"

#include <algorithm>

namespace zok {

namespace {

// Reads a node without the before-image and dirty mark that get_node_mut brings, so checks that
// end in no change leave the tree as it was. Null for an id the tree lacks.
const BTreeNode* find_node(const BTree& tree, uint32_t id) {
  auto it = tree.nodes.find(id);
  return it == tree.nodes.end() ? nullptr : &it->second;
}

// Encoded size of `parent` after its separator at `pos` is replaced by a key
// of `new_len` bytes.
std::size_t parent_size_with(const BTreeNode& parent, std::size_t pos, std::size_t new_len) {
  // The old key is part of the encoded size, so the unsigned subtraction cannot wrap. In a parent
  // of 4000 bytes, replacing a 100-byte separator by one of 140 gives 4040, within the capacity of
  // 4043; one of 150 gives 4050, which the callers refuse.
  return internal_encoded_size(parent) - parent.keys[pos].size() + new_len;
}

bool borrow_right_fits(const BTreeNode& node, const BTreeNode& right, const BTreeNode& parent,
                       std::size_t pos) {
  // Two keys are needed because in a leaf keys[0] leaves and keys[1] becomes the new separator.
  if (pos >= parent.keys.size() || right.keys.size() < 2) return false;
  if (node.is_leaf()) {
    if (right.entries.empty()) return false;
    const std::size_t moved = leaf_entry_size(right.keys[0].size(), right.entries[0].payload.size());
    return leaf_encoded_size(node) + moved <= kNodeCapacity &&
           parent_size_with(parent, pos, right.keys[1].size()) <= kNodeCapacity;
  }
  // An internal node gains the parent's separator and a child; the sibling's first key goes up to
  // the parent instead, so the two size checks use different keys.
  const std::size_t moved = kInternalKeyOverhead + parent.keys[pos].size();
  return internal_encoded_size(node) + moved <= kNodeCapacity &&
         parent_size_with(parent, pos, right.keys[0].size()) <= kNodeCapacity;
}

bool borrow_left_fits(const BTreeNode& node, const BTreeNode& left, const BTreeNode& parent,
                      std::size_t left_pos) {
  if (left_pos >= parent.keys.size() || left.keys.empty()) return false;
  if (node.is_leaf()) {
    if (left.entries.size() < left.keys.size()) return false;
    const std::size_t moved =
        leaf_entry_size(left.keys.back().size(), left.entries[left.keys.size() - 1].payload.size());
    // The moved key is also the new separator, since it becomes the first key of the node.
    return leaf_encoded_size(node) + moved <= kNodeCapacity &&
           parent_size_with(parent, left_pos, left.keys.back().size()) <= kNodeCapacity;
  }
  const std::size_t moved = kInternalKeyOverhead + parent.keys[left_pos].size();
  return internal_encoded_size(node) + moved <= kNodeCapacity &&
         parent_size_with(parent, left_pos, left.keys.back().size()) <= kNodeCapacity;
}

bool merge_fits(const BTreeNode& left, const BTreeNode& right, const BTreeNode& parent,
                std::size_t left_pos) {
  if (left_pos >= parent.keys.size()) return false;
  if (left.is_leaf()) {
    // The merged leaf keeps one header, so one is taken off: leaves of 2000 and 2050 bytes make
    // 4039, which fits.
    return left.keys.size() + right.keys.size() <= kMaxLeafEntries &&
           leaf_encoded_size(left) + leaf_encoded_size(right) - kLeafHeaderSize <= kNodeCapacity;
  }
  // The parent's separator comes down between the halves and counts as a key: 31 + 1 + 32 gives 64
  // and passes, 31 + 1 + 33 does not.
  return left.keys.size() + 1 + right.keys.size() <= kMaxInternalKeys &&
         internal_encoded_size(left) + kInternalKeyOverhead + parent.keys[left_pos].size() +
                 internal_encoded_size(right) - kInternalHeaderSize <=
             kNodeCapacity;
}

void set_parent(BTree& tree, uint32_t child, uint32_t parent) {
  if (BTreeNode* node = get_node_mut(tree, child)) node->parent = parent;
}

}  // namespace

// The row picks one entry among duplicates of the key. Parent separators stay as they are even
// when the erased key equals one: they only bound the keys of a child and need not occur in a
// leaf.
bool btree_delete(BTree& tree, BytesView key, uint32_t page, uint16_t slot) {
  const RowId row{page, slot};
  const auto pos = find_in_run(tree, key, &row);
  if (!pos) return false;
  BTreeNode* leaf = get_node_mut(tree, pos->leaf);
  const auto at = static_cast<std::ptrdiff_t>(pos->index);
  leaf->keys.erase(leaf->keys.begin() + at);
  leaf->entries.erase(leaf->entries.begin() + at);
  rebalance_after_delete(tree, pos->leaf);
  return true;
}

void rebalance_after_delete(BTree& tree, uint32_t node_id) {
  const BTreeNode* node = find_node(tree, node_id);
  if (node == nullptr) return;

  if (node->parent == kNoNode) {
    // A root may hold few keys or, as a leaf, none; it is replaced only when it is internal and
    // has no separator left.
    if (node->is_leaf() || !node->keys.empty() || node->children.empty()) return;
    const uint32_t child = node->children.front();
    BTreeNode* new_root = get_node_mut(tree, child);
    if (new_root == nullptr) fatal("B-tree root collapse onto a missing child");
    // Clearing the parent link is what makes later calls treat this node as the root.
    new_root->parent = kNoNode;
    tree.root = child;
    free_node(tree, node_id);
    return;
  }

  // A node of 32 keys is left alone, one of 31 goes on.
  if (node->keys.size() > kUnderflowKeys) return;
  const uint32_t parent_id = node->parent;
  const BTreeNode* parent = find_node(tree, parent_id);
  if (parent == nullptr) return;
  auto it = std::find(parent->children.begin(), parent->children.end(), node_id);
  if (it == parent->children.end()) return;
  const auto v = static_cast<std::size_t>(it - parent->children.begin());
  const bool leaf = node->is_leaf();

  // Separator v lies between children v and v + 1, so work with the right sibling uses position v
  // and work with the left one v - 1.
  const bool has_right = v < parent->keys.size() && v + 1 < parent->children.size();
  const bool has_left = v > 0;
  const uint32_t right_id = has_right ? parent->children[v + 1] : kNoNode;
  const uint32_t left_id = has_left ? parent->children[v - 1] : kNoNode;
  const BTreeNode* right = has_right ? find_node(tree, right_id) : nullptr;
  const BTreeNode* left = has_left ? find_node(tree, left_id) : nullptr;

  // A lender of 33 keys keeps 32, one above the underflow threshold, so lending never calls for a
  // rebalance of the lender.
  if (right != nullptr && right->keys.size() >= kLendMinKeys &&
      borrow_right_fits(*node, *right, *parent, v)) {
    borrow_from_right(tree, node_id, right_id, parent_id, v, leaf);
    return;
  }
  if (left != nullptr && left->keys.size() >= kLendMinKeys &&
      borrow_left_fits(*node, *left, *parent, v - 1)) {
    borrow_from_left(tree, node_id, left_id, parent_id, v - 1, leaf);
    return;
  }
  if (right != nullptr && merge_fits(*node, *right, *parent, v)) {
    merge_nodes(tree, node_id, right_id, parent_id, v);
    return;
  }
  // Here the node is the right half: its contents move into the left sibling and node_id is freed,
  // so node must not be used afterwards.
  if (left != nullptr && merge_fits(*left, *node, *parent, v - 1)) {
    merge_nodes(tree, left_id, node_id, parent_id, v - 1);
  }
}

// In a leaf the entry moves straight across: with separator 7 and right keys 7, 9, 12, the node
// gains 7 and the separator becomes 9. In an internal node keys rotate through the parent: with
// separator 7 and right keys 9, 12, the node gains 7, the parent takes 9 and right keeps 12.
void borrow_from_right(BTree& tree, uint32_t node_id, uint32_t right_id, uint32_t parent_id,
                       std::size_t pos, bool leaf) {
  if (find_node(tree, node_id) == nullptr || find_node(tree, parent_id) == nullptr) return;
  BTreeNode* right = get_node_mut(tree, right_id);
  if (right == nullptr || right->keys.empty()) return;
  if (leaf ? right->entries.empty() : right->children.empty()) return;
  if (pos >= tree.nodes.at(parent_id).keys.size()) fatal("B-tree separator position out of range");
  Bytes key = std::move(right->keys.front());
  right->keys.erase(right->keys.begin());
  if (leaf) {
    LeafEntry entry = std::move(right->entries.front());
    right->entries.erase(right->entries.begin());
    // Copied before key is moved into the node. If right is now empty, the moved key itself still
    // bounds both sides.
    Bytes separator = right->keys.empty() ? key : right->keys.front();
    BTreeNode* node = get_node_mut(tree, node_id);
    node->keys.push_back(std::move(key));
    node->entries.push_back(std::move(entry));
    get_node_mut(tree, parent_id)->keys[pos] = std::move(separator);
    return;
  }
  const uint32_t child = right->children.front();
  right->children.erase(right->children.begin());
  BTreeNode* parent = get_node_mut(tree, parent_id);
  Bytes old_separator = std::move(parent->keys[pos]);
  parent->keys[pos] = std::move(key);
  BTreeNode* node = get_node_mut(tree, node_id);
  node->keys.push_back(std::move(old_separator));
  node->children.push_back(child);
  // Without this the child would name its former parent, and a later rebalance would not find it
  // among that node's children.
  set_parent(tree, child, node_id);
}

// Mirror of borrow_from_right. In a leaf, with left keys 4, 6 and separator 8, the node gains 6 at
// its front and the separator drops to 6.
void borrow_from_left(BTree& tree, uint32_t node_id, uint32_t left_id, uint32_t parent_id,
                      std::size_t left_pos, bool leaf) {
  if (find_node(tree, node_id) == nullptr || find_node(tree, parent_id) == nullptr) return;
  BTreeNode* left = get_node_mut(tree, left_id);
  if (left == nullptr || left->keys.empty()) return;
  if (leaf ? left->entries.size() != left->keys.size() : left->children.empty()) return;
  if (left_pos >= tree.nodes.at(parent_id).keys.size()) fatal("B-tree separator position out of range");
  Bytes key = std::move(left->keys.back());
  left->keys.pop_back();
  if (leaf) {
    LeafEntry entry = std::move(left->entries.back());
    left->entries.pop_back();
    BTreeNode* node = get_node_mut(tree, node_id);
    // Inserted as a copy, because the same key is then moved into the parent as separator.
    node->keys.insert(node->keys.begin(), key);
    node->entries.insert(node->entries.begin(), std::move(entry));
    get_node_mut(tree, parent_id)->keys[left_pos] = std::move(key);
    return;
  }
  const uint32_t child = left->children.back();
  left->children.pop_back();
  BTreeNode* parent = get_node_mut(tree, parent_id);
  Bytes old_separator = std::move(parent->keys[left_pos]);
  parent->keys[left_pos] = std::move(key);
  BTreeNode* node = get_node_mut(tree, node_id);
  // Both insertions go to the front: the old separator bounds the borrowed child, which precedes
  // all the node's children.
  node->keys.insert(node->keys.begin(), std::move(old_separator));
  node->children.insert(node->children.begin(), child);
  set_parent(tree, child, node_id);
}

void merge_nodes(BTree& tree, uint32_t left_id, uint32_t right_id, uint32_t parent_id,
                 std::size_t left_pos) {
  const BTreeNode* parent_view = find_node(tree, parent_id);
  if (find_node(tree, left_id) == nullptr || find_node(tree, right_id) == nullptr ||
      parent_view == nullptr) {
    return;
  }
  if (left_pos >= parent_view->keys.size() || left_pos + 1 >= parent_view->children.size()) {
    fatal("B-tree merge position out of range");
  }
  // The right node's image must be taken before its contents move out.
  record_before_image(tree, right_id);
  BTreeNode& right = tree.nodes.at(right_id);
  BTreeNode* left = get_node_mut(tree, left_id);
  if (left->is_leaf()) {
    // Brings entries to the length of keys on both sides; otherwise the appended entries would
    // pair with the wrong keys.
    left->entries.resize(left->keys.size());
    right.entries.resize(right.keys.size());
    std::move(right.keys.begin(), right.keys.end(), std::back_inserter(left->keys));
    std::move(right.entries.begin(), right.entries.end(), std::back_inserter(left->entries));
    // Takes the right leaf out of the chain before it is freed.
    left->next_leaf = right.next_leaf;
  } else {
    // The separator fills the gap between the two child lists: 31 keys with 32 children and 32
    // keys with 33 children become 64 keys with 65 children.
    left->keys.push_back(parent_view->keys[left_pos]);
    std::move(right.keys.begin(), right.keys.end(), std::back_inserter(left->keys));
    left->children.insert(left->children.end(), right.children.begin(), right.children.end());
    const std::vector<uint32_t> children = left->children;
    for (uint32_t child : children) set_parent(tree, child, left_id);
  }
  free_node(tree, right_id);

  BTreeNode* parent = get_node_mut(tree, parent_id);
  // The separator and the child to its right go together, which keeps one more child than keys.
  // Merging at position 1 under separators 10, 20 drops 20 and the third child.
  parent->keys.erase(parent->keys.begin() + static_cast<std::ptrdiff_t>(left_pos));
  parent->children.erase(parent->children.begin() + static_cast<std::ptrdiff_t>(left_pos) + 1);
  // The parent has lost a key and may itself be underfull, or be a root without keys, so the work
  // climbs one level.
  rebalance_after_delete(tree, parent_id);
}

}  // namespace zok
