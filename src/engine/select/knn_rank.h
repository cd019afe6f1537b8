// Exact nearest-neighbour ranking of rows already fetched (no vector index
// answered the select), and reciprocal-rank fusion of two ranked lists.
//
// Scores rank higher first: cosine similarity, minus the L2 distance, the
// dot product, or a user function's score for any other metric name. A NaN
// score ranks below every number, as in the vector index. Fusion runs in
// f32: each list adds 1 / (rank + c + 1) to a row's total.
#pragma once

#include "engine/state/executor.h"
#include "types/row_id.h"
#include "types/value.h"
#include "zeq/ast.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace zok {

inline constexpr float kRrfConstant = 60.0f;

// None when the filter holds no Knn clause, its query is no vector, or no
// row can be scored; else at most k rows (the limit, else all; at least 1),
// best first, each with "_score".
std::optional<std::vector<Row>> knn_rank_rows(const Executor& ex, const FilterExpr& filter, std::vector<Row> rows,
                                              std::optional<uint32_t> limit);

using ScoredRowId = std::pair<RowId, float>;
std::vector<ScoredRowId> rrf_fuse(const std::vector<ScoredRowId>& first, const std::vector<ScoredRowId>& second,
                                  std::size_t limit, float c);

// Higher first; NaN below every number.
bool score_before(float a, float b);

}  // namespace zok
