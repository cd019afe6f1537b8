// Nearest-neighbour and hybrid selects answered from the vector index of
// the Knn field instead of scoring every row.
//
// k is the limit (0 counting as 1), else kDefaultKnnResults. Plain k-NN asks
// the index for k candidates; hybrid (a Match beside the Knn) for
// max(4k, 32), fused with a full-text ranking by reciprocal rank (c = 60).
//
// The index never forgets a vector: deleted rows, superseded versions and
// other sessions' uncommitted rows are among its hits, and a row changed in
// place keeps its old node beside the new one. So a hit counts only when
// the reader sees its version (one visibility batch per round), each RowId
// once, scored again against the vector its row holds now with the index's
// metric (a row without a vector of the query's length drops out). While
// fewer than wanted remain and the index holds more vectors, the round is
// repeated with twice as many candidates.
//
// The text list of a hybrid select comes from the plan of the Match alone
// only when that plan is a full-text scan (any other plan lists rows
// whatever their text): 4k ids the reader sees whose present body still
// matches, ranked 1 / (1 + i) by the scan's score of that body
// (vector_search_text.h). Else, or when it is empty, the candidates' own
// text (read back whole when long) is scored by BM25.
//
// Rows come in hit order with "_score" (the vector score, or the fused one),
// kept when every conjunct other than Knn and Match holds, so fewer than k
// may come back. None (decline) when the query is no vector, the field has
// no vector index, or no row results; nothing is left behind then.
#pragma once

#include "engine/result/result.h"
#include "engine/state/executor.h"
#include "zeq/ast.h"

#include <cstdint>
#include <optional>

namespace zok {

inline constexpr uint64_t kDefaultKnnResults = 10;
inline constexpr uint64_t kHybridMinCandidates = 32;
inline constexpr uint64_t kHybridCandidateFactor = 4;

std::optional<StatementResult> vector_search_select(const Executor& ex, const SelectStatement& select,
                                                    uint64_t reader);

}  // namespace zok
