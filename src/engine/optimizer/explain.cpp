/*
 * Describes how a statement would be run, as rows of plan text, without running it.
 * explain_statement sorts by statement kind; select, update and delete all end in select_lines,
 * which builds the physical plan, renders it and then patches the rendered text. The patches find
 * their lines by prefix, so the prefixes here and the wording of render_explain must change
 * together. WITH calls explain_statement again for its two parts and indents what comes back.
 */
#include "engine/optimizer/explain.h"

#include "engine/optimizer/join_key_indexed.h"
#include "engine/optimizer/join_order.h"
#include "engine/optimizer/plan_text.h"

#include <fmt/format.h>

#include <unordered_set>

namespace zok {

namespace {

// Shared by push_plan_line, which writes the column, and for_each_plan_text, which reads it back
// for WITH; the two must use the same name.
constexpr std::string_view kPlanColumn = "plan";
constexpr std::string_view kExplainKinds = "EXPLAIN: select, delete, update или with";
constexpr std::string_view kJoinLinePrefix = "  join: ";
constexpr std::string_view kJoinArrow = " -> ";
// Part of the missing-schema message: a WITH body that reads its expression
// by name meets it.
constexpr std::string_view kNotFound = "не найдена";

// Must contain the kNotFound text, because explain_with recognises this error by searching for it.
std::string missing_schema(std::string_view name) { return fmt::format("схема '{}' не найдена", name); }

StatementResult plan_rows(const std::vector<std::string>& lines) {
  std::vector<ResultRow> rows;
  rows.reserve(lines.size());
  for (const std::string& line : lines) push_plan_line(rows, line);
  return StatementResult::rows({std::string(kPlanColumn)}, std::move(rows));
}

// Joins without a space after the comma, so fields a and b read "a,b".
std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ',';
    out += names[i];
  }
  return out;
}

// Each join line shows the method the select executor picks for that join.
void correct_join_lines(const Executor& ex, const PhysicalPlan& plan, std::vector<std::string>& lines) {
  if (plan.joins.empty()) return;
  std::size_t counter = 0;
  // The nth join line is paired with the nth plan step by position, which relies on the renderer
  // printing joins in plan order. The counter moves on for each line that has both prefix and
  // arrow, even once the steps run out.
  for (std::string& line : lines) {
    if (!line.starts_with(kJoinLinePrefix)) continue;
    const std::size_t arrow = line.find(kJoinArrow, kJoinLinePrefix.size());
    if (arrow == std::string::npos) continue;
    if (counter < plan.joins.size()) {
      // The table name is whatever follows the arrow, so text added after it in the rendered line
      // would break the schema lookup.
      std::string table = line.substr(arrow + kJoinArrow.size());
      const JoinStep& step = plan.joins[counter];
      std::string key = step.field;
      // A step without a field falls back to the joined schema's default key. If the key is still
      // empty, for instance because the schema is unknown, the join is shown as an index nested
      // loop.
      if (key.empty()) {
        if (const TableSchema* joined = find_schema(ex, table)) key = default_join_key(*joined);
      }
      const bool indexed = key.empty() || join_key_indexed(ex, table, key);
      line = fmt::format("{}{}{}{}", kJoinLinePrefix,
                         join_strategy_text(indexed ? JoinStrategy::IndexNestedLoop : JoinStrategy::HashJoin),
                         kJoinArrow, table);
    }
    ++counter;
  }
}

const IndexDef* index_named(const TableSchema& schema, std::string_view name) {
  for (const IndexDef& def : schema.indexes) {
    if (def.name == name) return &def;
  }
  return nullptr;
}

// Rewrites the first line that starts with one of the prefixes and stops there, which also matters
// because the replacement has been moved from. Without a match the lines stay as they are.
void replace_first(std::vector<std::string>& lines, std::initializer_list<std::string_view> prefixes,
                   std::string replacement) {
  for (std::string& line : lines) {
    for (std::string_view prefix : prefixes) {
      if (line.starts_with(prefix)) {
        line = std::move(replacement);
        return;
      }
    }
  }
}

// Index and full-text lines name the index's key fields.
void correct_access_line(std::string_view name, const TableSchema& schema, const AccessPath& access,
                         std::vector<std::string>& lines) {
  // A scan whose index is not among the schema's definitions is shown with the schema's key field;
  // if there is none, the rendered line is kept. An index on a and b of table t gives "Index Scan:
  // t.a,b".
  if (const auto* scan = std::get_if<IndexScan>(&access.node)) {
    std::string fields;
    if (const IndexDef* def = index_named(schema, scan->index)) {
      fields = join_names(def->fields);
    } else if (schema.key_field) {
      fields = *schema.key_field;
    } else {
      return;
    }
    // Both prefixes are searched because the rendered line may carry either one; the new text
    // takes its label from index_only.
    replace_first(lines, {"Index Scan:", "Index Only Scan:"},
                  fmt::format("{}: {}.{}", scan->index_only ? "Index Only Scan" : "Index Scan", name, fields));
  } else if (const auto* fts = std::get_if<FtsScan>(&access.node)) {
    if (const IndexDef* def = index_named(schema, fts->index)) {
      replace_first(lines, {"Fts Scan:"}, fmt::format("Fts Scan: {}.{}", name, join_names(def->fields)));
    }
  }
}

