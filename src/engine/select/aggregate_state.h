// The running values of count, sum, avg, max and min over rows or index
// entries, and the answer row they make. Counts are u64, every sum and
// average f64; max and min keep the first of equal values (compare_values),
// so an Int64 3 seen before a Float64 3.0 stays.
//
// `sums` and `avg_sums` take the same numbers from accumulate_row;
// add_to_sum feeds `sums` alone (index-only sums), so an average over a
// field fed that way stays 0.0. A field that never received a value has no
// entry: absence, not zero, is the initial state.
#pragma once

#include "types/value.h"
#include "zeq/ast.h"
#include "engine/result/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zok {

struct AggState {
  std::unordered_map<std::string, uint64_t> counts;
  std::unordered_map<std::string, double> sums;
  std::unordered_map<std::string, double> avg_sums;
  std::unordered_map<std::string, uint64_t> avg_counts;
  std::unordered_map<std::string, Value> maxes;
  std::unordered_map<std::string, Value> mins;
  uint64_t rows = 0;
};

AggState new_agg_state();
void accumulate_row(AggState& state, const Row& row);
// One field's value into the state; `rows` is not touched.
void accumulate_value(AggState& state, const std::string& field, const Value& value);
// One row, feeding only the named fields: the same answers for items over
// those fields as accumulate_row, without keeping every other field.
void accumulate_fields(AggState& state, const Row& row, const std::vector<std::string>& fields);
// The distinct fields the aggregate items read ("*" left out).
std::vector<std::string> aggregate_item_fields(const std::vector<ProjectionItem>& items);
void add_to_sum(AggState& state, std::string_view field, const Value& value);
// (label, value) of an aggregate item, none for any other item.
std::optional<std::pair<std::string, Value>> finalize_aggregate(const AggState& state, const ProjectionItem& item);
ResultRow aggregate_result_row(const AggState& state, const std::vector<ProjectionItem>& items);
uint64_t count_field(const std::vector<Row>& rows, std::string_view field);
Row single_field_row(std::string name, Value value);

// The item an Aliased wraps (one level), else the item itself.
const ProjectionItem& inner_item(const ProjectionItem& item);
bool is_aggregate_kind(ProjectionKind kind);
// The field an aggregate item names ("*" for count(*)), or none.
std::optional<std::string_view> aggregate_field(const ProjectionItem& item);
bool is_count_star(const ProjectionItem& item);

}  // namespace zok
