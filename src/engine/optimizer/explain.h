// EXPLAIN: how the engine would run a select, an update, a delete or a
// common table expression, without running it. The plan text of the
// planner is corrected so that it tells what the select executor will do:
// index and full-text lines name the index's key fields, and each join line
// shows the method the executor picks for that join. EXISTS sub-queries get
// plans of their own after the main plan.
//
// The answer is Rows with the one column "plan", one row per line. Runs under
// the database lock the script holds (shared or exclusive) and writes
// nothing.
#pragma once

#include "engine/optimizer/physical_plan.h"
#include "engine/result/result.h"
#include "engine/state/executor.h"
#include "zeq/ast.h"

#include <string>
#include <string_view>
#include <vector>

namespace zok {

StatementResult explain_statement(const Executor& ex, Statement statement);

// The scan of the select's table and its joins as written; without joins,
// one join per table named by a linked projection item, in first-seen
// order, on the link field named like the table.
LogicalPlan build_logical_plan(const SelectStatement& select);

StatementResult explain_select(const Executor& ex, std::string_view name, const TableSchema& schema,
                               const LogicalPlan& plan);

void push_plan_line(std::vector<ResultRow>& rows, std::string line);

// Appends, for every EXISTS of the filter, the line "\n  Exists: {schema}"
// and, for a known schema, the access lines of its sub-plan indented by four
// blanks.
void explain_exists(const Executor& ex, const FilterExpr& filter, std::vector<std::string>& lines);

}  // namespace zok