std::vector<std::string> select_lines(const Executor& ex, std::string_view name, const TableSchema& schema,
                                      const LogicalPlan& plan, const PlanningContext& ctx) {
  const PhysicalPlan physical = build_physical_plan(plan, ctx);
  std::vector<std::string> lines = render_explain(physical);
  correct_join_lines(ex, physical, lines);
  correct_access_line(name, schema, physical.access, lines);
  // Appended after the corrections, so the lines of an Exists subquery keep the renderer's own
  // wording.
  if (plan.scan.filter) explain_exists(ex, *plan.scan.filter, lines);
  return lines;
}

// Shows a write as the search for its rows: a plan holding just the table and the filter, under a
// first line with the statement's word.
StatementResult explain_write(const Executor& ex, std::string_view schema_name, const FilterExpr& filter,
                              std::string_view word) {
  const TableSchema* schema = find_schema(ex, schema_name);
  if (!schema) return StatementResult::error(missing_schema(schema_name));
  LogicalPlan plan;
  plan.scan.table = std::string(schema_name);
  plan.scan.filter = filter;
  const PlanningContext ctx = build_planning_context(ex, *schema);
  std::vector<std::string> lines{std::string(word)};
  std::vector<std::string> rest = select_lines(ex, schema_name, *schema, plan, ctx);
  lines.insert(lines.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  return plan_rows(lines);
}

StatementResult explain_select_statement(const Executor& ex, SelectStatement& select) {
  const TableSchema* schema = find_schema(ex, select.schema);
  if (!schema) return StatementResult::error(missing_schema(select.schema));
  const PlanningContext ctx = build_planning_context(ex, *schema);
  // Reordering must come before build_logical_plan, which copies the joins in their current order.
  // With fewer than two joins there is nothing to order.
  if (select.joins.size() >= 2) select.joins = optimize_join_order(select.schema, select.joins, ctx);
  return plan_rows(select_lines(ex, select.schema, *schema, build_logical_plan(select), ctx));
}

// The "plan" texts of a Rows answer.
template <typename F>
void for_each_plan_text(const StatementResult::Rows& rows, F&& f) {
  for (const ResultRow& row : rows.rows) {
    const Value* value = result_row_get(row, kPlanColumn);
    if (!value) continue;
    if (const auto* text = value->get_if<std::string>()) f(*text);
  }
}

// The name is held by reference while the two inner statements are moved out; that works because
// the name itself is not moved.
StatementResult explain_with(const Executor& ex, Statement::With& with) {
  const std::string& name = with.name;
  std::vector<std::string> lines{fmt::format("CTE Materialize: {}", name)};
  StatementResult cte = explain_statement(ex, std::move(*with.cte));
  if (const auto* rows = std::get_if<StatementResult::Rows>(&cte.v)) {
    for_each_plan_text(*rows, [&](const std::string& line) { lines.push_back("  " + line); });
  } else if (std::holds_alternative<StatementResult::Error>(cte.v)) {
    // An error in the expression is returned whole, so the body is not explained and no partial
    // plan is shown.
    return cte;
  }
  lines.push_back(fmt::format("CTE Scan: {} \u2192 body", name));
  StatementResult body = explain_statement(ex, std::move(*with.body));
  if (const auto* rows = std::get_if<StatementResult::Rows>(&body.v)) {
    const std::string scan_line = fmt::format("CTE Scan: {}", name);
    for_each_plan_text(*rows, [&](const std::string& line) {
      // The body may name a stored schema that shares the expression's name and so get a real scan
      // line; such a line is replaced by the CTE scan.
      const bool reads_cte = line.find(name) != std::string::npos &&
                             (line.starts_with("Seq Scan:") || line.starts_with("Index"));
      lines.push_back("  " + (reads_cte ? scan_line : line));
    });
  } else if (const auto* error = std::get_if<StatementResult::Error>(&body.v)) {
    // The expression is not registered as a schema, so a body reading "recent" is answered with a
    // not-found error. That error becomes a "CTE Scan: recent" line, while errors of other kinds
    // go back to the caller.
    if (error->message.find(kNotFound) == std::string::npos) return body;
    lines.push_back(fmt::format("  CTE Scan: {}", name));
  }
  return plan_rows(lines);
}

}  // namespace

// Counts on a default-built ResultRow holding the Single form; std::get would throw if another
// form were its default.
void push_plan_line(std::vector<ResultRow>& rows, std::string line) {
  // Built in place: moving a finished row in makes g++ 12 warn falsely
  // about the variant's unused map alternative.
  auto& single = std::get<ResultRow::Single>(rows.emplace_back().form);
  single.name = std::string(kPlanColumn);
  single.value = Value::text(std::move(line));
}

