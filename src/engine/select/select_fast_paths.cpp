/*
 * Offers a select to each fast path whose conditions it meets and returns the first answer, or
 * none when no path takes it. The thread's trace is reset on entry, before any test, so a select
 * that is turned down does not leave the notes of an earlier one standing.
 */
#include "engine/select/select_fast_paths.h"

#include "engine/select/aggregate_execute.h"
#include "engine/select/fast_path_trace.h"
#include "engine/select/group_by_index.h"
#include "engine/select/key_order_scan.h"
#include "engine/select/projection.h"

#include <algorithm>

namespace zok {

std::optional<StatementResult> try_select_fast_paths(const Executor& ex, const SelectStatement& select,
                                                     const TableSchema& schema, uint64_t reader) {
  fast_path_trace() = FastPathTrace{};
  if (select.distinct || !select.joins.empty() || select.having) return std::nullopt;
  if (select.group_by.empty() && select.order_by.empty() && !select.limit) {
    if (auto row = execute_aggregate(ex, select.schema, schema, select.projection, select.filter, reader)) {
      std::vector<ResultRow> rows;
      rows.push_back(std::move(*row));
      // The column list is built from the rows, so it has to come before they are moved into the
      // answer.
      std::vector<std::string> columns = result_columns(select.projection, rows);
      return StatementResult::rows(std::move(columns), std::move(rows));
    }
  }
  if (!ex.fast_paths_enabled) return std::nullopt;
  if (select.group_by.size() == 1) {
    if (auto r = streamed_group_by(ex, select, schema, reader)) return r;
  }
  const auto& items = select.projection;
  // The kind test relies on the enum listing the plain kinds up to Shape. Only the presence of a
  // limit is tested.
  if (select.group_by.empty() && select.order_by.size() == 1 && select.limit &&
      std::all_of(items.begin(), items.end(), [](const ProjectionItem& i) { return i.item_kind() <= ProjectionKind::Shape; })) {
    if (auto r = key_order_limit_scan(ex, select, schema, reader)) return r;
  }
  return std::nullopt;
}

}  // namespace zok
