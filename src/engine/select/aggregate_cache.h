// The answers of aggregate selects, kept per schema so a write drops one
// bucket. Key: "agg:{schema}:{items}:{filter}:{params}" with the debug
// texts of the items and the filter and the bound parameters in name order.
//
// Not used inside a session transaction: its answers hold its own
// uncommitted rows, and a lookup there would show other sessions' later
// commits or miss its own writes. Not used for a filter holding an Exists,
// whose answer depends on another schema a write there would not drop.
// At most kAggregateCacheEntries answers; a store into a full cache drops
// the least recently used one. A poisoned mutex is fatal (PoisonMutex).
#pragma once

#include "engine/result/result.h"
#include "engine/state/executor.h"
#include "zeq/ast.h"

#include <optional>
#include <string>
#include <vector>

namespace zok {

std::string aggregate_cache_key(const Executor& ex, std::string_view schema, const std::vector<ProjectionItem>& items,
                                const std::optional<FilterExpr>& filter);
// Whether this select may read and store the cache now.
bool aggregate_cache_usable(const Executor& ex, const std::optional<FilterExpr>& filter);
std::optional<ResultRow> lookup_aggregate_cache(const Executor& ex, std::string_view schema, const std::string& key);
void store_aggregate_cache(const Executor& ex, std::string_view schema, const std::string& key,
                           const ResultRow& answer);
std::size_t aggregate_cache_size(const Executor& ex);

}  // namespace zok
