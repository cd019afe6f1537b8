// GROUP BY on one field answered in index order from index entries alone:
// the field f sits in an index behind an equality prefix, so the entries
// that pass the filter arrive grouped by f and a group ends where f's value
// changes. Counts of "*" and sums only.
//
// Sound where the general GROUP BY would answer otherwise, else it
// declines: entries count only when visible; the filter must be clauses
// joined by And over fields the index carries, and every entry's row
// (typed key values and payload) is judged by it; a summed key field takes
// its value from the typed key. Groups follow key order, which is value
// order only for fixed-width parts or the one part of a one-field index,
// so ORDER BY and LIMIT are served only there (a text part of a composite
// index still groups contiguously and serves without them). An empty text
// part (Null or the empty text) declines unless the payload tells which.
#pragma once

#include "engine/result/result.h"
#include "engine/state/executor.h"
#include "zeq/ast.h"

#include <cstdint>
#include <optional>

namespace zok {

std::optional<StatementResult> streamed_group_by(const Executor& ex, const SelectStatement& select,
                                                 const TableSchema& schema, uint64_t reader);

// One finished group's output row.
ResultRow build_group_row(const std::vector<ProjectionItem>& items, const std::string& field, const Value& group,
                          const std::unordered_map<std::string, double>& sums, uint64_t count);

}  // namespace zok
