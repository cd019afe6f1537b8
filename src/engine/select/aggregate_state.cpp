/*
 * Folds field values into running aggregates and turns them into one labelled answer row.
 * accumulate_row and accumulate_fields count the row and pass its fields to accumulate_value; a
 * caller that feeds accumulate_value directly, as the index scan does, must raise `rows` itself.
 * finalize_aggregate then reads the state without changing it, and aggregate_result_row collects
 * its pairs. The state belongs to the caller, and nothing is kept here between calls.
 */
#include "engine/select/aggregate_state.h"

#include "engine/select/projection.h"
#include "types/value_compare.h"

#include <algorithm>

namespace zok {

namespace {

// Int64 is widened to double, so whole numbers beyond 2^53 may be rounded: 9007199254740993 is
// summed as 9007199254740992. Other kinds, Bool and text among them, give none.
std::optional<double> numeric(const Value& v) {
  if (const auto* i = v.get_if<int64_t>()) return static_cast<double>(*i);
  if (const auto* d = v.get_if<double>()) return *d;
  return std::nullopt;
}

template <typename Map, typename T>
T get_or(const Map& map, const std::string& key, T fallback) {
  auto it = map.find(key);
  return it == map.end() ? fallback : it->second;
}

}  // namespace

AggState new_agg_state() { return AggState{}; }

// The result refers into `item`, so it must not outlive it.
const ProjectionItem& inner_item(const ProjectionItem& item) {
  if (const auto* a = std::get_if<ProjectionItem::Aliased>(&item.node)) return *a->field;
  return item;
}

// A range test on enumerator order: the aggregate kinds must stay adjacent, with AggCount first
// and AggMin last, or this answers wrongly.
bool is_aggregate_kind(ProjectionKind kind) {
  return kind >= ProjectionKind::AggCount && kind <= ProjectionKind::AggMin;
}

// An Aliased item gives none, so callers unwrap it with inner_item first. The view points into the
// item's own string.
std::optional<std::string_view> aggregate_field(const ProjectionItem& item) {
  return std::visit(
      [](const auto& n) -> std::optional<std::string_view> {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, ProjectionItem::AggCount> || std::is_same_v<T, ProjectionItem::AggSum> ||
                      std::is_same_v<T, ProjectionItem::AggAvg> || std::is_same_v<T, ProjectionItem::AggMax> ||
                      std::is_same_v<T, ProjectionItem::AggMin>) {
          return std::string_view(n.field);
        } else {
          return std::nullopt;
        }
      },
      item.node);
}

bool is_count_star(const ProjectionItem& item) {
  const auto* c = std::get_if<ProjectionItem::AggCount>(&inner_item(item).node);
  return c && c->field == "*";
}

void accumulate_value(AggState& state, const std::string& field, const Value& value) {
  // Null leaves before any map is touched, so count(f) skips it and a field with nothing but Nulls
  // keeps no entry.
  if (value.is_null()) return;
  ++state.counts[field];
  // Averages divide by the count of numbers, not of values. For 4, Null, "x" and 10, counts is 3
  // and the sum 14, while avg_counts is 2 and the average 7.
  if (auto x = numeric(value)) {
    state.sums[field] += *x;
    state.avg_sums[field] += *x;
    ++state.avg_counts[field];
  }
  // The state keeps its own clone because the source row may not last: the index scan reuses one
  // Row and clears it for each entry.
  if (auto it = state.maxes.find(field); it == state.maxes.end()) {
    state.maxes.emplace(field, value_clone(value));
  } else if (compare_values(value, it->second) == std::weak_ordering::greater) {
    it->second = value_clone(value);
  }
  if (auto it = state.mins.find(field); it == state.mins.end()) {
    state.mins.emplace(field, value_clone(value));
  } else if (compare_values(value, it->second) == std::weak_ordering::less) {
    it->second = value_clone(value);
  }
}

void accumulate_row(AggState& state, const Row& row) {
  ++state.rows;
  for (const auto& [field, value] : row) accumulate_value(state, field, value);
}

// A row that holds none of the fields still raises `rows`, which count(*) reads.
void accumulate_fields(AggState& state, const Row& row, const std::vector<std::string>& fields) {
  ++state.rows;
  for (const std::string& f : fields) {
    if (auto it = row.find(f); it != row.end()) accumulate_value(state, f, it->second);
  }
}

