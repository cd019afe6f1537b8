/*
 * Converts answer rows between their one-pair and map forms and words a statement's outcome as a
 * short Russian text. The readers test for Single first and otherwise take the map, which holds
 * because the variant has just these two forms.
 */
#include "engine/result/result.h"

#include <fmt/format.h>

namespace zok {

ResultRow result_row_into_pair(Row row) {
  if (row.size() != 1) return ResultRow{std::move(row)};
  // Map keys are const in place; extracting the node allows the name to be moved out instead of
  // copied.
  auto node = row.extract(row.begin());
  return ResultRow{ResultRow::Single{std::move(node.key()), std::move(node.mapped())}};
}

// The pointer leads into `row` and is good only while the row lives unchanged.
const Value* result_row_get(const ResultRow& row, std::string_view name) {
  if (const auto* single = std::get_if<ResultRow::Single>(&row.form)) {
    return single->name == name ? &single->value : nullptr;
  }
  const auto& map = std::get<Row>(row.form);
  const auto it = map.find(name);
  return it == map.end() ? nullptr : &it->second;
}

std::vector<std::string> result_row_names(const ResultRow& row) {
  if (const auto* single = std::get_if<ResultRow::Single>(&row.form)) return {single->name};
  const auto& map = std::get<Row>(row.form);
  std::vector<std::string> names;
  names.reserve(map.size());
  for (const auto& entry : map) names.push_back(entry.first);
  return names;
}

Row result_row_to_map(const ResultRow& row) {
  if (const auto* single = std::get_if<ResultRow::Single>(&row.form)) {
    Row map;
    map.emplace(single->name, single->value);
    return map;
  }
  return std::get<Row>(row.form);
}

Row result_row_into_map(ResultRow&& row) {
  if (auto* single = std::get_if<ResultRow::Single>(&row.form)) {
    Row map;
    map.emplace(std::move(single->name), std::move(single->value));
    return map;
  }
  // std::get yields a reference here, so without std::move the map would be copied.
  return std::move(std::get<Row>(row.form));
}

// Text needs an overload for each alternative of the variant; a new one without it fails to
// compile.
std::string format_statement_result(const StatementResult& result) {
  struct Text {
    std::string operator()(const StatementResult::Rows& r) const {
      return fmt::format("{} строк(а)", r.rows.size());
    }
    std::string operator()(const StatementResult::Affected& a) const {
      return fmt::format("затронуто {} записей", a.count);
    }
    std::string operator()(const StatementResult::Ok& o) const { return o.message; }
    std::string operator()(const StatementResult::Empty&) const { return "пусто"; }
    std::string operator()(const StatementResult::Error& e) const {
      return fmt::format("ошибка: {}", e.message);
    }
  };
  return std::visit(Text{}, result.v);
}

}  // namespace zok
