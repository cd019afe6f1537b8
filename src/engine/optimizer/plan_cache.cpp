/*
 * Supplies the access path for a schema and filter, reusing an earlier plan when one is stored.
 * Two stores share the keys made by plan_cache_key: ex.plan_cache, filled by updates and deletes,
 * and the select plans inside ex.plan_stats, which sit behind a lock because selects hold only a
 * const Executor. A select tries the first store, then the second, then plans afresh; an update or
 * delete uses only the first. Stored paths are immutable and cloned on the way in and out, so a
 * caller may change the path it receives.
 */
#include "engine/optimizer/plan_cache.h"

#include "engine/optimizer/physical_plan.h"

#include <algorithm>
#include <memory>

namespace zok {

namespace {

std::optional<AccessPath> stored_path(const Executor& ex, const std::string& key) {
  auto it = ex.plan_cache.find(key);
  if (it == ex.plan_cache.end() || !it->second) return std::nullopt;
  return clone_access_plan(*it->second);
}

// The scan carries no projection, and the cache key records none either, so selects that differ
// only in their projection can share an entry. The optional rows output returns the estimate by
// which a stored select plan is later judged stale.
AccessPath plan_fresh(const Executor& ex, const TableSchema& schema, const FilterExpr* filter,
                      double* rows = nullptr) {
  LogicalPlan plan;
  plan.scan.table = schema.name;
  if (filter) plan.scan.filter = *filter;
  const PlanningContext ctx = build_planning_context(ex, schema);
  if (rows) *rows = ctx.rows;
  return std::move(build_physical_plan(plan, ctx).access);
}

uint64_t schema_writes(const PlanStatsStore& store, std::string_view schema) {
  auto it = store.writes.find(schema);
  return it == store.writes.end() ? 0 : it->second;
}

uint64_t schema_generation(const PlanStatsStore& store, std::string_view schema) {
  auto it = store.schemas.find(schema);
  return it == store.schemas.end() ? 0 : it->second.generation;
}

// A select's stored path while the estimates it was planned from stand.
std::optional<AccessPath> stored_select_path(const Executor& ex, const std::string& key) {
  // Holding a shared pointer lets the clone run after the lock is released, even if another thread
  // erases the entry meanwhile.
  std::shared_ptr<const AccessPath> path;
  {
    auto store = ex.plan_stats.lock();
    auto it = store->select_plans.find(key);
    if (it == store->select_plans.end()) return std::nullopt;
    const StoredSelectPlan& stored = it->second;
    // A plan stands while the schema's generation is unchanged and the writes since planning stay
    // below the limit for its row estimate. Stored at 100 writes with a limit of 50, it is used up
    // to 149 and dropped at 150.
    const bool current =
        schema_generation(*store, stored.schema) == stored.generation &&
        static_cast<double>(schema_writes(*store, stored.schema) - stored.writes) < plan_refresh_after(stored.rows);
    if (!current) {
      store->select_plans.erase(it);
      return std::nullopt;
    }
    path = stored.path;
  }
  return clone_access_plan(*path);
}

void store_select_path(const Executor& ex, std::string key, std::string_view schema, const AccessPath& path,
                       double rows) {
  // Cloning before taking the lock keeps the locked section down to the map work.
  auto shared = std::make_shared<const AccessPath>(clone_access_plan(path));
  auto store = ex.plan_stats.lock();
  StoredSelectPlan stored{std::move(shared), std::string(schema), schema_generation(*store, schema), rows,
                          schema_writes(*store, schema)};
  // Replacing an existing key comes first, so refreshing an entry in a full store evicts nothing.
  if (auto it = store->select_plans.find(key); it != store->select_plans.end()) {
    it->second = std::move(stored);
    return;
  }
  // The entry evicted is whichever the map lists first, not the oldest or least used. The limit
  // must be above zero, since erasing begin() of an empty map is undefined.
  if (store->select_plans.size() >= kSelectPlanEntries) store->select_plans.erase(store->select_plans.begin());
  store->select_plans.emplace(std::move(key), std::move(stored));
}

// A path planned over a transaction's own definitions would outlive them.
bool may_store(const Executor& ex) {
  return !ex.session.current_tx || (ex.session.ddl_schemas.empty() && ex.session.dropped_schemas.empty());
}

void store_path(Executor& ex, std::string key, const AccessPath& path) {
  auto shared = std::make_shared<const AccessPath>(clone_access_plan(path));
  if (auto it = ex.plan_cache.find(key); it != ex.plan_cache.end()) {
    it->second = std::move(shared);
    return;
  }
  if (ex.plan_cache.size() >= kPlanCacheEntries) ex.plan_cache.erase(ex.plan_cache.begin());
  ex.plan_cache.emplace(std::move(key), std::move(shared));
}

}  // namespace

std::vector<std::string> filter_param_names(const FilterExpr& filter) {
  std::vector<std::string> names;
  std::vector<const FilterExpr*> stack{&filter};
  while (!stack.empty()) {
    const FilterExpr* node = stack.back();
    stack.pop_back();
    std::visit(
        [&](const auto& n) {
          using T = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<T, FilterExpr::Clause>) {
            if (n.clause.value.kind() == LiteralKind::Param) names.push_back(n.clause.value.str());
          } else if constexpr (std::is_same_v<T, FilterExpr::And> || std::is_same_v<T, FilterExpr::Or>) {
            // Right is pushed before left so that names come out in the filter's written order.
            // Repeated names are kept here; plan_cache_key removes them.
            stack.push_back(&*n.right);
            stack.push_back(&*n.left);
          } else if constexpr (std::is_same_v<T, FilterExpr::Not>) {
            stack.push_back(&*n.inner);
          } else if constexpr (std::is_same_v<T, FilterExpr::Exists>) {
            // Parameters inside a sub-query count too, so a change in their values leads to a
            // different cache key.
            if (n.filter) stack.push_back(&*n.filter);
          } else if constexpr (std::is_same_v<T, FilterExpr::Match>) {
            if (n.param) names.push_back(*n.param);
          } else if constexpr (std::is_same_v<T, FilterExpr::Knn>) {
            if (n.query.kind() == LiteralKind::Param) names.push_back(n.query.str());
          }
        },
        node->node);
  }
  return names;
}

