#include "engine/select/execute_select.h"

#include "engine/optimizer/join_order.h"
#include "engine/optimizer/plan_context.h"
#include "engine/select/eval_filter.h"
#include "engine/select/fetch_rows.h"
#include "engine/select/finish.h"
#include "engine/select/joins.h"
#include "engine/select/select_trace.h"
#include "engine/select/aggregate_rows.h"
#include "engine/select/select_fast_paths.h"

#include <fmt/format.h>

#include <algorithm>

namespace zok {

StatementResult execute_select(const Executor& ex, SelectStatement select) {
  select_trace() = SelectTrace{};
  std::optional<std::vector<Row>> cte;
  if (!ex.cte_rows.empty()) {
    if (auto it = ex.cte_rows.find(select.schema); it != ex.cte_rows.end()) cte = it->second;
  }
  const TableSchema* found = find_schema(ex, select.schema);
  if (!cte && !found) return StatementResult::error(fmt::format("схема '{}' не найдена", select.schema));
  const uint64_t reader = reader_id(ex);
  if (!cte) {
    if (auto fast = try_select_fast_paths(ex, select, *found, reader)) return std::move(*fast);
  }

  std::vector<JoinClause> joins = select.joins;
  if (joins.size() >= 2 && found && !cte) {
    const PlanningContext ctx = build_planning_context(ex, *found);
    joins = optimize_join_order(select.schema, joins, ctx);
  }

  ExistsMemo memo;
  std::vector<Row> rows;
  if (cte) {
    for (Row& row : *cte) {
      if (eval_filter(ex, row, select.filter, reader, &memo)) rows.push_back(std::move(row));
    }
  } else {
    const TableSchema schema = *found;
    FetchedRows fetched = fetch_select_rows(ex, select, schema, reader, memo);
    if (fetched.key_only) return finish_key_only_rows(std::move(*fetched.key_only), select);
    rows = std::move(fetched.rows);
  }

  if (!joins.empty()) {
    auto joined = join_select_rows(ex, joins, std::move(rows), reader);
    if (!joined) return StatementResult::error(std::move(joined.error()));
    rows = std::move(*joined);
  }

  if (auto shaped = shape_select_rows(ex, rows, select, reader)) return std::move(*shaped);
  return finish_select_rows(ex, std::move(rows), select, reader);
}

StatementResult select_cached(const Executor& ex, SelectStatement select) {
  return execute_select(ex, std::move(select));
}

}  // namespace zok
