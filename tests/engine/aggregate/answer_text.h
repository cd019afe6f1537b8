// Select answers as comparable text: the columns, then each row as its
// columns' "name=debug text" in name order; rows in answer order or sorted
// (groups without ORDER BY come in no fixed order).
#pragma once

#include "engine/result/result.h"
#include "types/value.h"

#include <algorithm>
#include <string>
#include <vector>

namespace zok::test {

inline std::string row_text(const ResultRow& row) {
  Row map = result_row_to_map(row);
  std::vector<std::string> parts;
  for (const auto& [name, value] : map) parts.push_back(name + "=" + value_debug_text(value));
  std::sort(parts.begin(), parts.end());
  std::string out = "{";
  for (const std::string& p : parts) out += p + ";";
  return out + "}";
}

inline std::string answer_text(const StatementResult& r, bool sorted_rows = false) {
  if (const auto* e = std::get_if<StatementResult::Error>(&r.v)) return "Error " + e->message;
  const auto* rows = std::get_if<StatementResult::Rows>(&r.v);
  if (!rows) return "not rows: " + format_statement_result(r);
  std::string out = "[";
  for (const std::string& c : rows->columns) out += c + ",";
  out += "]";
  std::vector<std::string> texts;
  for (const ResultRow& row : rows->rows) texts.push_back(row_text(row));
  if (sorted_rows) std::sort(texts.begin(), texts.end());
  for (const std::string& t : texts) out += t;
  return out;
}

}  // namespace zok::test

namespace zok::test {

// The text answer_text gives for these columns and row texts.
inline std::string expected_answer(const std::vector<std::string>& columns, std::vector<std::string> rows,
                                   bool sorted_rows) {
  std::string out = "[";
  for (const std::string& c : columns) out += c + ",";
  out += "]";
  if (sorted_rows) std::sort(rows.begin(), rows.end());
  for (const std::string& r : rows) out += r;
  return out;
}

}  // namespace zok::test
