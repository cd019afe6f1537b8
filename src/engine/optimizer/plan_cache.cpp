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

AccessPath plan_fresh(const Executor& ex, const TableSchema& schema, const FilterExpr* filter) {
  LogicalPlan plan;
  plan.scan.table = schema.name;
  if (filter) plan.scan.filter = *filter;
  const PlanningContext ctx = build_planning_context(ex, schema);
  return std::move(build_physical_plan(plan, ctx).access);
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
            stack.push_back(&*n.right);
            stack.push_back(&*n.left);
          } else if constexpr (std::is_same_v<T, FilterExpr::Not>) {
            stack.push_back(&*n.inner);
          } else if constexpr (std::is_same_v<T, FilterExpr::Exists>) {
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
  const std::string key = plan_cache_key(schema, filter, ex.session.params);
  if (auto path = stored_path(ex, key)) return std::move(*path);
  const TableSchema* found = find_schema(ex, schema);
  if (!found) return AccessPath{SeqScan{}};
  return plan_fresh(ex, *found, filter);
}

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
