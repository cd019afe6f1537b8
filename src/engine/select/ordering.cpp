/*
 * Sorts, deduplicates and filters finished result rows, and turns them into maps. Sorting and
 * DISTINCT look columns up by name through one helper, so a column a row lacks acts as Null in
 * both. The set of keys already seen belongs to the caller of distinct_filter, so one set can span
 * several batches of rows.
 */
#include "engine/select/ordering.h"

#include "engine/access/filter_clause.h"
#include "engine/select/projection.h"
#include "types/merge_sort.h"
#include "types/value_compare.h"

#include <algorithm>
#include <string_view>

namespace zok {

namespace {

// The reference points into the row or at a shared static Null, so it must not outlive the row.
const Value& column_or_null(const ResultRow& row, std::string_view name) {
  static const Value kNull;
  const Value* v = result_row_get(row, name);
  return v ? *v : kNull;
}

}  // namespace

// Appends to out without clearing it. The recursion reaches documents nested in arrays and in
// other documents, so {b, a} and {a, b} give the same text at any depth. Sorting pointers avoids
// copying the fields.
void canonical_value_text_into(const Value& value, std::string& out) {
  if (const Row* doc = value.get_if<Row>()) {
    std::vector<const std::pair<const std::string, Value>*> fields;
    fields.reserve(doc->size());
    for (const auto& field : *doc) fields.push_back(&field);
    std::sort(fields.begin(), fields.end(), [](auto* a, auto* b) { return a->first < b->first; });
    out.append("Document({");
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i) out.append(", ");
      quoted_text_into(fields[i]->first, out);
      out.append(": ");
      canonical_value_text_into(fields[i]->second, out);
    }
    out.append("})");
    return;
  }
  if (const Value::Array* items = value.get_if<Value::Array>()) {
    out.append("Array([");
    for (std::size_t i = 0; i < items->size(); ++i) {
      if (i) out.append(", ");
      canonical_value_text_into((*items)[i], out);
    }
    out.append("])");
    return;
  }
  value_debug_text_into(value, out);
}

std::string canonical_value_text(const Value& value) {
  std::string out;
  canonical_value_text_into(value, out);
  return out;
}

// The first key that tells the rows apart decides. With keys "-age" and "name", rows (30, "b") and
// (30, "a") tie on age, so the second goes first. False when all keys tie, which lets the stable
// sort keep the incoming order.
bool order_by_less(const std::vector<std::string>& keys, const ResultRow& a, const ResultRow& b) {
  for (const std::string& key : keys) {
    const bool desc = !key.empty() && key.front() == '-';
    const std::string_view column = desc ? std::string_view(key).substr(1) : std::string_view(key);
    const std::weak_ordering order = compare_values(column_or_null(a, column), column_or_null(b, column));
    if (order == std::weak_ordering::equivalent) continue;
    return desc ? order > 0 : order < 0;
  }
  return false;
}

void order_result_rows(std::vector<ResultRow>& rows, const std::vector<std::string>& keys) {
  if (keys.empty() || rows.size() < 2) return;
  stable_merge_sort(rows, [&](const ResultRow& a, const ResultRow& b) { return order_by_less(keys, a, b); });
}

// Gives one text per column, where distinct_filter joins them into a single key.
std::vector<std::string> distinct_key_texts(const std::vector<std::string>& columns, const ResultRow& row) {
  std::vector<std::string> out;
  out.reserve(columns.size());
  for (const std::string& column : columns) out.push_back(canonical_value_text(column_or_null(row, column)));
  return out;
}

std::vector<ResultRow> distinct_filter(std::vector<ResultRow> rows, const std::vector<std::string>& columns,
                                       std::unordered_set<std::string>& seen) {
  std::vector<ResultRow> kept;
  std::string key;
  for (ResultRow& row : rows) {
    key.clear();
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (i) key.push_back('|');
      canonical_value_text_into(column_or_null(row, columns[i]), key);
    }
    // The set stores its own copy of key, so the buffer can be reused. The first row of each group
    // of duplicates is kept, and the kept rows stay in order.
    if (seen.insert(key).second) kept.push_back(std::move(row));
  }
  return kept;
}

std::vector<ResultRow> distinct_rows(std::vector<ResultRow> rows, const std::vector<ProjectionItem>& items) {
  // Read before rows is moved, because an empty projection takes its names from the first row.
  const std::vector<std::string> columns = result_columns(items, rows);
  std::unordered_set<std::string> seen;
  return distinct_filter(std::move(rows), columns, seen);
}

// The filter sees the projected columns, not the stored record, so a field the projection left out
// cannot be tested here.
void retain_matching_rows(std::vector<ResultRow>& rows, const FilterExpr& filter, const Executor& ex) {
  std::erase_if(rows, [&](const ResultRow& row) {
    return !eval_filter_rows(result_row_to_map(row), filter, ex.session.params);
  });
}

std::vector<Row> result_rows_to_maps(std::vector<ResultRow> rows) {
  std::vector<Row> out;
  out.reserve(rows.size());
  for (ResultRow& row : rows) out.push_back(result_row_into_map(std::move(row)));
  return out;
}

}  // namespace zok
