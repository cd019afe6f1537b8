// The rows of a select over a stored schema: the access path from the plan
// cache, its candidates, and each candidate's row, kept when it passes the
// filter. A row comes from the values of its covering index when they stand
// for the record (index_only.h), else from the record.
//
// Candidates are checked for visibility in batches (one fetch_rows call per
// batch) before their records are read. A LIMIT ends the collection once that
// many rows have passed visibility and the filter, and only when nothing
// after this stage can change which rows are kept: no joins, ORDER BY, GROUP
// BY, HAVING, DISTINCT, aggregate or window item, and no Knn clause (whose
// ranking must see every candidate). Cutting candidates before they are
// tested would return too few rows when early candidates fail.
//
// A record that cannot be read, or whose out-of-line values cannot be read,
// gives no row; rows come with their long values read back.
#pragma once

#include "engine/result/result.h"
#include "engine/select/eval_filter.h"
#include "engine/state/executor.h"
#include "zeq/ast.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace zok {

struct FetchedRows {
  std::vector<Row> rows;
  // Set when the key-only select answered: finished rows, no joins.
  std::optional<std::vector<ResultRow>> key_only;
};

bool has_aggregate_or_window(const std::vector<ProjectionItem>& items);
// Whether the collection may stop after `limit` rows (see above).
bool limit_ends_collection(const SelectStatement& select);

FetchedRows fetch_select_rows(const Executor& ex, const SelectStatement& select, const TableSchema& schema,
                              uint64_t reader, ExistsMemo& memo);

}  // namespace zok
