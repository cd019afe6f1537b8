#include "engine/select/fetch_rows.h"

#include "engine/access/filter_clause.h"
#include "engine/access/scan.h"
#include "engine/optimizer/plan_cache.h"
#include "engine/select/key_only.h"
#include "engine/select/row_read.h"
#include "engine/select/select_trace.h"

#include <algorithm>

namespace zok {

namespace {

// The first visibility batch under a limit; each later one doubles.
constexpr std::size_t kFirstLimitedBatch = 64;

bool is_aggregate_or_window(ProjectionKind kind) {
  switch (kind) {
    case ProjectionKind::AggCount:
    case ProjectionKind::AggSum:
    case ProjectionKind::AggAvg:
    case ProjectionKind::AggMax:
    case ProjectionKind::AggMin:
    case ProjectionKind::WindowAgg:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool has_aggregate_or_window(const std::vector<ProjectionItem>& items) {
  return std::any_of(items.begin(), items.end(),
                     [](const ProjectionItem& item) { return is_aggregate_or_window(item.item_kind()); });
}

bool limit_ends_collection(const SelectStatement& select) {
  return select.limit && select.joins.empty() && select.order_by.empty() && select.group_by.empty() &&
         !select.having && !select.distinct && !has_aggregate_or_window(select.projection) &&
         !(select.filter && find_knn_clause(*select.filter));
}

FetchedRows fetch_select_rows(const Executor& ex, const SelectStatement& select, const TableSchema& schema,
                              uint64_t reader, ExistsMemo& memo) {
  FetchedRows out;
  const FilterExpr* filter = select.filter ? &*select.filter : nullptr;
  const AccessPath path = cached_access_path(ex, schema.name, filter);

  if (select.joins.empty() && select.group_by.empty() && !select.having &&
      !has_aggregate_or_window(select.projection)) {
    if (auto rows = try_key_only_select(ex, select, schema, path, reader, memo)) {
      out.key_only = std::move(*rows);
      return out;
    }
  }

  note_road(SelectRoad::RecordPath);
  const std::vector<RowId> candidates = exec_access_path(ex, schema, reader, path);
  const bool stops = limit_ends_collection(select);
  const std::size_t wanted = stops ? *select.limit : 0;
  if (stops && wanted == 0) return out;

  std::size_t batch = stops ? std::max<std::size_t>(kFirstLimitedBatch, wanted) : candidates.size();
  std::vector<RowId> ids;
  for (std::size_t at = 0; at < candidates.size(); at += ids.size(), batch *= 2) {
    const std::size_t n = std::min(batch, candidates.size() - at);
    ids.assign(candidates.begin() + static_cast<std::ptrdiff_t>(at),
               candidates.begin() + static_cast<std::ptrdiff_t>(at + n));
    const std::vector<bool> visible = ex.tx_manager->fetch_rows(reader, ids);
    for (std::size_t i = 0; i < ids.size() && i < visible.size(); ++i) {
      if (!visible[i]) continue;
      std::optional<Row> row = read_visible_row(ex, reader, ids[i]);
      if (!row || !eval_filter(ex, *row, select.filter, reader, &memo)) continue;
      out.rows.push_back(std::move(*row));
      if (stops && out.rows.size() >= wanted) return out;
    }
  }
  return out;
}

}  // namespace zok
