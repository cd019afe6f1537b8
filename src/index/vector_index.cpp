/*
 * Keeps a graph and a map from row to vector side by side. An add writes to both and marks the
 * index dirty; taking an add back changes the map alone, so the graph may still answer rows the
 * map has lost. A search therefore asks the graph, drops those rows and, in a small index, scores
 * the map itself when too few are left.
 */
#include "index/vector_index.h"

#include <algorithm>
#include <utility>

namespace zok {
namespace {

SavedGraph empty_saved_graph(std::size_t dim, Metric metric) {
  SavedGraph g;
  g.dim = dim;
  g.m = kIndexM;
  g.file_synced = false;
  g.metric = metric;
  return g;
}

}  // namespace

VectorIndex new_vector_index(std::string field, std::string index_name, uint64_t dim, Metric metric) {
  // A graph always has a dimension; dim 0 is replaced by the first vector's.
  const std::size_t graph_dim = std::max<uint64_t>(dim, 1);
  return VectorIndex{
      .field = std::move(field),
      .index_name = std::move(index_name),
      .live = NswGraph(graph_dim, kIndexEf, kIndexM, metric),
      .saved = empty_saved_graph(graph_dim, metric),
      .path = std::nullopt,
      .vectors = {},
      .dim = dim,
      .dirty = false,
      .metric = metric,
  };
}

void add_vector(VectorIndex& index, RowId row, std::vector<float> vector) {
  const std::size_t n = vector.size();
  if (index.dim != 0 && n != index.dim) return;
  if (index.dim == 0) {
    index.dim = n;
    // The graph built for the placeholder dimension 1 cannot take this vector, so both graphs are
    // made anew before the insert.
    index.live = NswGraph(n, kIndexEf, kIndexM, index.metric);
    index.saved = empty_saved_graph(n, index.metric);
  }
  // The insert reads the vector, so it must come before the move into the map.
  graph_insert(index.live, vector, row);
  index.vectors.insert_or_assign(row, std::move(vector));
  index.dirty = true;
}

void remove_vector(VectorIndex& index, RowId row, std::optional<std::vector<float>> replaced) {
  if (replaced) {
    index.vectors.insert_or_assign(row, std::move(*replaced));
  } else {
    index.vectors.erase(row);
  }
  index.dirty = true;
}

std::vector<ScoredRow> search_vector_index(const VectorIndex& index, std::span<const float> query, std::size_t k) {
  if (k == 0 || query.empty() || index.vectors.empty()) return {};
  if (index.dim != 0 && query.size() != index.dim) return {};
  std::vector<ScoredRow> found = graph_search(index.live, query, k);
  // A node whose add was taken back has no vector any more.
  std::erase_if(found, [&](const ScoredRow& s) { return !index.vectors.contains(s.row); });
  // With k 10, 500 vectors and 7 hits left, all 500 are scored exactly; with 5000 vectors the 7
  // hits stand as the answer.
  if (found.size() < k && index.vectors.size() <= kExactFallbackVectors) {
    std::vector<VectorItem> items;
    items.reserve(index.vectors.size());
    for (const auto& [row, vector] : index.vectors) items.push_back({row, vector});
    found = exact_top_k(index.metric, query, items, k);
  }
  return found;
}

}  // namespace zok
