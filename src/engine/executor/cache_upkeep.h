// What a row write leaves stale: the schema's cached select and aggregate
// results, and the planner's key samples of it.
#pragma once

#include "engine/state/executor.h"

#include <string_view>

namespace zok {

// Drops the schema's select and aggregate cache entries. Outside a session
// transaction, a schema with statistics has its key samples emptied at once
// (row count and distinct counts stay); inside one, or without statistics,
// the schema is recorded in touched_schemas for COMMIT or ABORT to consume.
// `rows`, the rows written, counts toward the planner's next look at it.
void invalidate_after_write(Executor& ex, std::string_view schema, uint64_t rows = 1);

}  // namespace zok
