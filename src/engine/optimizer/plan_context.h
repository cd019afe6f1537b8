// The statistics view of one table for one planning call. The planner never
// reads rows: it costs paths from the row and page estimates, the distinct
// counts and histogram bounds of fields, and the row counts of the catalog's
// tables. They come from ANALYZE's statistics when the table has them, else
// from a walk of the heap pages' headers and a sample of the index keys
// taken now.
//
// `schema`, `params` and `catalog` are borrowed from the Executor and live as
// long as the caller holds the database lock; the maps are the context's own.
// `pages` and `rows` are never below 1, so every formula may divide by them
// or take their logarithm.
#pragma once

#include "engine/catalog/model.h"
#include "engine/state/executor.h"
#include "types/bytes.h"
#include "types/value.h"
#include "zeq/ast.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zok {

// Heap pages a planning call reads at most when the table has no statistics.
inline constexpr uint64_t kPlanHeapWalkPages = 1'000'001;
// Tables of at most this many estimated rows get their index keys sampled.
inline constexpr double kPlanSampleMaxRows = 20'000.0;
inline constexpr std::size_t kPlanSampleKeys = 32;
// Rows per page assumed when statistics give only a row count.
inline constexpr double kPlanRowsPerPage = 50.0;

struct PlanningContext {
  const TableSchema* schema = nullptr;
  const NameMap<Value>* params = nullptr;
  NameMap<uint64_t> distinct;
  // Key bounds of a field in stored order (not re-sorted).
  NameMap<std::vector<Bytes>> histogram;
  NameMap<double> row_counts;
  double pages = 1.0;
  double rows = 1.0;
  // Present in a context built from an Executor (and its EXISTS sub-contexts).
  const SchemaMap* catalog = nullptr;
};

// Empty maps, no catalog; pages and rows raised to 1 (NaN becomes 1).
PlanningContext new_planning_context(const TableSchema& schema, const NameMap<Value>& params,
                                     double pages, double rows);

// The full context of `schema`; never fails (a page that cannot be read ends
// the heap walk with what it counted). Without ANALYZE's row count, the heap
// walk and key samples kept in the Executor's plan_stats serve while they
// are fresh (see engine/state/plan_stats_store.h); the heap walk is only
// continued from the tail page it ended on.
PlanningContext build_planning_context(const Executor& ex, const TableSchema& schema);
// The same, walking the whole chain and sampling every tree now; keeps
// nothing (tests compare the two).
PlanningContext build_planning_context_afresh(const Executor& ex, const TableSchema& schema);

// The writes that a kept estimate of `rows` rows absorbs before it is taken
// again: an eighth of the rows, and at least one.
double plan_refresh_after(double rows);

// One index lookup of the rows equal to a key on `field`; `cover`: the index
// alone answers the projection.
double index_probe_cost(const PlanningContext& ctx, const std::optional<std::string_view>& field,
                        bool cover);

// The fraction of rows whose `field` compares to the operand whose key is
// `key` by `op`.
double range_selectivity(const PlanningContext& ctx, std::string_view field, CmpOp op,
                         BytesView key);

}  // namespace zok
