#include "engine/select/finish.h"

#include "engine/access/filter_clause.h"
#include "engine/select/knn_rank.h"
#include "engine/select/ordering.h"
#include "engine/select/projection.h"

namespace zok {

StatementResult finish_key_only_rows(std::vector<ResultRow> rows, const SelectStatement& select) {
  if (select.distinct) rows = distinct_rows(std::move(rows), select.projection);
  order_result_rows(rows, select.order_by);
  if (select.limit && rows.size() > *select.limit) rows.resize(*select.limit);
  std::vector<std::string> columns = result_columns(select.projection, rows);
  return StatementResult::rows(std::move(columns), std::move(rows));
}

StatementResult finish_select_rows(const Executor& ex, std::vector<Row> rows, const SelectStatement& select,
                                   uint64_t reader) {
  if (select.filter && find_knn_clause(*select.filter)) {
    std::optional<std::vector<Row>> ranked = knn_rank_rows(ex, *select.filter, std::move(rows), select.limit);
    rows = ranked ? std::move(*ranked) : std::vector<Row>{};
  }
  std::vector<ResultRow> out;
  out.reserve(rows.size());
  for (Row& row : rows) out.push_back(build_projection_row(ex, std::move(row), select.projection, reader));
  return finish_key_only_rows(std::move(out), select);
}

}  // namespace zok
