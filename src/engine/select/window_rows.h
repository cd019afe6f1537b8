// Window items without GROUP BY: every input row gives one output row, and a
// window column holds the number of input rows in the row's partition (rows
// whose partition values have the same canonical text; a missing field is
// the Null partition). The count is the value whatever the inner aggregate.
// Counts are taken once per partition key over all input rows, before
// DISTINCT and LIMIT; ORDER BY does not apply here.
#pragma once

#include "engine/result/result.h"
#include "engine/state/executor.h"
#include "zeq/ast.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace zok {

StatementResult project_window_rows(const Executor& ex, std::vector<Row> rows, const std::vector<ProjectionItem>& items,
                                    bool distinct, std::optional<uint32_t> limit, uint64_t reader);

}  // namespace zok
