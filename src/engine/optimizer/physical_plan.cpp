/*
 * Turns a logical select into a physical plan with estimated cost and rows. build_physical_plan
 * lets choose_access_path pick how the table is read, adds exists_cost for the filter, then passes
 * the running cost and row count through cost_join_step once per join. Each step reads the figures
 * the previous one left, so the joins must be costed in execution order. EXISTS sub-queries are
 * priced by choosing an access path for their own table and scaling its cost by the outer row
 * count.
 */
#include "engine/optimizer/physical_plan.h"

#include "engine/optimizer/access_path_choice.h"

#include <algorithm>
#include <cmath>

namespace zok {

namespace {

// Row count assumed for an EXISTS table missing from the row counts.
constexpr double kUnknownExistsRows = 1000.0;
// The cap applies before scaling by the outer rows, so one EXISTS adds at most 50 * 0.01 = 0.5 per
// outer row, or 500 for 1000 rows.
constexpr double kExistsCostCap = 50.0;
// An OR costs this share of its dearer side: 10 and 4 give 7, where an AND gives 14.
constexpr double kOrExistsFactor = 0.7;

const TableSchema* catalog_schema(const PlanningContext& ctx, std::string_view table) {
  if (!ctx.catalog) return nullptr;
  auto it = ctx.catalog->find(table);
  return it == ctx.catalog->end() ? nullptr : &it->second;
}

double recorded_rows(const PlanningContext& ctx, std::string_view table, double otherwise) {
  auto it = ctx.row_counts.find(table);
  return std::max(it == ctx.row_counts.end() ? otherwise : it->second, 1.0);
}

// The sub-query's table gets a context of its own, with the outer parameters, row counts and
// catalog; ctx.params must be set whenever the catalog knows the table. A table the catalog lacks
// is priced by the square root of its rows: 1000 assumed rows and 200 outer rows give 0.5 * 31.6 *
// 200 * 0.01, about 31.6.
double one_exists_cost(const PlanningContext& ctx, const FilterExpr::Exists& exists) {
  const double r = recorded_rows(ctx, exists.schema, kUnknownExistsRows);
  if (const TableSchema* sub_schema = catalog_schema(ctx, exists.schema)) {
    PlanningContext sub = new_planning_context(*sub_schema, *ctx.params, std::max(r / kPlanRowsPerPage, 1.0), r);
    sub.row_counts = ctx.row_counts;
    sub.catalog = ctx.catalog;
    const double lookup = choose_access_path(sub, exists.filter.get(), nullptr).cost;
    return std::min(0.15 * lookup, kExistsCostCap) * ctx.rows * 0.01;
  }
  return std::min(0.5 * std::sqrt(r), kExistsCostCap) * ctx.rows * 0.01;
}

}  // namespace

std::string_view join_strategy_text(JoinStrategy strategy) {
  return strategy == JoinStrategy::HashJoin ? "HashJoin" : "IndexNestedLoop";
}

std::string default_join_key(const TableSchema& schema) {
  if (!schema.indexes.empty() && !schema.indexes.front().fields.empty()) {
    return schema.indexes.front().fields.front();
  }
  return schema.key_field.value_or(std::string());
}

std::string default_join_key(const PlanningContext& ctx, std::string_view table) {
  const TableSchema* schema = catalog_schema(ctx, table);
  return schema ? default_join_key(*schema) : std::string();
}

// This test is wider than join_key_indexed. With a single composite index on (a, b), field a
// counts as indexed here because it is the default join key, yet it cannot be probed by value
// there. The strategy of a JoinStep is therefore a costing assumption.
bool is_join_key_indexed(const TableSchema& schema, std::string_view field) {
  for (const IndexDef& def : schema.indexes) {
    if (is_btree_index(def) && def.fields.size() == 1 && def.fields.front() == field) return true;
  }
  if (field == default_join_key(schema)) return true;
  return schema.key_field && *schema.key_field == field;
}

double exists_cost(const PlanningContext& ctx, const FilterExpr& filter) {
  // Post-order over an explicit stack: filter trees nest as deep as the
  // script is long.
  struct Frame {
    const FilterExpr* node;
    bool expanded;
  };
  std::vector<Frame> stack{{&filter, false}};
  std::vector<double> values;
  while (!stack.empty()) {
    Frame frame = stack.back();
    stack.pop_back();
    const FilterExpr::Node& node = frame.node->node;
    if (!frame.expanded) {
      if (const auto* both = std::get_if<FilterExpr::And>(&node)) {
        // The parent goes back marked as expanded, beneath its operands, so it is popped only
        // after both have left a value. Left is pushed last and evaluated first, which puts the
        // right operand's value on top when the parent combines them.
        stack.push_back({frame.node, true});
        stack.push_back({&*both->right, false});
        stack.push_back({&*both->left, false});
      } else if (const auto* either = std::get_if<FilterExpr::Or>(&node)) {
        stack.push_back({frame.node, true});
        stack.push_back({&*either->right, false});
        stack.push_back({&*either->left, false});
      } else if (const auto* negated = std::get_if<FilterExpr::Not>(&node)) {
        stack.push_back({&*negated->inner, false});  // the operand's cost passes through
      } else if (const auto* exists = std::get_if<FilterExpr::Exists>(&node)) {
        values.push_back(one_exists_cost(ctx, *exists));
      } else {
        // Every leaf must push a value, even zero, because an AND or OR pops exactly two and the
        // final result is the single value left.
        values.push_back(0.0);
      }
      continue;
    }
    const double right = values.back();
    values.pop_back();
    const double left = values.back();
    values.pop_back();
    if (std::holds_alternative<FilterExpr::And>(node)) {
      values.push_back(left + right);
    } else {
      // std::max returns its first argument when a comparison with NaN fails, so a NaN on the left
      // is replaced explicitly; one on the right is already dropped.
      values.push_back(kOrExistsFactor * (std::isnan(left) ? right : std::max(left, right)));
    }
  }
  return values.back();
}

JoinStep cost_join_step(const PlanningContext& ctx, std::string_view table, std::string_view right_field,
                        bool distinct_needs_catalog, double& cost, double& rows) {
  std::string field = right_field.empty() ? default_join_key(ctx, table) : std::string(right_field);
  const TableSchema* right = catalog_schema(ctx, table);
  // A hash join is assumed only for a table in the catalog with a known, unindexed join field. An
  // unknown table or an empty field falls back to the nested loop.
  const bool hash = !field.empty() && right && !is_join_key_indexed(*right, field);
  const double r = recorded_rows(ctx, table, ctx.rows);
  if (hash) {
    // The cost is updated before the rows, since it depends on the rows coming in. With 1000
    // incoming rows and 50000 in the joined table, a hash join adds 2 + 100 + 25 = 127; a nested
    // loop at a running cost of 100 adds (4.6 + 2) * 10, about 66.
    cost += 0.002 * rows + (std::min(0.002 * r, 200.0) + 25.0);
  } else {
    cost += (std::log(std::max(cost, 1.0)) + 2.0) * rows * 0.01;
  }
  // Without a recorded distinct count, the square root of the joined table's rows stands in. For
  // 10000 rows that is 100 values and a selectivity of 0.01, so 500 incoming rows become 50000.
  // Selectivity never drops below 0.001, so counts above 1000 change nothing further.
  double nd = std::max(std::sqrt(r), 1.0);
  if (right || !distinct_needs_catalog) {
    if (auto it = ctx.distinct.find(field); it != ctx.distinct.end()) nd = static_cast<double>(it->second);
  }
  const double sel = std::min(1.0, std::max(0.001, 1.0 / std::max(nd, 1.0)));
  rows = std::max(rows * r * sel, 1.0);
  return JoinStep{std::string(table), std::move(field),
                  hash ? JoinStrategy::HashJoin : JoinStrategy::IndexNestedLoop};
}

PhysicalPlan build_physical_plan(const LogicalPlan& plan, const PlanningContext& ctx) {
  const LogicalScan& scan = plan.scan;
  const std::vector<ProjectionItem>* projection = scan.projection ? &*scan.projection : nullptr;
  ChosenPath chosen = choose_access_path(ctx, scan.filter ? &*scan.filter : nullptr, projection);

  PhysicalPlan out;
  out.table = scan.table;
  out.projection = scan.projection;
  out.group_by = scan.group_by;
  out.order_by = scan.order_by;
  out.having = scan.having;
  out.limit = scan.limit;
  out.distinct = scan.distinct;
  out.filter = scan.filter;
  out.access = std::move(chosen.path);
  out.cost = chosen.cost;
  if (scan.filter) out.cost += exists_cost(ctx, *scan.filter);
  // The joins start from the table's full row count; the filter's selectivity is not applied to
  // it.
  out.rows = ctx.rows;
  out.pages = ctx.pages;
  out.joins.reserve(plan.joins.size());
  for (const LogicalJoin& join : plan.joins) {
    out.joins.push_back(cost_join_step(ctx, join.right_table, join.right_field, true, out.cost, out.rows));
  }
  return out;
}

}  // namespace zok
