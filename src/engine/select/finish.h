// The plain finishing of a select without GROUP BY, aggregates or windows:
// k-NN re-ranking when the filter holds a Knn clause, projection, then
// DISTINCT, ORDER BY, LIMIT and the column names, in that order.
//
// Room is never reserved for `limit` rows: a limit may be 4,294,967,295.
#pragma once

#include "engine/result/result.h"
#include "engine/state/executor.h"
#include "zeq/ast.h"

#include <cstdint>
#include <vector>

namespace zok {

StatementResult finish_select_rows(const Executor& ex, std::vector<Row> rows, const SelectStatement& select,
                                   uint64_t reader);
// DISTINCT, ORDER BY, LIMIT and columns over the key-only select's rows.
StatementResult finish_key_only_rows(std::vector<ResultRow> rows, const SelectStatement& select);

}  // namespace zok
