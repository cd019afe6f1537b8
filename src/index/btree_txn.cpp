// Transaction snapshots of a B-tree: begin, commit and rollback, and the
// detachment of a tree from the index pages it was loaded from.
//
// Inside a snapshot every first change of an existing node keeps a copy of
// the node (get_node_mut / free_node), and every node stored by
// alloc_node_id is listed as created. Rollback therefore restores exactly the
// touched nodes and drops the created ones; nothing walks the whole tree.
#include "index/btree.h"

namespace zok {

void begin_btree_txn(BTree& tree) {
  if (tree.snapshot) return;  // no nesting, no reset
  BTreeTxnSnapshot snap;
  snap.saved_root = tree.root;
  snap.saved_next_id = tree.next_id;
  tree.snapshot = std::move(snap);
}

void commit_btree_txn(BTree& tree) { tree.snapshot.reset(); }

void rollback_btree(BTree& tree) {
  if (!tree.snapshot) return;
  BTreeTxnSnapshot snap = std::move(*tree.snapshot);
  tree.snapshot.reset();
  tree.root = snap.saved_root;
  tree.next_id = snap.saved_next_id;
  for (uint32_t id : snap.created) {
    tree.nodes.erase(id);
    tree.dirty.erase(id);
  }
  for (auto& [id, image] : snap.before_images) {
    tree.nodes.insert_or_assign(id, std::move(image));
    tree.dirty.erase(id);
  }
}

void detach_from_pages(BTree& tree) {
  tree.page_backed = false;
  for (const auto& [id, node] : tree.nodes) tree.dirty.insert(id);
}

}  // namespace zok
