// One select from source to answer: the rows of a common table expression
// of the running WITH, or of a stored schema (the catalog in effect), read
// with one reader id; then joins and the plain finishing. Never fails as a
// call: what the user must see is an Error result.
//
// Fast paths (select_fast_paths.h) come first; GROUP BY, aggregates without
// it and window items are shaped by aggregate_rows.h over the working rows.
#pragma once

#include "engine/result/result.h"
#include "engine/state/executor.h"
#include "zeq/ast.h"

namespace zok {

StatementResult execute_select(const Executor& ex, SelectStatement select);
// The road of every select of the dispatcher and the read-only runner; the
// result cache sits here.
StatementResult select_cached(const Executor& ex, SelectStatement select);

}  // namespace zok
