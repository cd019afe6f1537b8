// The fast paths of a select, tried in order before any row is fetched:
// the aggregate executor, the streamed GROUP BY over an index and the
// key-order LIMIT scan. None: the general path answers. Skipped for
// DISTINCT and for the rows of a common table expression; with the
// executor's fast_paths_enabled off, the aggregate executor still answers
// (its cache and its general path) and the other two decline.
#pragma once

#include "engine/result/result.h"
#include "engine/state/executor.h"
#include "zeq/ast.h"

#include <cstdint>
#include <optional>

namespace zok {

std::optional<StatementResult> try_select_fast_paths(const Executor& ex, const SelectStatement& select,
                                                     const TableSchema& schema, uint64_t reader);

}  // namespace zok
