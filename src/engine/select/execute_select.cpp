#include "engine/select/execute_select.h"

#include "engine/optimizer/join_order.h"
#include "engine/optimizer/plan_context.h"
#include "engine/select/eval_filter.h"
#include "engine/select/fetch_rows.h"
#include "engine/select/finish.h"
#include "engine/select/joins.h"
#include "engine/select/select_paths.h"
#include "engine/select/select_trace.h"
#include "engine/select/vector_search.h"
#include "engine/select/aggregate_rows.h"
#include "engine/select/select_fast_paths.h"

#include <fmt/format.h>

namespace zok {

namespace {

// The fast paths in their order; the first that answers ends the select. A
// path that declines has changed nothing, so the next one (and at last the
// general path) starts from the same state.
std::optional<StatementResult> try_fast_paths(const Executor& ex, const SelectStatement& select,
                                              const std::optional<TableSchema>& schema,
                                              SelectSource source, uint64_t reader) {
  if (select.distinct) return std::nullopt;
  // The aggregate hand-off, the streamed GROUP BY and the key-order LIMIT
  // scan first, in that order; never over the rows of a common table
  // expression.
  if (!source.cte && schema) {
    if (auto answer = try_select_fast_paths(ex, select, *schema, reader)) return answer;
  }
  if (vector_search_applies(select, source)) {
    if (auto answer = vector_search_select(ex, select, reader)) return answer;
  }
  return std::nullopt;
}

// Two or more joins over a stored schema may be reordered by cost; one join
// and the rows of a common table expression keep the written order.
std::vector<JoinClause> effective_joins(const Executor& ex, const SelectStatement& select,
                                        const std::optional<TableSchema>& schema, SelectSource source) {
  if (select.joins.size() < 2 || !source.own_schema()) return select.joins;
  const PlanningContext ctx = build_planning_context(ex, *schema);
  return optimize_join_order(select.schema, select.joins, ctx);
}

}  // namespace

StatementResult execute_select(const Executor& ex, SelectStatement select) {
  select_trace() = SelectTrace{};
  std::optional<std::vector<Row>> cte;
  if (!ex.cte_rows.empty()) {
    if (auto it = ex.cte_rows.find(select.schema); it != ex.cte_rows.end()) cte = it->second;
  }
  std::optional<TableSchema> schema;
  if (const TableSchema* found = find_schema(ex, select.schema)) schema = clone_table_schema(*found);
  if (!cte && !schema) return StatementResult::error(fmt::format("схема '{}' не найдена", select.schema));
  const SelectSource source{.cte = cte.has_value(), .schema = schema.has_value()};
  const uint64_t reader = reader_id(ex);

  if (auto answer = try_fast_paths(ex, select, schema, source, reader)) return std::move(*answer);

  const std::vector<JoinClause> joins = effective_joins(ex, select, schema, source);
  for (const JoinClause& join : joins) select_trace().join_order.push_back(join.table);

  ExistsMemo memo;
  std::vector<Row> rows;
  if (cte) {
    note_road(SelectRoad::CteRows);
    for (Row& row : *cte) {
      if (eval_filter(ex, row, select.filter, reader, &memo)) rows.push_back(std::move(row));
    }
  } else {
    FetchedRows fetched = fetch_select_rows(ex, select, *schema, reader, memo);
    if (fetched.key_only) return finish_key_only_rows(std::move(*fetched.key_only), select);
    rows = std::move(fetched.rows);
  }

  if (!joins.empty()) {
    auto joined = join_select_rows(ex, joins, std::move(rows), reader);
    if (!joined) return StatementResult::error(std::move(joined.error()));
    rows = std::move(*joined);
  }

  select_trace().shape = select_shape(select);
  if (auto shaped = shape_select_rows(ex, rows, select, reader)) return std::move(*shaped);
  return finish_select_rows(ex, std::move(rows), select, reader);
}

}  // namespace zok