// The key joins the schema, the filter's text and each parameter with its value, so other values
// get their own entry. No filter on users gives "users::None"; a filter using b, a and b again
// ends in "::a=...::b=...", each name once and sorted. A parameter without a value is written as
// <unset>.
std::string plan_cache_key(std::string_view schema, const FilterExpr* filter,
                           const NameMap<Value>& params) {
  std::vector<std::string> names;
  if (filter) names = filter_param_names(*filter);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());

  std::string key(schema);
  key += "::";
  if (filter) {
    key += "Some(";
    key += debug_text(*filter);
    key += ')';
  } else {
    key += "None";
  }
  for (const std::string& name : names) {
    key += "::";
    key += name;
    key += '=';
    auto it = params.find(name);
    if (it == params.end()) {
      key += "<unset>";
    } else {
      value_debug_text_into(it->second, key);
    }
  }
  return key;
}

AccessPath cached_access_path(const Executor& ex, std::string_view schema, const FilterExpr* filter) {
  std::string key = plan_cache_key(schema, filter, ex.session.params);
  if (auto path = stored_path(ex, key)) return std::move(*path);
  // One decision covers both reading and storing: a transaction with its own schema changes
  // neither takes a plan from the select store nor leaves one there.
  const bool keep = may_store(ex);
  if (keep) {
    if (auto path = stored_select_path(ex, key)) return std::move(*path);
  }
  const TableSchema* found = find_schema(ex, schema);
  // An unknown schema gets a sequential scan that is not stored, so the next call looks the schema
  // up again.
  if (!found) return AccessPath{SeqScan{}};
  double rows = 1.0;
  AccessPath path = plan_fresh(ex, *found, filter, &rows);
  if (keep) store_select_path(ex, std::move(key), schema, path, rows);
  return path;
}

// Stores into ex.plan_cache without taking a lock here, while cached_access_path reads the same
// map, so the caller must keep other threads off the executor during the call.
AccessPath plan_update_delete_access(Executor& ex, std::string_view schema, const FilterExpr* filter) {
  std::string key = plan_cache_key(schema, filter, ex.session.params);
  if (auto path = stored_path(ex, key)) return std::move(*path);
  const TableSchema* found = find_schema(static_cast<const Executor&>(ex), schema);
  if (!found) return AccessPath{SeqScan{}};
  AccessPath path = plan_fresh(ex, *found, filter);
  if (may_store(ex)) store_path(ex, std::move(key), path);
  return path;
}

}  // namespace zok
