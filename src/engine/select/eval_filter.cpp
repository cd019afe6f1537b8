/*
 * Evaluates a filter tree against one row. And, Or and Not recurse, leaf conditions are answered
 * from the row and the session's parameters, and Exists scans another schema, calling eval_filter
 * again on each row found there. The memo is handed down through the whole recursion, so nested
 * Exists nodes share it. row_local_fields walks the same tree without evaluating it, to list what
 * a row must hold.
 */
#include "engine/select/eval_filter.h"

#include "engine/access/filter_clause.h"
#include "engine/access/scan.h"
#include "engine/optimizer/plan_cache.h"
#include "engine/select/row_read.h"
#include "engine/select/select_trace.h"
#include "types/overloaded.h"

#include <algorithm>
#include <string_view>
#include <variant>

namespace zok {

namespace {

// The outer row is not passed in, so the answer is the same for every outer row, which is what
// lets eval_exists remember it.
bool run_exists(const Executor& ex, const FilterExpr::Exists& exists, uint64_t reader, ExistsMemo* memo) {
  ++select_trace().exists_runs;
  const TableSchema* schema = find_schema(ex, exists.schema);
  // An unknown schema counts as having no rows: Exists is false and Not Exists true.
  if (!schema) return false;
  const FilterExpr* inner = exists.filter ? exists.filter.get() : nullptr;
  const AccessPath path = cached_access_path(ex, exists.schema, inner);
  for (RowId id : exec_access_path(ex, *schema, reader, path)) {
    std::optional<Row> row = read_visible_row(ex, reader, id);
    if (!row) continue;
    // The first visible match settles the answer; without an inner filter any visible row is a
    // match.
    if (!inner || eval_filter(ex, *row, *inner, reader, memo)) return true;
  }
  return false;
}

bool eval_exists(const Executor& ex, const FilterExpr::Exists& exists, uint64_t reader, ExistsMemo* memo) {
  if (!memo) return run_exists(ex, exists, reader, memo);
  // The key is the node's address, so the filter tree must stay in place while the memo is in use,
  // and a memo must not be shared between readers.
  if (auto it = memo->find(&exists); it != memo->end()) return it->second;
  const bool answer = run_exists(ex, exists, reader, memo);
  memo->emplace(&exists, answer);
  return answer;
}

bool collect_row_local(const FilterExpr& filter, std::vector<std::string>& out) {
  const auto add = [&](std::string_view path) {
    // Only the top-level name is kept: "address.city" gives "address". Without a dot, find returns
    // npos and substr keeps the whole path.
    const std::string_view top = path.substr(0, path.find('.'));
    if (std::find(out.begin(), out.end(), top) == out.end()) out.emplace_back(top);
    return true;
  };
  return std::visit(
      Overloaded{
          [&](const FilterExpr::Clause& c) { return add(c.clause.field); },
          [&](const FilterExpr::Match& m) { return add(m.field); },
          [&](const FilterExpr::Knn& k) { return add(k.field); },
          [&](const FilterExpr::And& a) { return collect_row_local(*a.left, out) && collect_row_local(*a.right, out); },
          [&](const FilterExpr::Or& o) { return collect_row_local(*o.left, out) && collect_row_local(*o.right, out); },
          [&](const FilterExpr::Not& n) { return collect_row_local(*n.inner, out); },
          [](const FilterExpr::Exists&) { return false; },
      },
      filter.node);
}

}  // namespace

std::optional<std::vector<std::string>> row_local_fields(const FilterExpr& filter) {
  std::vector<std::string> out;
  // An Exists anywhere makes the result none, since its answer depends on other rows. Names
  // gathered before it was met are dropped.
  if (!collect_row_local(filter, out)) return std::nullopt;
  return out;
}

bool eval_filter(const Executor& ex, const Row& row, const FilterExpr& filter, uint64_t reader,
                 ExistsMemo* memo) {
  return std::visit(
      Overloaded{
          [&](const FilterExpr::And& a) {
            // The left side runs first and a false one ends the test, so an Exists on the right is
            // not scanned for rows the left already rejects.
            return eval_filter(ex, row, *a.left, reader, memo) && eval_filter(ex, row, *a.right, reader, memo);
          },
          [&](const FilterExpr::Or& o) {
            return eval_filter(ex, row, *o.left, reader, memo) || eval_filter(ex, row, *o.right, reader, memo);
          },
          [&](const FilterExpr::Not& n) { return !eval_filter(ex, row, *n.inner, reader, memo); },
          [&](const FilterExpr::Exists& e) { return eval_exists(ex, e, reader, memo); },
          // Clauses, Match and Knn read only the row.
          [&](const auto&) { return eval_filter_rows(row, filter, ex.session.params); },
      },
      filter.node);
}

bool eval_filter(const Executor& ex, const Row& row, const std::optional<FilterExpr>& filter,
                 uint64_t reader, ExistsMemo* memo) {
  // An absent filter passes every row.
  return !filter || eval_filter(ex, row, *filter, reader, memo);
}

}  // namespace zok
