/*
 * Builds the result in two passes over the same rows: the first tallies partition sizes per
 * partition field, the second emits one output row per input row and reads those tallies. Both
 * passes form the key with partition_key, so a row is looked up under the text it was counted
 * under. Plain fields are copied straight from the row, and remaining items go through the general
 * projection one at a time.
 */
#include "engine/select/window_rows.h"

#include "engine/select/aggregate_state.h"
#include "engine/select/ordering.h"
#include "engine/select/projection.h"

#include <string>
#include <unordered_map>

namespace zok {

namespace {

std::string partition_key(const Row& row, const std::string& field) {
  auto it = row.find(field);
  return canonical_value_text(it == row.end() ? Value::null() : it->second);
}

}  // namespace

StatementResult project_window_rows(const Executor& ex, std::vector<Row> rows, const std::vector<ProjectionItem>& items,
                                    bool distinct, std::optional<uint32_t> limit, uint64_t reader) {
  // partition field -> (partition key -> rows), each counted once.
  std::unordered_map<std::string, std::unordered_map<std::string, int64_t>> counts;
  for (const ProjectionItem& item : items) {
    if (const auto* w = std::get_if<ProjectionItem::WindowAgg>(&inner_item(item).node)) {
      auto [it, fresh] = counts.try_emplace(w->partition_by);
      // Two window items over the same field share one tally. Counting again for the second would
      // turn a partition of 3 rows into 6.
      if (!fresh) continue;
      for (const Row& row : rows) ++it->second[partition_key(row, w->partition_by)];
    }
  }
  std::vector<ResultRow> out;
  out.reserve(rows.size());
  for (const Row& row : rows) {
    Row cols;
    for (const ProjectionItem& outer : items) {
      const auto* a = std::get_if<ProjectionItem::Aliased>(&outer.node);
      const ProjectionItem& item = a ? *a->field : outer;
      if (const auto* s = std::get_if<ProjectionItem::Simple>(&item.node)) {
        // A field the row lacks adds no column to that row, rather than a Null one.
        if (auto it = row.find(s->field); it != row.end()) {
          cols.insert_or_assign(a ? a->alias : s->field, value_clone(it->second));
        }
      } else if (const auto* w = std::get_if<ProjectionItem::WindowAgg>(&item.node)) {
        const int64_t n = counts[w->partition_by][partition_key(row, w->partition_by)];
        cols.insert_or_assign(a ? a->alias : aggregate_label(item), Value::int64(n));
      } else {
        Row part = result_row_into_map(build_projection_row(ex, row, {item}, reader));
        for (auto& [name, value] : part) cols.insert_or_assign(a ? a->alias : name, std::move(value));
      }
    }
    out.push_back(result_row_into_pair(std::move(cols)));
  }
  if (distinct) out = distinct_rows(std::move(out), items);
  // The cut comes after duplicates are gone: rows A, A, B with a limit of 2 give A, B, where
  // cutting first would leave only A.
  if (limit && out.size() > *limit) out.resize(*limit);
  std::vector<std::string> columns = result_columns(items, out);
  return StatementResult::rows(std::move(columns), std::move(out));
}

}  // namespace zok
