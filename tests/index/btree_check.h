// Structural checks of a B-tree for the index tests: every invariant the
// tree promises, reported as readable problems.
#pragma once

#include "index/btree.h"

#include <algorithm>
#include <fmt/format.h>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace zok::testing {

// What check_tree found. Unreachable nodes are listed apart from the problems, because a
// bulk-built tree keeps the fresh tree's unused leaf and is still valid.
struct TreeReport {
  std::vector<std::string> problems;
  std::vector<IndexEntry> entries;       // in-order traversal
  std::vector<uint32_t> leaves;          // in-order traversal
  std::vector<uint32_t> unreachable;     // nodes in the map but not under the root
  // Levels counted from the root, so a lone root leaf gives 1; it stays 0 when the walk reaches no
  // leaf.
  std::size_t height = 0;
};


namespace detail {

// Recursive walk that fills the report. It holds tree and report by reference, so both must
// outlive it, and check_tree reads seen afterwards to find unreachable nodes.
struct Walker {
  const BTree& tree;
  TreeReport& report;
  std::unordered_set<uint32_t> seen;
  std::optional<std::size_t> leaf_depth;

  void problem(std::string text) { report.problems.push_back(std::move(text)); }

  // lo and hi are the separators around this subtree, null where there is none. They point into
  // the keys of ancestor nodes, which stay put because the tree is const here.
  void visit(uint32_t id, uint32_t parent, const Bytes* lo, const Bytes* hi, std::size_t depth) {
    // Marking the id before descending keeps a cycle or a shared child from being walked again.
    if (!seen.insert(id).second) {
      problem(fmt::format("node {} reached twice", id));
      return;
    }
    auto it = tree.nodes.find(id);
    if (it == tree.nodes.end()) {
      problem(fmt::format("node {} missing", id));
      return;
    }
    const BTreeNode& node = it->second;
    if (node.parent != parent) problem(fmt::format("node {} parent {} != {}", id, node.parent, parent));
    if (node.keys.size() > kMaxLeafEntries) problem(fmt::format("node {} holds {} keys", id, node.keys.size()));
    if (node_encoded_size(node) > kNodeCapacity) {
      problem(fmt::format("node {} encodes to {} bytes", id, node_encoded_size(node)));
    }
    for (std::size_t i = 1; i < node.keys.size(); ++i) {
      if (node.keys[i] < node.keys[i - 1]) problem(fmt::format("node {} keys out of order at {}", id, i));
    }
    for (const auto& k : node.keys) {
      // Both bounds are inclusive: a run of equal keys may cross a leaf boundary, so a key equal
      // to the separator is valid on either side.
      if ((lo && k < *lo) || (hi && k > *hi)) problem(fmt::format("node {} key outside its bounds", id));
    }
    if (node.kind == NodeKind::Leaf) {
      if (!node.children.empty()) problem(fmt::format("leaf {} has children", id));
      if (node.keys.size() != node.entries.size()) problem(fmt::format("leaf {} lists differ", id));
      if (leaf_depth && *leaf_depth != depth) problem(fmt::format("leaf {} at depth {}", id, depth));
      // Each leaf is compared with the one before it, so depths 1, 2, 2 give one problem, not two.
      leaf_depth = depth;
      report.height = depth + 1;
      report.leaves.push_back(id);
      // The shorter list sets the limit, so a leaf whose lists differ is not read past the end of
      // either.
      for (std::size_t i = 0; i < std::min(node.keys.size(), node.entries.size()); ++i) {
        report.entries.push_back(IndexEntry{node.keys[i], node.entries[i].row, node.entries[i].payload});
      }
      return;
    }
    if (node.kind != NodeKind::Internal) problem(fmt::format("node {} of unknown kind", id));
    if (!node.entries.empty()) problem(fmt::format("internal {} has entries", id));
    if (node.next_leaf != kNoNode) problem(fmt::format("internal {} has next_leaf", id));
    // Surplus children would index past the end of keys below, so the walk stops here; the nodes
    // beneath then count as unreachable.
    if (node.children.size() != node.keys.size() + 1) {
      problem(fmt::format("internal {}: {} children for {} keys", id, node.children.size(), node.keys.size()));
      return;
    }
    for (std::size_t i = 0; i < node.children.size(); ++i) {
      // With keys [k32, k64] the three children get the ranges lo..k32, k32..k64 and k64..hi.
      const Bytes* clo = i == 0 ? lo : &node.keys[i - 1];
      const Bytes* chi = i < node.keys.size() ? &node.keys[i] : hi;
      visit(node.children[i], id, clo, chi, depth + 1);
    }
  }
};

}  // namespace detail

inline TreeReport check_tree(const BTree& tree) {
  TreeReport report;
  detail::Walker walker{tree, report, {}, std::nullopt};
  walker.visit(tree.root, kNoNode, nullptr, nullptr, 0);

  // The chain from the leftmost leaf must list the in-order leaves exactly.
  std::vector<uint32_t> chain;
  uint32_t id = leftmost_leaf(tree);
  // The step limit ends a cyclic chain after nodes.size() + 1 ids, more than the walk can list as
  // leaves, so a cycle is bound to differ.
  for (std::size_t step = 0; id != kNoNode && step <= tree.nodes.size(); ++step) {
    chain.push_back(id);
    auto it = tree.nodes.find(id);
    if (it == tree.nodes.end()) break;
    id = it->second.next_leaf;
  }
  if (chain != report.leaves) report.problems.push_back("leaf chain differs from in-order leaves");
  for (const auto& [node_id, node] : tree.nodes) {
    if (!walker.seen.contains(node_id)) report.unreachable.push_back(node_id);
  }
  for (const auto& [node_id, node] : tree.nodes) {
    if (node_id >= tree.next_id) report.problems.push_back(fmt::format("node {} >= next_id", node_id));
  }
  return report;
}

// Gives one problem per line and an empty string for a sound tree, so a failed comparison with ""
// prints the whole list.
inline std::string problems_text(const TreeReport& report) {
  std::string out;
  for (const auto& p : report.problems) {
    out += p;
    out += '\n';
  }
  return out;
}

// Keys of the B-tree tests: fixed width, so their byte order is i's order.
inline Bytes key_of(int i) { return fmt::format("k{:05}", i); }

}  // namespace zok::testing
