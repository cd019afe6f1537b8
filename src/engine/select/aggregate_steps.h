// The steps of execute_aggregate, each answering or declining (none).
#pragma once

#include "engine/access/access_path.h"
#include "engine/select/aggregate_state.h"
#include "engine/select/entry_scan.h"
#include "engine/state/executor.h"
#include "zeq/ast.h"

#include <optional>
#include <string_view>
#include <vector>

namespace zok {

struct AggregateRun {
  const Executor& ex;
  std::string_view schema_name;
  const TableSchema& schema;
  const std::vector<ProjectionItem>& items;
  const std::optional<FilterExpr>& filter;
  uint64_t reader;
  std::vector<FilterClause> conjuncts;  // of a pure conjunction, else empty
  bool pure = false;                    // the filter is clauses joined by And
};

// A lower bound of a Float64 range: -0.0 for either zero, whose key sorts
// below 0.0's though the two compare equal.
Value float_zero_floor(const Value& v);
Value float_zero_ceiling(const Value& v);

const IndexTree* schema_tree(const Executor& ex, std::string_view schema, std::string_view index);

// Feeds the visible entries of [lo, hi] of one B-tree index into a state.
// `judge`: each entry's row must pass the filter; otherwise the range is the
// whole filter. None: the path declines.
std::optional<AggState> scan_index_entries(const AggregateRun& run, const IndexTree& index, BytesView lo, BytesView hi,
                                           bool judge);
// Whether one conjunct on a one-field index's field is exactly the scan
// over `key` with operator `op` (Eq or GtEq).
bool range_is_whole_filter(const AggregateRun& run, const IndexDef& def, CmpOp op, BytesView key);

std::optional<ResultRow> key_index_count(const AggregateRun& run);
std::optional<ResultRow> equality_count(const AggregateRun& run, const AccessPath& path);
std::optional<ResultRow> ts_range(const AggregateRun& run);
std::optional<ResultRow> category_ts_range(const AggregateRun& run);
std::optional<ResultRow> first_last_keys(const AggregateRun& run);
std::optional<ResultRow> covering_scan(const AggregateRun& run, const AccessPath& path);
ResultRow general_aggregate(const AggregateRun& run, const AccessPath& path);

}  // namespace zok
