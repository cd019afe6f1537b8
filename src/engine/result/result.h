// Rows of an answer and the outcome of one statement.
//
// A ResultRow carries no column order: the `columns` of its Rows result give
// the order, and every reader looks a column up by name; an absent name
// reads as Null.
#pragma once

#include "types/value.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zok {

struct ResultRow {
  // One (name, value) pair: the form of every one-entry row.
  struct Single {
    std::string name;
    Value value;
  };
  std::variant<Single, Row> form;

  bool is_single() const { return form.index() == 0; }
};

struct StatementResult {
  struct Rows {
    std::vector<std::string> columns;
    std::vector<ResultRow> rows;
  };
  struct Affected {
    uint64_t count = 0;
  };
  struct Ok {
    std::string message;
  };
  struct Empty {};
  struct Error {
    std::string message;
  };
  // Alternatives in this order; the index is the variant's number.
  std::variant<Rows, Affected, Ok, Empty, Error> v;

  static StatementResult rows(std::vector<std::string> columns, std::vector<ResultRow> rows) {
    return {Rows{std::move(columns), std::move(rows)}};
  }
  static StatementResult affected(uint64_t count) { return {Affected{count}}; }
  static StatementResult ok(std::string message) { return {Ok{std::move(message)}}; }
  static StatementResult empty() { return {Empty{}}; }
  static StatementResult error(std::string message) { return {Error{std::move(message)}}; }
};

// A one-entry map becomes Single; any other map (the empty one too) stays a map.
ResultRow result_row_into_pair(Row row);
// The value under `name` (byte-equal), or nullptr.
const Value* result_row_get(const ResultRow& row, std::string_view name);
std::vector<std::string> result_row_names(const ResultRow& row);
Row result_row_to_map(const ResultRow& row);
// Hands the map of a Map row over without copying.
Row result_row_into_map(ResultRow&& row);

std::string format_statement_result(const StatementResult& result);

}  // namespace zok
