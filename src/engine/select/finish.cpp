/*
 * Turns a select's working rows into its result. Stored rows pass through an optional k-NN ranking
 * and are projected, by moving values out when the items allow it and by building each row
 * otherwise, then join the tail that key-only rows enter directly. That tail removes duplicates,
 * sorts, cuts and names the columns.
 */
#include "engine/select/finish.h"

#include "engine/access/filter_clause.h"
#include "engine/select/knn_rank.h"
#include "engine/select/ordering.h"
#include "engine/select/projection.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace zok {

namespace {

// The fields of a projection made of plain items that name distinct
// top-level fields: their values can be moved out of each row instead of
// copied, since no other item reads the row.
std::optional<std::vector<std::string>> movable_fields(const std::vector<ProjectionItem>& items) {
  std::vector<std::string> names;
  names.reserve(items.size());
  for (const ProjectionItem& item : items) {
    const auto* simple = std::get_if<ProjectionItem::Simple>(&item.node);
    // A repeated field refuses the whole list: the first extract would take the value and the
    // second find none.
    if (!simple || std::find(names.begin(), names.end(), simple->field) != names.end()) return std::nullopt;
    names.push_back(simple->field);
  }
  if (names.empty()) return std::nullopt;
  return names;
}

ResultRow move_fields(Row& row, const std::vector<std::string>& names) {
  if (names.size() == 1) {
    // Extracting the node makes its key movable too, so neither name nor value is copied. A
    // missing field gives an empty row.
    auto node = row.extract(names.front());
    if (node.empty()) return ResultRow{Row{}};
    return ResultRow{ResultRow::Single{std::move(node.key()), std::move(node.mapped())}};
  }
  Row out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    if (auto node = row.extract(name); !node.empty()) out.insert(std::move(node));
  }
  return result_row_into_pair(std::move(out));
}

}  // namespace

StatementResult finish_key_only_rows(std::vector<ResultRow> rows, const SelectStatement& select) {
  if (select.distinct) rows = distinct_rows(std::move(rows), select.projection);
  order_result_rows(rows, select.order_by);
  // The cut must come last: with LIMIT 2, the rows a, a, b give a, b under DISTINCT, while an
  // earlier cut would leave only a.
  if (select.limit && rows.size() > *select.limit) rows.resize(*select.limit);
  std::vector<std::string> columns = result_columns(select.projection, rows);
  return StatementResult::rows(std::move(columns), std::move(rows));
}

StatementResult finish_select_rows(const Executor& ex, std::vector<Row> rows, const SelectStatement& select,
                                   uint64_t reader) {
  if (select.filter && find_knn_clause(*select.filter)) {
    std::optional<std::vector<Row>> ranked = knn_rank_rows(ex, *select.filter, std::move(rows), select.limit);
    // No ranking means no rows, not the unranked ones.
    rows = ranked ? std::move(*ranked) : std::vector<Row>{};
  }
  std::vector<ResultRow> out;
  out.reserve(rows.size());
  if (const auto names = movable_fields(select.projection)) {
    for (Row& row : rows) out.push_back(move_fields(row, *names));
  } else {
    for (Row& row : rows) out.push_back(build_projection_row(ex, std::move(row), select.projection, reader));
  }
  return finish_key_only_rows(std::move(out), select);
}

}  // namespace zok
