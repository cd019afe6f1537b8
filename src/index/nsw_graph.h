// Single-layer navigable small world: every inserted vector becomes a node
// linked both ways to up to M earlier nodes; searches start at node 0 and
// walk the links best-first.
//
// Two forms share the node and link rules. NswGraph, the live graph, keeps
// its vectors in one contiguous array and its links in fixed slots of 2M per
// node, so a search touches no per-node allocation. SavedGraph is the form a
// side file holds.
//
// Every neighbour list starts with the node's own links to earlier nodes and
// goes on with back-links from later nodes in insertion order; a list never
// exceeds 2M entries (back-links to a full list are dropped).
//
// Orders: candidate lists ascend by score, result lists descend, all sorts
// are stable, and a NaN score compares neither greater nor smaller (it never
// displaces a kept entry). No lock: the database lock covers every call.
#pragma once

#include "index/vector_kernels.h"
#include "platform/large_alloc.h"
#include "types/row_id.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zok {

// Searches of graphs up to this size scan every node.
inline constexpr std::size_t kExactSearchNodes = 512;
// Insertions up to this node position link by scoring every earlier node.
inline constexpr std::size_t kBruteForceLinkNodes = 64;

struct GraphNode {
  std::vector<float> vector;
  RowId row;
  friend bool operator==(const GraphNode&, const GraphNode&) = default;
};

struct ScoredNode {
  uint32_t node = 0;
  float score = 0;
};

struct ScoredRow {
  RowId row;
  float score = 0;
};

// One item of an exact scan: a row and a view of its vector.
struct VectorItem {
  RowId row;
  std::span<const float> vector;
};

class NswGraph {
 public:
  NswGraph(std::size_t dim, std::size_t ef, std::size_t m, Metric metric);

  std::size_t size() const { return rows_.size(); }
  std::size_t dim() const { return dim_; }
  std::size_t ef() const { return ef_; }
  std::size_t m() const { return m_; }
  Metric metric() const { return metric_; }

  std::span<const float> vector(std::size_t node) const {
    return {vectors_.data() + node * dim_, dim_};
  }
  const float* vector_data(std::size_t node) const { return vectors_.data() + node * dim_; }
  float norm_sq(std::size_t node) const { return norms_sq_[node]; }
  RowId row(std::size_t node) const { return rows_[node]; }
  std::span<const uint32_t> neighbours(std::size_t node) const {
    return {links_.data() + node * slots_, link_counts_[node]};
  }

  // Appends a node without links; the vector must have dim() elements.
  uint32_t append_node(std::span<const float> vector, RowId row);
  // Appends `target` to the list of `node` unless that list is full.
  void add_link(uint32_t node, uint32_t target);

 private:
  std::size_t dim_;
  std::size_t ef_;
  std::size_t m_;
  Metric metric_;
  std::size_t slots_;                 // 2M link slots per node
  // The walks read these two at random: huge pages spare a page-table walk
  // per node touched.
  std::vector<float, LargeAllocator<float>> vectors_;     // node i at [i * dim, (i + 1) * dim)
  std::vector<uint32_t, LargeAllocator<uint32_t>> links_;  // node i's list at [i * slots, i * slots + count)
  std::vector<float> norms_sq_;  // cosine_norm_sq of each node's vector
  std::vector<RowId> rows_;
  std::vector<uint32_t> link_counts_;
};

struct SavedGraph {
  std::vector<GraphNode> nodes;
  std::vector<std::vector<uint32_t>> neighbours;
  std::size_t dim = 1;
  std::size_t m = 16;
  // The graph equals its side file's content; cleared by every insertion.
  bool file_synced = false;
  Metric metric = Metric::Cosine;
};

void graph_insert(NswGraph& graph, std::vector<float> vector, RowId row);

// Links new node p to each chosen node in order and each back to p; a list
// that would pass 2M entries is cut back to its first 2M.
void link_neighbours(NswGraph& graph, uint32_t p, std::span<const uint32_t> chosen);
void link_neighbours(SavedGraph& graph, uint32_t p, std::span<const uint32_t> chosen);

// Best-first walk from node 0 over nodes below `limit`, candidate width
// `ef`, without early stop; the best `keep` nodes, best first.
std::vector<ScoredNode> insertion_search(const NswGraph& graph, std::span<const float> query, std::size_t limit,
                                         std::size_t ef, std::size_t keep);

// Insertion that reuses known links: the first M of `given` below the new
// position. Clears file_synced.
void saved_graph_insert_linked(SavedGraph& graph, std::vector<float> vector, RowId row,
                               std::span<const uint32_t> given);

// Approximate k nearest rows, best first: exact up to 512 nodes, otherwise
// at most min(k, ef) rows of a best-first walk.
std::vector<ScoredRow> graph_search(const NswGraph& graph, std::span<const float> query, std::size_t k);

// The k best items whose vector has the query's length, best first; of equal
// scores competing for the last place the one met first stays.
std::vector<ScoredRow> exact_top_k(Metric metric, std::span<const float> query, std::span<const VectorItem> items,
                                   std::size_t k);

}  // namespace zok