LogicalPlan build_logical_plan(const SelectStatement& select) {
  LogicalPlan plan;
  LogicalScan& scan = plan.scan;
  scan.table = select.schema;
  scan.projection = select.projection;
  scan.group_by = select.group_by;
  scan.order_by = select.order_by;
  scan.having = select.having;
  scan.limit = select.limit;
  scan.distinct = select.distinct;
  scan.filter = select.filter;
  // Written joins take precedence: the function returns before it looks at linked projection
  // items.
  if (!select.joins.empty()) {
    plan.joins.reserve(select.joins.size());
    for (const JoinClause& join : select.joins) {
      plan.joins.push_back(LogicalJoin{join.table, join.left_field, join.right_field});
    }
    return plan;
  }
  // Linked items join their tables on the link field named like the table.
  std::unordered_set<std::string> seen;
  // The set gives each linked table one join however many items mention it, in order of first
  // mention.
  auto add = [&](const std::string& table) {
    if (seen.insert(table).second) plan.joins.push_back(LogicalJoin{table, table, std::string()});
  };
  for (const ProjectionItem& item : select.projection) {
    const ProjectionItem* inner = &item;
    // An alias is unwrapped one level, so an aliased link still brings in its table.
    if (const auto* aliased = std::get_if<ProjectionItem::Aliased>(&item.node)) inner = &*aliased->field;
    if (const auto* linked = std::get_if<ProjectionItem::Linked>(&inner->node)) {
      add(linked->table);
    } else if (const auto* multi = std::get_if<ProjectionItem::LinkedMulti>(&inner->node)) {
      add(multi->table);
    } else if (const auto* shape = std::get_if<ProjectionItem::Shape>(&inner->node)) {
      add(shape->table);
    } else if (const auto* path = std::get_if<ProjectionItem::LinkedPath>(&inner->node)) {
      // A path needs a join for each table it passes through, not just the last.
      for (const std::string& table : path->path) add(table);
    }
  }
  return plan;
}

// For callers that already hold a logical plan. optimize_join_order is not called here, unlike for
// a whole select statement.
StatementResult explain_select(const Executor& ex, std::string_view name, const TableSchema& schema,
                               const LogicalPlan& plan) {
  const PlanningContext ctx = build_planning_context(ex, schema);
  return plan_rows(select_lines(ex, name, schema, plan, ctx));
}

// The statement is taken by value because explaining consumes it: a select may have its joins
// reordered and a WITH gives up its inner statements.
StatementResult explain_statement(const Executor& ex, Statement statement) {
  switch (statement.kind()) {
    case StatementKind::Select:
      return explain_select_statement(ex, std::get<SelectStatement>(statement.node));
    case StatementKind::Update: {
      const auto& update = std::get<Statement::Update>(statement.node);
      return explain_write(ex, update.schema, update.filter, "Update");
    }
    case StatementKind::Delete: {
      const auto& del = std::get<Statement::Delete>(statement.node);
      return explain_write(ex, del.schema, del.filter, "Delete");
    }
    case StatementKind::With:
      return explain_with(ex, std::get<Statement::With>(statement.node));
    default:
      return StatementResult::error(std::string(kExplainKinds));
  }
}

// Visits Exists nodes from left to right through And, Or and Not, appending to the lines. The
// filter inside an Exists is planned but not walked, so an Exists nested in it gets no section of
// its own.
void explain_exists(const Executor& ex, const FilterExpr& filter, std::vector<std::string>& lines) {
  std::vector<const FilterExpr*> stack{&filter};
  while (!stack.empty()) {
    const FilterExpr* node = stack.back();
    stack.pop_back();
    if (const auto* both = std::get_if<FilterExpr::And>(&node->node)) {
      stack.push_back(&*both->right);
      stack.push_back(&*both->left);
    } else if (const auto* either = std::get_if<FilterExpr::Or>(&node->node)) {
      stack.push_back(&*either->right);
      stack.push_back(&*either->left);
    } else if (const auto* negated = std::get_if<FilterExpr::Not>(&node->node)) {
      stack.push_back(&*negated->inner);
    } else if (const auto* exists = std::get_if<FilterExpr::Exists>(&node->node)) {
      // The leading line break sets the section apart inside a single plan row. With an unknown
      // schema this heading is all that is shown; no error is raised.
      lines.push_back(fmt::format("\n  Exists: {}", exists->schema));
      const TableSchema* schema = find_schema(ex, exists->schema);
      if (!schema) continue;
      LogicalPlan sub;
      sub.scan.table = exists->schema;
      if (exists->filter) sub.scan.filter = *exists->filter;
      const PlanningContext ctx = build_planning_context(ex, *schema);
      for (std::string& line : render_explain(build_physical_plan(sub, ctx))) {
        // The subplan is cut at its first Filter or Projection line, dropping whatever follows.
        // The title, blank lines and rules drawn with box characters are skipped so that the
        // access lines remain, indented under the heading.
        if (line.starts_with("Filter:") || line.starts_with("Projection:")) break;
        if (line == "EXPLAIN" || line.empty() || line.starts_with("\u2500")) continue;
        lines.push_back("    " + line);
      }
    }
  }
}

}  // namespace zok
