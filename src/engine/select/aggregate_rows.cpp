/*
 * Shapes rows already read into a select's result. shape_select_rows picks grouping, window items
 * or plain aggregates, in that order, and the last case folds the rows through one AggState into a
 * single row.
 */
#include "engine/select/aggregate_rows.h"

#include "engine/select/aggregate_state.h"
#include "engine/select/group_by.h"
#include "engine/select/ordering.h"
#include "engine/select/projection.h"
#include "engine/select/window_rows.h"

#include <algorithm>

namespace zok {

StatementResult aggregate_select_rows(const std::vector<Row>& rows, const SelectStatement& select) {
  AggState state = new_agg_state();
  const std::vector<std::string> fields = aggregate_item_fields(select.projection);
  // With no rows the loop does nothing, and the fresh state still yields one row.
  for (const Row& row : rows) accumulate_fields(state, row, fields);
  std::vector<ResultRow> out;
  out.push_back(aggregate_result_row(state, select.projection));
  if (select.distinct) out = distinct_rows(std::move(out), select.projection);
  // Columns are worked out before out is moved into the result.
  std::vector<std::string> columns = result_columns(select.projection, out);
  return StatementResult::rows(std::move(columns), std::move(out));
}

std::optional<StatementResult> shape_select_rows(const Executor& ex, std::vector<Row>& rows,
                                                 const SelectStatement& select, uint64_t reader) {
  const auto& items = select.projection;
  const bool window = std::any_of(items.begin(), items.end(),
                                  [](const ProjectionItem& i) { return i.item_kind() == ProjectionKind::WindowAgg; });
  if (!select.group_by.empty()) return group_select_rows(ex, rows, select);
  // The caller's rows are moved from here, so they must not be read afterwards.
  if (window) return project_window_rows(ex, std::move(rows), items, select.distinct, select.limit, reader);
  const bool aggregate =
      std::any_of(items.begin(), items.end(), [](const ProjectionItem& i) { return is_aggregate_kind(i.item_kind()); });
  if (!aggregate) return std::nullopt;
  for (const ProjectionItem& item : items) {
    // Relies on the enum's order: kinds up to Shape count as ordinary fields, so where a new kind
    // is declared decides whether it may stand beside an aggregate.
    if (item.item_kind() <= ProjectionKind::Shape) {
      return StatementResult::error("агрегации без GROUP BY пока не поддерживают mix с обычными полями");
    }
  }
  return aggregate_select_rows(rows, select);
}

}  // namespace zok
