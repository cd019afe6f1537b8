// ORDER BY on the key field with a LIMIT, answered by walking the key index
// from its first (or last) entry and reading records only until `limit`
// rows are held. Batches of 4 × limit entries, doubled (u64) while a batch
// yields no row, up to 500,000 entries; a batch that yields some rows but
// too few declines. No room is reserved for `limit` rows.
//
// It must give the general path's rows, which sort stably by the key
// field's value: so the key index is a B-tree over a relational schema,
// one field or a fixed-width first part (a composite text part orders by
// its length first); the answer must carry the key field under its own
// name (else the general path would not sort by it); descending runs of
// equal values come out in tree order, as the stable sort keeps them, and
// a run cut by the batch end makes the batch fall short; a visible empty
// text key (Null and the empty text share it, and sort apart) or a NaN
// declines.
#pragma once

#include "engine/result/result.h"
#include "engine/state/executor.h"
#include "zeq/ast.h"

#include <cstdint>
#include <optional>

namespace zok {

inline constexpr uint64_t kKeyOrderMaxBatch = 500'000;

std::optional<StatementResult> key_order_limit_scan(const Executor& ex, const SelectStatement& select,
                                                    const TableSchema& schema, uint64_t reader);

}  // namespace zok
