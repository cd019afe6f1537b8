// The planned select: the access path of its table, the cost of its EXISTS
// sub-queries, and for every join a method, a cost and a running row
// estimate.
//
// A select's plan is left-deep: a scan of one table, then its joins. It is
// held as the scan and the list of joins, innermost first, and every walk
// over it is a loop: the parser bounds no join count, and a tree nested one
// level per join would overflow the stack in its planning, printing and
// destruction on a long generated select.
#pragma once

#include "engine/access/access_path.h"
#include "engine/catalog/model.h"
#include "engine/optimizer/plan_context.h"
#include "zeq/ast.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zok {

// The table read and what the select does with its rows. UPDATE, DELETE,
// EXISTS and the plan cache plan scans without a projection.
struct LogicalScan {
  std::string table;
  std::optional<std::vector<ProjectionItem>> projection;
  std::vector<std::string> group_by;
  std::vector<std::string> order_by;
  std::optional<FilterExpr> having;
  std::optional<uint32_t> limit;
  bool distinct = false;
  std::optional<FilterExpr> filter;
};

// One join onto the rows built so far; an empty right field stands for the
// right table's default join key.
struct LogicalJoin {
  std::string right_table;
  std::string left_field;
  std::string right_field;
};

struct LogicalPlan {
  LogicalScan scan;
  std::vector<LogicalJoin> joins;  // innermost first
};

enum class JoinStrategy : uint8_t {
  IndexNestedLoop,  // probe the joined table's key for each row
  HashJoin,         // read the joined table once and match by key
};
// "IndexNestedLoop" or "HashJoin".
std::string_view join_strategy_text(JoinStrategy strategy);

struct JoinStep {
  std::string table;
  std::string field;  // the join key on `table`; may be empty
  JoinStrategy strategy = JoinStrategy::IndexNestedLoop;
};

struct PhysicalPlan {
  std::string table;
  std::optional<std::vector<ProjectionItem>> projection;
  std::vector<std::string> group_by;
  std::vector<std::string> order_by;
  std::optional<FilterExpr> having;
  std::optional<uint32_t> limit;
  bool distinct = false;
  std::optional<FilterExpr> filter;
  std::vector<JoinStep> joins;  // innermost first
  AccessPath access;
  double cost = 0.0;
  double rows = 1.0;   // after the last join; the table's rows without joins
  double pages = 1.0;  // the table's
};

PhysicalPlan build_physical_plan(const LogicalPlan& plan, const PlanningContext& ctx);

// The first field of the table's first index whatever its kind, else its
// key field, else empty.
std::string default_join_key(const TableSchema& schema);
// As above for a table of the context's catalog; empty for a table missing
// from it or without a catalog.
std::string default_join_key(const PlanningContext& ctx, std::string_view table);

// A one-field B-tree index on `field`, or `field` is the default join key or
// the key field.
bool is_join_key_indexed(const TableSchema& schema, std::string_view field);

// The estimated cost of the EXISTS sub-queries of a filter.
double exists_cost(const PlanningContext& ctx, const FilterExpr& filter);

// One join step's cost and row estimate, shared by the physical plan and the
// join-order search. `cost` and `rows` are the running figures, updated in
// place. `distinct_needs_catalog`: the selected table's distinct count of
// the join field is used only when the joined table is in the catalog.
JoinStep cost_join_step(const PlanningContext& ctx, std::string_view table, std::string_view right_field,
                        bool distinct_needs_catalog, double& cost, double& rows);

}  // namespace zok
