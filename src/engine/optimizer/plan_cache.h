// The plan cache: access paths by schema, filter and bound parameter values,
// shared by every session of a database. Lookups (selects, EXISTS, the
// aggregate executor) read it under the shared lock and never write it;
// UPDATE and DELETE, under the exclusive lock, are the only writers.
//
// What lookups plan they keep beside it, in the Executor's plan_stats
// behind its own mutex, under the same key: the key holds every bound value
// the filter names, so a value that would plan differently has a key of its
// own. Such a path is used only while the schema's kept estimates it was
// planned from stand (plan_stats_store.h), so a select plans again as the
// table grows, as it would have planned afresh.
//
// A stored path must be sound for every session, so nothing is stored while
// the running session's transaction has made a definition: its catalog holds
// schemas or indexes that other sessions lack and that an abort takes back.
// The cache holds at most kPlanCacheEntries paths; a store into a full cache
// first removes one entry. Lookups keep no recency or counts, since they run
// concurrently under the shared lock. Definitions, ANALYZE and VACUUM empty
// the cache as a whole.
#pragma once

#include "engine/access/access_path.h"
#include "engine/state/executor.h"
#include "zeq/ast.h"

#include <string>
#include <string_view>
#include <vector>

namespace zok {

// The parameter names a filter's operands refer to, in the order met,
// repeats kept: comparisons, EXISTS sub-filters, Knn queries and Match
// queries (whose bound text decides the full-text terms).
std::vector<std::string> filter_param_names(const FilterExpr& filter);

// "{schema}::{filter debug text}", then "::{name}={bound value debug text}"
// (or "<unset>") for each parameter name, sorted and once.
std::string plan_cache_key(std::string_view schema, const FilterExpr* filter,
                           const NameMap<Value>& params);

// The stored path, else a fresh plan (SeqScan for a schema missing from the
// catalog in effect), which is kept for lookups only (see above).
AccessPath cached_access_path(const Executor& ex, std::string_view schema, const FilterExpr* filter);

// As cached_access_path, and a fresh plan is stored (see above for when).
AccessPath plan_update_delete_access(Executor& ex, std::string_view schema, const FilterExpr* filter);

}  // namespace zok
