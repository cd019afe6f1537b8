/*
 * Tries ways to answer an aggregate select in turn and takes the first that gives a row: the
 * cache, index paths that need no plan, paths that use the planned scan, and last the general
 * path. The steps read one shared AggregateRun, filled before any of them starts, and a step
 * declines by returning none.
 */
#include "engine/select/aggregate_execute.h"

#include "engine/access/filter_clause.h"
#include "engine/optimizer/plan_cache.h"
#include "engine/select/aggregate_cache.h"
#include "engine/select/aggregate_steps.h"
#include "engine/select/fast_path_trace.h"

#include <algorithm>

namespace zok {

std::optional<ResultRow> execute_aggregate(const Executor& ex, std::string_view schema_name, const TableSchema& schema,
                                           const std::vector<ProjectionItem>& items,
                                           const std::optional<FilterExpr>& filter, uint64_t reader) {
  if (items.empty()) return std::nullopt;
  if (!std::all_of(items.begin(), items.end(),
                   [](const ProjectionItem& i) { return is_aggregate_kind(inner_item(i).kind()); })) {
    return std::nullopt;
  }
  // Asked once, so lookup and store follow the same decision.
  const bool cached = aggregate_cache_usable(ex, filter);
  std::string key;
  if (cached) {
    key = aggregate_cache_key(ex, schema_name, items, filter);
    if (auto hit = lookup_aggregate_cache(ex, schema_name, key)) {
      note_fast_path(FastPath::AggregateCacheHit);
      return hit;
    }
  }
  // Without a filter, or with one that is not a pure conjunction, pure stays false and conjuncts
  // empty, which makes the paths that depend on them decline.
  AggregateRun run{ex, schema_name, schema, items, filter, reader, {}, false};
  if (filter && pure_conjunction(*filter)) {
    run.pure = true;
    run.conjuncts = and_conjuncts(*filter);
  }
  // Called on the spot, so that whichever path returns, its answer still reaches the single store
  // below.
  auto answer = [&]() -> ResultRow {
    if (ex.fast_paths_enabled) {
      if (auto r = key_index_count(run)) return std::move(*r);
      // The ts ranges and max/min need no plan, and no select that the
      // equality count (every conjunct Eq, every item count(*)) takes
      // meets their conditions: tried before planning, they give the same
      // answers without the planner's cost.
      if (auto r = ts_range(run)) return std::move(*r);
      // Cannot compete with ts_range, which wants one conjunct where this wants two.
      if (auto r = category_ts_range(run)) return std::move(*r);
      if (auto r = first_last_keys(run)) return std::move(*r);
    }
    const AccessPath path = cached_access_path(ex, schema_name, filter ? &*filter : nullptr);
    if (ex.fast_paths_enabled) {
      if (auto r = equality_count(run, path)) return std::move(*r);
      if (auto r = covering_scan(run, path)) return std::move(*r);
    }
    return general_aggregate(run, path);
  }();
  if (cached) store_aggregate_cache(ex, schema_name, key, answer);
  return answer;
}

}  // namespace zok
