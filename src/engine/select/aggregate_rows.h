// Aggregates without GROUP BY over rows already in hand (the selects the
// aggregate executor is not handed or declines): exactly one row whatever
// HAVING, ORDER BY or LIMIT say; DISTINCT keeps it.
//
// shape_select_rows is the shaping step of a select over its working rows:
// window items (without GROUP BY), grouping, and aggregates without GROUP
// BY with the mix check; none when the plain finishing answers.
#pragma once

#include "engine/result/result.h"
#include "engine/state/executor.h"
#include "zeq/ast.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace zok {

StatementResult aggregate_select_rows(const std::vector<Row>& rows, const SelectStatement& select);

std::optional<StatementResult> shape_select_rows(const Executor& ex, std::vector<Row>& rows,
                                                 const SelectStatement& select, uint64_t reader);

}  // namespace zok
