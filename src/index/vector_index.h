// An in-memory vector index over one field of one schema: a live graph of
// every added vector, the vectors themselves by row, and the saved form of
// its side file. Not transactional: nothing is ever removed, deletions are
// filtered out by the reader of the rows.
#pragma once

#include "index/nsw_graph.h"
#include "index/vector_kernels.h"
#include "types/row_id.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace zok {

// Beam width and links per insertion of every graph an index creates.
inline constexpr std::size_t kIndexEf = 64;
inline constexpr std::size_t kIndexM = 16;
// Up to this many vectors a search that the graph answers short is redone
// exactly.
inline constexpr std::size_t kExactFallbackVectors = 2048;

struct VectorIndex {
  std::string field;       // the indexed field; readers find the index by it
  std::string index_name;  // the definition's name, which names the side file
  NswGraph live;
  SavedGraph saved;
  std::optional<std::string> path;  // set by the first successful save or load
  std::unordered_map<RowId, std::vector<float>, RowIdHash> vectors;
  uint64_t dim = 0;    // 0 until the first vector fixes it
  bool dirty = false;  // vectors added since the last successful save
  // The side file is known to be absent: removed since the last load or
  // save, so a change needs no removal first.
  bool side_file_retired = false;
  Metric metric = Metric::Cosine;
};

VectorIndex new_vector_index(std::string field, std::string index_name, uint64_t dim, Metric metric);

// Adds one row's vector; a vector of another length than a fixed dim is
// dropped silently.
void add_vector(VectorIndex& index, RowId row, std::vector<float> vector);

// Takes back an add: the row's vector goes, or the one it replaced returns.
// The graph keeps its node; readers score every hit against the vector its
// row holds, so a node without a vector here is never answered.
void remove_vector(VectorIndex& index, RowId row, std::optional<std::vector<float>> replaced);
// At most k rows, best first; empty for k 0, an empty query or index, or a
// query of another length.
std::vector<ScoredRow> search_vector_index(const VectorIndex& index, std::span<const float> query, std::size_t k);

}  // namespace zok