std::vector<std::string> aggregate_item_fields(const std::vector<ProjectionItem>& items) {
  std::vector<std::string> out;
  for (const ProjectionItem& item : items) {
    auto f = aggregate_field(inner_item(item));
    if (!f || *f == "*") continue;
    // Each field must appear once: for count(a) and max(a), a second `a` would feed every value
    // twice and double the count.
    if (std::find(out.begin(), out.end(), *f) == out.end()) out.emplace_back(*f);
  }
  return out;
}

// The counts, maxes and mins are left alone too, so a field fed only here answers 0 for count and
// Null for max and min.
void add_to_sum(AggState& state, std::string_view field, const Value& value) {
  if (auto x = numeric(value)) state.sums[std::string(field)] += *x;
}

// An alias is finalized through the item it wraps and replaces only the label; the value is the
// same.
std::optional<std::pair<std::string, Value>> finalize_aggregate(const AggState& state, const ProjectionItem& item) {
  if (const auto* a = std::get_if<ProjectionItem::Aliased>(&item.node)) {
    auto inner = finalize_aggregate(state, *a->field);
    if (!inner) return std::nullopt;
    return std::pair{a->alias, std::move(inner->second)};
  }
  const std::optional<std::string_view> field = aggregate_field(item);
  if (!field) return std::nullopt;
  const std::string f(*field);
  std::string label = aggregate_label(item);
  // A field without an entry answers 0 for count, 0.0 for sum and average, and Null for max and
  // min.
  switch (item.kind()) {
    case ProjectionKind::AggCount:
      if (f == "*") return std::pair{std::move(label), Value::int64(static_cast<int64_t>(state.rows))};
      return std::pair{std::move(label),
                       Value::int64(static_cast<int64_t>(get_or(state.counts, f, uint64_t{0})))};
    case ProjectionKind::AggSum:
      return std::pair{std::move(label), Value::float64(get_or(state.sums, f, 0.0))};
    case ProjectionKind::AggAvg: {
      const uint64_t n = get_or(state.avg_counts, f, uint64_t{0});
      // The test on n keeps an average over no numbers from dividing zero by zero, which would
      // give NaN.
      const double avg = n == 0 ? 0.0 : get_or(state.avg_sums, f, 0.0) / static_cast<double>(n);
      return std::pair{std::move(label), Value::float64(avg)};
    }
    case ProjectionKind::AggMax:
    case ProjectionKind::AggMin: {
      const auto& map = item.kind() == ProjectionKind::AggMax ? state.maxes : state.mins;
      auto it = map.find(f);
      return std::pair{std::move(label), it == map.end() ? Value::null() : value_clone(it->second)};
    }
    default:
      return std::nullopt;
  }
}

ResultRow aggregate_result_row(const AggState& state, const std::vector<ProjectionItem>& items) {
  Row row;
  for (const ProjectionItem& item : items) {
    const auto* a = std::get_if<ProjectionItem::Aliased>(&item.node);
    // The wrapped item is passed, not the alias, so that pair->first is the aggregate's own label.
    // An aliased item then appears in the row under both names.
    auto pair = finalize_aggregate(state, a ? *a->field : item);
    if (!pair) continue;
    if (a) {
      // The clone has to come before the next line, which moves the value away. When alias and
      // label are equal, one entry is enough.
      if (a->alias != pair->first) row.insert_or_assign(a->alias, value_clone(pair->second));
      row.insert_or_assign(std::move(pair->first), std::move(pair->second));
    } else {
      row.insert_or_assign(std::move(pair->first), std::move(pair->second));
    }
  }
  return result_row_into_pair(std::move(row));
}

// Works on whole rows without an AggState, by the same rule as counts: a missing field or a Null
// is not counted.
uint64_t count_field(const std::vector<Row>& rows, std::string_view field) {
  uint64_t n = 0;
  for (const Row& row : rows) {
    auto it = row.find(field);
    if (it != row.end() && !it->second.is_null()) ++n;
  }
  return n;
}

Row single_field_row(std::string name, Value value) {
  Row row;
  row.emplace(std::move(name), std::move(value));
  return row;
}

}  // namespace zok
