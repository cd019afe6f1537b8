#include "index/persist.h"

#include "index/node_codec.h"
#include "index/walk_guard.h"
#include "types/fatal.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

namespace zok {
namespace {

constexpr uint8_t kIndexPageType = static_cast<uint8_t>(PageType::Index);
// Pages 0 and 1 may each come out of the allocator once (a damaged free
// list); a third reserved id means the allocator is broken.
constexpr int kAllocationAttempts = 3;

using RemapTable = std::unordered_map<uint32_t, uint32_t>;

std::vector<uint32_t> sorted_ids(const NodeMap& nodes) {
  std::vector<uint32_t> ids;
  ids.reserve(nodes.size());
  for (const auto& [id, node] : nodes) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<uint32_t> sorted_ids(const NodeIdSet& set) {
  std::vector<uint32_t> ids(set.begin(), set.end());
  std::sort(ids.begin(), ids.end());
  return ids;
}

Result<uint8_t> fetched_page_type(BufferPool& pool, uint32_t id) {
  ZOK_TRY(PinnedFrame pin, fetch_pinned(pool, id));
  return pin.page().page_type;
}

// The image of one node; ids 0 and 1 are never index pages.
Result<PageImage> node_image(uint32_t id, const BTreeNode& node) {
  if (id < kFirstAllocatedNodeId) {
    return make_error(ErrorKind::InvalidData,
                      fmt::format("index page_id {} зарезервирован (0=header, 1=catalog)", id));
  }
  ZOK_TRY(Bytes image, build_index_page(id, node));
  return PageImage{id, std::move(image)};
}

// Fails before any page is allocated when a node to be written does not
// fit a page.
Result<void> check_fits(const BTree& tree, const std::vector<uint32_t>& ids) {
  for (uint32_t id : ids) {
    const BTreeNode& node = tree.nodes.at(id);
    const std::size_t size = node_encoding_size(node);
    if (size > kNodeCapacity) {
      return make_error(ErrorKind::InvalidData,
                        fmt::format("узел индекса {} занимает {} байт, на странице помещается {}",
                                    id, size, kNodeCapacity));
    }
  }
  return {};
}

// Dirty nodes (or, with nothing dirty, the root alone) onto their own pages.
Result<uint32_t> write_in_place(BTree& tree, bool write_root, std::vector<PageImage>& out) {
  std::vector<uint32_t> ids;
  if (tree.dirty.empty()) {
    if (write_root && tree.root >= kFirstAllocatedNodeId && tree.nodes.contains(tree.root)) {
      ids.push_back(tree.root);
    }
  } else {
    for (uint32_t id : sorted_ids(tree.dirty)) {
      if (tree.nodes.contains(id)) ids.push_back(id);
    }
  }
  std::vector<PageImage> images;
  images.reserve(ids.size());
  for (uint32_t id : ids) {
    ZOK_TRY(PageImage image, node_image(id, tree.nodes.at(id)));
    images.push_back(std::move(image));
  }
  for (auto& image : images) out.push_back(std::move(image));
  tree.dirty.clear();
  return tree.root;
}

// Gives every id of `moving` a fresh page, then rebuilds the tree with all
// ids remapped. `written` decides which remapped nodes get an image.
template <typename Written>
Result<uint32_t> relocate(BufferPool& pool, BTree& tree, const std::vector<uint32_t>& moving,
                          Written written, std::vector<PageImage>& out) {
  std::vector<uint32_t> write_ids;
  for (const auto& [id, node] : tree.nodes) {
    if (written(id, node)) write_ids.push_back(id);
  }
  std::sort(write_ids.begin(), write_ids.end());
  ZOK_TRY_VOID(check_fits(tree, write_ids));

  RemapTable remap;
  remap.reserve(moving.size());
  for (uint32_t old_id : moving) {
    ZOK_TRY(const uint32_t fresh, allocate_index_page(pool));
    remap.emplace(old_id, fresh);
  }
  auto mapped = [&remap](uint32_t id) {
    if (id == kNoNode) return id;
    const auto it = remap.find(id);
    return it == remap.end() ? id : it->second;
  };

  // Nothing below can fail: sizes were checked, fresh ids are at least 2
  // and kept ids name pages of this tree. So the nodes can be moved out.
  std::vector<std::pair<uint32_t, BTreeNode>> nodes;
  nodes.reserve(tree.nodes.size());
  std::vector<PageImage> images;
  images.reserve(write_ids.size());
  for (auto& [old_id, node] : tree.nodes) {
    if (!written(old_id, node)) {
      // Points at no moved node: kept as it is.
      nodes.emplace_back(old_id, std::move(node));
      continue;
    }
    node.parent = mapped(node.parent);
    node.next_leaf = mapped(node.next_leaf);
    for (uint32_t& child : node.children) child = mapped(child);
    auto image = node_image(mapped(old_id), node);
    if (!image) fatal("persist_btree: " + image.error().message);
    images.push_back(std::move(*image));
    nodes.emplace_back(mapped(old_id), std::move(node));
  }

  NodeIdSet owned = std::move(tree.owned_pages);
  for (uint32_t old_id : moving) owned.erase(old_id);
  const uint32_t root = mapped(tree.root);
  tree = build_page_backed_tree(std::move(nodes), root);
  // Pages of nodes not in the cache still hold this tree's nodes.
  tree.owned_pages.merge(owned);
  std::sort(images.begin(), images.end(),
            [](const PageImage& a, const PageImage& b) { return a.first < b.first; });
  for (auto& image : images) out.push_back(std::move(image));
  return root;
}

}  // namespace

Result<uint32_t> allocate_index_page(BufferPool& pool) {
  for (int attempt = 0; attempt < kAllocationAttempts; ++attempt) {
    ZOK_TRY(const uint32_t id, pool.file().allocate_page(kIndexPageType));
    if (id >= kFirstAllocatedNodeId) return id;
  }
  return make_error(ErrorKind::InvalidData, "распределитель страниц выдаёт зарезервированные страницы 0 и 1");
}

// --- Loading single nodes ----------------------------------------------------

Result<bool> load_node(BTree& tree, BufferPool& pool, uint32_t id) {
  if (tree.nodes.contains(id)) return true;
  ZOK_TRY(std::optional<BTreeNode> node, read_index_node(pool, id));
  if (!node) return false;
  tree.nodes.insert_or_assign(id, std::move(*node));
  tree.dirty.erase(id);
  tree.owned_pages.insert(id);
  if (tree.next_id <= id) tree.next_id = id == std::numeric_limits<uint32_t>::max() ? id : id + 1;
  return true;
}

Result<uint32_t> descend_loading(BTree& tree, BufferPool& pool, BytesView key) {
  uint32_t id = tree.root;
  // A sound descent meets each page once, however deep the tree: more steps
  // than the file and the cache hold nodes, or a page met again, is a cycle.
  WalkGuard guard(uint64_t{pool.file().page_count()} + walk_limit(tree));
  while (guard.enter(id)) {
    ZOK_TRY(const bool present, load_node(tree, pool, id));
    if (!present) return make_error(ErrorKind::InvalidData, fmt::format("index page {} missing", id));
    const auto it = tree.nodes.find(id);
    if (it == tree.nodes.end()) return make_error(ErrorKind::InvalidData, "index cache inconsistent");
    const BTreeNode& node = it->second;
    if (node.is_leaf()) return id;
    const auto pos = std::upper_bound(node.keys.begin(), node.keys.end(), key,
                                      [](BytesView k, const Bytes& s) { return key_less(k, s); });
    const auto child = static_cast<std::size_t>(pos - node.keys.begin());
    if (child >= node.children.size()) fatal("B-tree descent beyond the children of a node");
    id = node.children[child];
  }
  return make_error(ErrorKind::InvalidData,
                    fmt::format("index pages form a cycle: the descent from page {} never reaches a leaf",
                                tree.root));
}

Result<void> range_scan_loading(BTree& tree, BufferPool& pool, BytesView lo,
                                std::optional<BytesView> hi) {
  ZOK_TRY(uint32_t id, descend_loading(tree, pool, lo));
  // Every leaf is a distinct page, so a longer chain is a cycle.
  for (WalkGuard guard(uint64_t{pool.file().page_count()} + walk_limit(tree));
       id != kNoNode && guard.enter(id);) {
    ZOK_TRY(const bool present, load_node(tree, pool, id));
    if (!present) return {};
    const BTreeNode& leaf = tree.nodes.at(id);
    if (hi && !leaf.keys.empty() && key_less(*hi, leaf.keys.back())) return {};
    id = leaf.next_leaf;
  }
  return {};
}

// --- Persisting ----------------------------------------------------------------

Result<uint32_t> persist_btree(BufferPool& pool, BTree& tree, uint32_t root_page_hint,
                               bool write_root, std::vector<PageImage>& out) {
  if (tree.nodes.empty()) return kNoNode;
  const uint32_t page_count = pool.file().page_count();
  const auto has_own_page = [&](uint32_t id) {
    return id >= kFirstAllocatedNodeId && id < page_count && tree.owned_pages.contains(id);
  };

  enum class Path { InPlace, Partial, Full };
  Path path = Path::Full;
  if (root_page_hint != kNoNode && tree.page_backed) {
    std::vector<uint32_t> checked = sorted_ids(tree.dirty);
    // With nothing dirty only the root is rewritten: it too must be ours.
    if (checked.empty() && write_root && tree.nodes.contains(tree.root)) checked.push_back(tree.root);
    path = Path::InPlace;
    if (std::any_of(checked.begin(), checked.end(),
                    [](uint32_t id) { return id < kFirstAllocatedNodeId; })) {
      path = Path::Full;
    }
    for (std::size_t i = 0; path != Path::Full && i < checked.size(); ++i) {
      const uint32_t id = checked[i];
      if (!has_own_page(id)) {
        // Created since the tree was written, or a page that is not ours.
        path = Path::Partial;
        continue;
      }
      ZOK_TRY(const uint8_t type, fetched_page_type(pool, id));
      if (type != kIndexPageType) path = Path::Full;
    }
    if (path == Path::Partial && !tree.nodes.contains(root_page_hint)) path = Path::Full;
  }

  if (path == Path::InPlace) return write_in_place(tree, write_root, out);

  if (path == Path::Partial) {
    NodeIdSet moving_set;
    for (uint32_t id : sorted_ids(tree.nodes)) {
      bool keep = has_own_page(id);
      if (keep) {
        const auto type = fetched_page_type(pool, id);
        keep = type && *type == kIndexPageType;  // a read error counts as not
      }
      if (!keep) moving_set.insert(id);
    }
    if (moving_set.empty()) return write_in_place(tree, write_root, out);
    const auto moved = [&moving_set](uint32_t id) { return id != kNoNode && moving_set.contains(id); };
    const auto written = [&](uint32_t id, const BTreeNode& node) {
      if (tree.dirty.contains(id) || moved(id) || moved(node.parent) || moved(node.next_leaf)) return true;
      return std::any_of(node.children.begin(), node.children.end(), moved);
    };
    return relocate(pool, tree, sorted_ids(moving_set), written, out);
  }

  // Full relocation: every cached node, reachable from the root or not.
  return relocate(pool, tree, sorted_ids(tree.nodes),
                  [](uint32_t, const BTreeNode&) { return true; }, out);
}

// --- Loading whole trees ----------------------------------------------------------

BTree build_page_backed_tree(std::vector<std::pair<uint32_t, BTreeNode>> nodes, uint32_t root) {
  BTree tree;
  tree.nodes.clear();
  tree.nodes.reserve(nodes.size());
  uint32_t highest = root;
  for (auto& [id, node] : nodes) {
    highest = std::max(highest, id);
    tree.owned_pages.insert(id);
    tree.nodes.insert_or_assign(id, std::move(node));
  }
  tree.free_ids.clear();
  tree.dirty.clear();
  tree.next_id = highest == std::numeric_limits<uint32_t>::max() ? highest : highest + 1;
  tree.snapshot.reset();
  tree.root = root;
  tree.page_backed = true;
  return tree;
}

LoadedBTree load_btree_checked(BufferPool& pool, uint32_t root) {
  const uint32_t page_count = pool.file().page_count();
  if (root == kNoNode) return {new_btree(), true};
  if (root >= page_count) return {new_btree(), false};
  bool whole = true;
  std::vector<std::pair<uint32_t, BTreeNode>> loaded;
  NodeIdSet visited;
  std::vector<uint32_t> stack{root};
  while (!stack.empty()) {
    const uint32_t id = stack.back();
    stack.pop_back();
    if (!visited.insert(id).second) continue;
    if (id >= page_count) {
      whole = false;
      continue;
    }
    auto node = read_index_node(pool, id);
    if (!node || !*node) {  // unreadable or no node: skipped with what hangs below
      whole = false;
      continue;
    }
    BTreeNode& n = **node;
    for (uint32_t child : n.children) {
      if (child != kNoNode) stack.push_back(child);
    }
    if (n.is_leaf() && n.next_leaf != kNoNode) stack.push_back(n.next_leaf);
    loaded.emplace_back(id, std::move(n));
  }
  if (loaded.empty()) return {new_btree(), false};
  BTree tree = build_page_backed_tree(std::move(loaded), root);
  tree.next_id = std::max(tree.next_id, page_count);
  return {std::move(tree), whole};
}

BTree load_btree(BufferPool& pool, uint32_t root) { return load_btree_checked(pool, root).tree; }

}  // namespace zok
