// The aggregate executor: a select of aggregates only (no DISTINCT, joins,
// GROUP BY, HAVING, ORDER BY, LIMIT or CTE rows), answered from the cache,
// from index entries where one of the fast paths applies, else from the
// rows of the planned access path. None means not handled (an item that is
// not an aggregate); once the items pass, an answer is always given.
//
// Every fast path gives the general path's answer or declines without a
// trace: entries count only when the reader sees their version, keys are
// decoded by their declared kinds, filters are judged by eval_filter on the
// entry's row unless the key range is exactly the filter, and a path that
// would need a field the index does not carry declines (entry_scan.h).
#pragma once

#include "engine/result/result.h"
#include "engine/state/executor.h"
#include "zeq/ast.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zok {

std::optional<ResultRow> execute_aggregate(const Executor& ex, std::string_view schema_name, const TableSchema& schema,
                                           const std::vector<ProjectionItem>& items,
                                           const std::optional<FilterExpr>& filter, uint64_t reader);

}  // namespace zok
