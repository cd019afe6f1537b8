// The general GROUP BY over rows in memory: the projection checks, groups
// keyed by the canonical text of each grouped value (so Int64 1 and Float64
// 1.0 are two groups, a missing field and Null one, equal documents one),
// one running state per group keyed by aggregate label (an item and its
// aliased twin update one entry), then HAVING, ORDER BY, DISTINCT and LIMIT
// in that order.
#pragma once

#include "engine/result/result.h"
#include "engine/state/executor.h"
#include "zeq/ast.h"

#include <optional>
#include <string>
#include <vector>

namespace zok {

struct GroupState {
  Row values;
  std::unordered_map<std::string, uint64_t> counts;
  std::unordered_map<std::string, double> sums;
  std::unordered_map<std::string, double> avg_sums;
  std::unordered_map<std::string, uint64_t> avg_counts;
  std::unordered_map<std::string, Value> maxes;
  std::unordered_map<std::string, Value> mins;
};

// The Error of a projection that cannot be grouped, else none.
std::optional<StatementResult> group_by_check(const SelectStatement& select);
std::string group_key(const Row& row, const std::vector<std::string>& group_by);
StatementResult group_select_rows(const Executor& ex, const std::vector<Row>& rows, const SelectStatement& select);

}  // namespace zok
