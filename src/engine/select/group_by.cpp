/*
 * Groups a select's rows by a hashed text key and folds its aggregates in one pass. The check
 * refuses projections that grouping cannot answer before a row is read. Each row's key then finds
 * its group, whose state gathers counts, sums and extremes under the aggregates' labels.
 * Afterwards each group becomes one row by looking the same labels up again, and HAVING, ORDER BY,
 * DISTINCT and LIMIT work on those rows. Without input rows there are no groups, so the result is
 * empty.
 */
#include "engine/select/group_by.h"

#include "engine/select/aggregate_state.h"
#include "engine/select/ordering.h"
#include "engine/select/projection.h"
#include "types/value_compare.h"

#include <fmt/format.h>

#include <algorithm>

namespace zok {

namespace {

// The returned reference points into the row or at a shared static Null, so it must not outlive
// the row. A missing field and a stored Null look the same to callers.
const Value& field_or_null(const Row& row, const std::string& name) {
  static const Value kNull;
  auto it = row.find(name);
  return it == row.end() ? kNull : it->second;
}

std::optional<double> numeric(const Value& v) {
  if (const auto* i = v.get_if<int64_t>()) return static_cast<double>(*i);
  if (const auto* d = v.get_if<double>()) return *d;
  return std::nullopt;
}

struct LabelledItem {
  ProjectionKind kind;
  std::string field;
  std::string label;
};

}  // namespace

std::optional<StatementResult> group_by_check(const SelectStatement& select) {
  const auto& items = select.projection;
  if (std::none_of(items.begin(), items.end(), [](const ProjectionItem& i) { return is_aggregate_kind(i.item_kind()); })) {
    return StatementResult::error("GROUP BY без агрегаций пока не поддерживается");
  }
  for (const ProjectionItem& item : items) {
    const ProjectionItem& inner = inner_item(item);
    if (is_aggregate_kind(inner.kind())) continue;
    if (const auto* s = std::get_if<ProjectionItem::Simple>(&inner.node)) {
      // A plain field must be a grouping key, since the group state keeps the values of those
      // fields only.
      if (std::find(select.group_by.begin(), select.group_by.end(), s->field) == select.group_by.end()) {
        return StatementResult::error(fmt::format("поле '{}' не входит в GROUP BY", s->field));
      }
      continue;
    }
    return StatementResult::error("GROUP BY с linked/shape/window-полями пока не поддерживается");
  }
  return std::nullopt;
}

// Each value is preceded by its field's name, so grouping by a and b gives a=...|b=... in the
// written order. A row without the field joins those holding Null.
std::string group_key(const Row& row, const std::vector<std::string>& group_by) {
  std::string key;
  for (std::size_t i = 0; i < group_by.size(); ++i) {
    if (i) key += '|';
    key += group_by[i];
    key += '=';
    canonical_value_text_into(field_or_null(row, group_by[i]), key);
  }
  return key;
}

StatementResult group_select_rows(const Executor& ex, const std::vector<Row>& rows, const SelectStatement& select) {
  if (auto refused = group_by_check(select)) return std::move(*refused);
  // Each distinct label once, so an item and its aliased twin count a row once.
  std::vector<LabelledItem> labels;
  for (const ProjectionItem& item : select.projection) {
    const ProjectionItem& inner = inner_item(item);
    if (!is_aggregate_kind(inner.kind())) continue;
    std::string label = aggregate_label(inner);
    if (std::any_of(labels.begin(), labels.end(), [&](const LabelledItem& l) { return l.label == label; })) continue;
    labels.push_back({inner.kind(), std::string(*aggregate_field(inner)), std::move(label)});
  }
  std::unordered_map<std::string, std::size_t> index;
  std::vector<GroupState> groups;
  for (const Row& row : rows) {
    // The new group's position is the size before the push, so the fifth distinct key gets 4.
    // Positions stay good as the vector grows, and output starts in order of first appearance.
    auto [it, fresh] = index.try_emplace(group_key(row, select.group_by), groups.size());
    if (fresh) {
      GroupState g;
      for (const std::string& name : select.group_by) g.values.insert_or_assign(name, value_clone(field_or_null(row, name)));
      groups.push_back(std::move(g));
    }
    GroupState& g = groups[it->second];
    for (const LabelledItem& l : labels) {
      const Value& v = field_or_null(row, l.field);  // "*" reads no field: Null
      switch (l.kind) {
        case ProjectionKind::AggCount:
          // Over the values 2, Null and 4, count(*) gives 3 and a count of the field gives 2.
          if (l.field == "*" || !v.is_null()) ++g.counts[l.label];
          break;
        case ProjectionKind::AggSum:
          if (auto x = numeric(v)) g.sums[l.label] += *x;
          break;
        case ProjectionKind::AggAvg:
          if (auto x = numeric(v)) {
            // Sum and count grow together, so values that are not numbers do not lower the
            // average: 2, Null and 4 give 6 / 2 = 3.
            g.avg_sums[l.label] += *x;
            ++g.avg_counts[l.label];
          }
          break;
        case ProjectionKind::AggMax:
        case ProjectionKind::AggMin: {
          if (v.is_null()) break;
          auto& map = l.kind == ProjectionKind::AggMax ? g.maxes : g.mins;
          const auto want = l.kind == ProjectionKind::AggMax ? std::weak_ordering::greater : std::weak_ordering::less;
          auto m = map.find(l.label);
          // The first non-null value starts the extreme; later ones replace it only when strictly
          // beyond it, so ties keep the first.
          if (m == map.end()) {
            map.emplace(l.label, value_clone(v));
          } else if (compare_values(v, m->second) == want) {
            m->second = value_clone(v);
          }
          break;
        }
        default:
          break;
      }
    }
  }
  std::vector<ResultRow> out;
  out.reserve(groups.size());
  for (GroupState& g : groups) {
    Row row;
    for (const ProjectionItem& outer : select.projection) {
      const auto* a = std::get_if<ProjectionItem::Aliased>(&outer.node);
      const ProjectionItem& item = a ? *a->field : outer;
      if (const auto* s = std::get_if<ProjectionItem::Simple>(&item.node)) {
        row.insert_or_assign(a ? a->alias : s->field, value_clone(field_or_null(g.values, s->field)));
        continue;
      }
      const std::string label = aggregate_label(item);
      Value value;
      switch (item.kind()) {
        case ProjectionKind::AggCount: {
          auto it = g.counts.find(label);
          value = Value::int64(static_cast<int64_t>(it == g.counts.end() ? 0 : it->second));
          break;
        }
        case ProjectionKind::AggSum: {
          auto it = g.sums.find(label);
          // A sum without numeric input is 0, not Null; MAX and MIN below give Null when they saw
          // no value.
          value = Value::float64(it == g.sums.end() ? 0.0 : it->second);
          break;
        }
        case ProjectionKind::AggAvg: {
          auto n = g.avg_counts.find(label);
          auto s = g.avg_sums.find(label);
          const bool none = n == g.avg_counts.end() || n->second == 0;
          value = Value::float64(none ? 0.0 : s->second / static_cast<double>(n->second));
          break;
        }
        case ProjectionKind::AggMax:
        case ProjectionKind::AggMin: {
          auto& map = item.kind() == ProjectionKind::AggMax ? g.maxes : g.mins;
          auto it = map.find(label);
          value = it == map.end() ? Value::null() : value_clone(it->second);
          break;
        }
        default:
          continue;
      }
      // The value stands under both its alias and its label while HAVING and ORDER BY run. The
      // alias copy comes first because the next line moves the value away.
      if (a && a->alias != label) row.insert_or_assign(a->alias, value_clone(value));
      row.insert_or_assign(label, std::move(value));
    }
    out.push_back(result_row_into_pair(std::move(row)));
  }
  // HAVING goes first so that the limit counts only groups that pass it.
  if (select.having) retain_matching_rows(out, *select.having, ex);
  if (!select.order_by.empty()) order_result_rows(out, select.order_by);
  if (select.distinct) out = distinct_rows(std::move(out), select.projection);
  if (select.limit && out.size() > *select.limit) out.resize(*select.limit);
  std::vector<std::string> columns = result_columns(select.projection, out);
  return StatementResult::rows(std::move(columns), std::move(out));
}

}  // namespace zok
