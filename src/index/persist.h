// B-tree persistence: a tree's home in index pages of the database file
// (node_codec.h has the page format).
//
// Once written, a tree is page-backed: its node ids are the page ids of the
// index pages holding the nodes, `dirty` lists the nodes that differ from
// their pages, and the root's id is the index definition's root_page. Ids 0
// and 1 are never node pages (file header, first catalog page).
//
// Page ownership: several indexes allocate pages from one file, and an id a
// tree hands out from next_id after it was loaded can name a page another
// index obtained meanwhile. A page-backed tree therefore records in
// `owned_pages` the pages that hold its own nodes: the pages it loaded, the
// pages its relocations allocated and the pages it reserved ahead
// (reserve_page_ids). persist_btree rewrites in place only pages of that
// set; a node under any other id moves to a fresh page.
//
// Everything here runs with the pool mutex held by the caller. Nothing is
// written to the file except the page allocations of a relocation: the
// caller writes the returned images through the log (kind 32).
#pragma once

#include "buffer/pool.h"
#include "index/btree.h"
#include "types/bytes.h"
#include "types/error.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace zok {

// One page image to write: (page id, 4096 bytes).
using PageImage = std::pair<uint32_t, Bytes>;

// A fresh index page (type 4) from the file's allocator, never page 0 or 1.
Result<uint32_t> allocate_index_page(BufferPool& pool);

// Makes node `id` present in the tree's node map, reading it from its page
// when absent. False when the page holds no node; the pool's error when it
// cannot be read.
Result<bool> load_node(BTree& tree, BufferPool& pool, uint32_t id);

// The leaf for `key` (the insertion descent: child after every separator
// <= key), reading missing nodes from their pages. InvalidData "index page
// {} missing" when a page on the way holds no node; InvalidData "index pages
// form a cycle: ..." when child links lead back to a page of the descent.
// The depth is bounded by the file, never by a fixed count: a sound tree of
// any depth is descended.
Result<uint32_t> descend_loading(BTree& tree, BufferPool& pool, BytesView key);

// Makes the leaves from the one holding `lo` up to the first whose last key
// is above `hi` (to the end of the chain without `hi`) resident.
Result<void> range_scan_loading(BTree& tree, BufferPool& pool, BytesView lo,
                                std::optional<BytesView> hi);

// Brings the file up to date with the tree: appends to `out` the images to
// write and answers the root id to record as the index's root_page. Rewrites
// dirty nodes in place when every one of them has a page of its own, moves
// the nodes without one to fresh pages (rewriting the nodes that point at
// them), or moves the whole tree. `root_page_hint` is the index's current
// root_page (0: never written). On error the tree and `out` are unchanged;
// pages allocated before the error stay allocated.
Result<uint32_t> persist_btree(BufferPool& pool, BTree& tree, uint32_t root_page_hint,
                               bool write_root, std::vector<PageImage>& out);

// The whole tree from its root page: every node reachable through child and
// next_leaf links, each page read once. Unreadable or undecodable pages are
// skipped; root 0, a root beyond the file or a root without a node give
// new_btree(). Never fails.
BTree load_btree(BufferPool& pool, uint32_t root);

// A loaded tree and whether it holds every node its pages link to. Root 0
// is a whole empty tree. A root beyond the file or without a node, or any
// linked child or next leaf that is beyond the file, does not read or
// decodes to no node, leaves the tree partial: it would hide rows from
// lookups and unique checks, so the caller must rebuild it from the rows.
struct LoadedBTree {
  BTree tree;
  bool whole = true;
};
LoadedBTree load_btree_checked(BufferPool& pool, uint32_t root);

// A page-backed tree of the given nodes (a later pair replaces an earlier
// one with the same id), owning their pages; next_id one above the largest
// id.
BTree build_page_backed_tree(std::vector<std::pair<uint32_t, BTreeNode>> nodes, uint32_t root);

}  // namespace zok
