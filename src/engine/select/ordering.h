// The last shaping steps of an answer: ORDER BY, DISTINCT, HAVING, and the
// conversion of result rows into the field maps a WITH stores.
//
// ORDER BY compares with compare_values, which is no strict weak order (NaN
// equals every number), so every sort here is stable_merge_sort. A missing
// column reads as Null: below everything ascending, last descending.
//
// DISTINCT keys use one canonical value text: the debug text with each
// Document's fields in ascending key order, so equal documents built in
// different orders give one key (hash order would split them).
#pragma once

#include "engine/result/result.h"
#include "engine/state/executor.h"
#include "types/value.h"
#include "zeq/ast.h"

#include <string>
#include <unordered_set>
#include <vector>

namespace zok {

void canonical_value_text_into(const Value& value, std::string& out);
std::string canonical_value_text(const Value& value);

bool order_by_less(const std::vector<std::string>& keys, const ResultRow& a, const ResultRow& b);
void order_result_rows(std::vector<ResultRow>& rows, const std::vector<std::string>& keys);

std::vector<std::string> distinct_key_texts(const std::vector<std::string>& columns, const ResultRow& row);
std::vector<ResultRow> distinct_filter(std::vector<ResultRow> rows, const std::vector<std::string>& columns,
                                       std::unordered_set<std::string>& seen);
std::vector<ResultRow> distinct_rows(std::vector<ResultRow> rows, const std::vector<ProjectionItem>& items);

// HAVING: keeps the rows whose map form passes the filter with the bound
// parameters (Exists is false there).
void retain_matching_rows(std::vector<ResultRow>& rows, const FilterExpr& filter, const Executor& ex);

std::vector<Row> result_rows_to_maps(std::vector<ResultRow> rows);

}  // namespace zok
