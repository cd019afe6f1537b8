// Counts and sums from the entries of the planned index scan, without
// reading records. The admission facts name "total" and "category"
// literally; on top of them every field the filter or an item reads must be
// a key or include field of the index, so the entry's row (typed key values
// and the decoded payload) answers the filter as the record would.
#include "engine/access/filter_clause.h"
#include "engine/access/scan.h"
#include "engine/select/aggregate_steps.h"
#include "engine/select/entry_scan.h"
#include "engine/select/fast_path_trace.h"
#include "types/key.h"

#include <algorithm>

namespace zok {

bool filter_has_field_outside(const std::optional<FilterExpr>& filter, const std::vector<std::string>& fields) {
  if (!filter) return false;
  for (const FilterClause& c : and_conjuncts(*filter)) {
    if (std::find(fields.begin(), fields.end(), c.field) == fields.end()) return true;
  }
  return false;
}

bool filter_mentions_category(const std::optional<FilterExpr>& filter) {
  if (!filter) return false;
  return std::visit(
      [](const auto& n) -> bool {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, FilterExpr::Clause>) {
          return n.clause.field == "category";
        } else if constexpr (std::is_same_v<T, FilterExpr::And> || std::is_same_v<T, FilterExpr::Or>) {
          return filter_mentions_category(std::optional<FilterExpr>(*n.left)) ||
                 filter_mentions_category(std::optional<FilterExpr>(*n.right));
        } else if constexpr (std::is_same_v<T, FilterExpr::Not>) {
          return filter_mentions_category(std::optional<FilterExpr>(*n.inner));
        } else {
          return false;
        }
      },
      filter->node);
}

std::vector<std::string> sum_fields_of(const std::vector<ProjectionItem>& items) {
  std::vector<std::string> out;
  for (const ProjectionItem& item : items) {
    if (const auto* s = std::get_if<ProjectionItem::AggSum>(&inner_item(item).node)) out.push_back(s->field);
  }
  return out;
}

// An entry's value against a clause: the filter's own comparison (loose
// equality, incomparable pairs false), never a stricter rule of its own.
bool clause_holds(const FilterClause& clause, const Value& value, const NameMap<Value>& params) {
  return eval_comparison(value, clause.op, clause.value, params);
}

std::optional<ResultRow> covering_scan(const AggregateRun& run, const AccessPath& path) {
  const IndexScan* scan = std::get_if<IndexScan>(&path.node);
  if (!scan || !run.filter || !run.pure) return std::nullopt;
  if (!std::all_of(run.items.begin(), run.items.end(), [](const ProjectionItem& i) {
        const ProjectionKind k = inner_item(i).kind();
        return k == ProjectionKind::AggCount || k == ProjectionKind::AggSum;
      })) {
    return std::nullopt;
  }
  auto def = std::find_if(run.schema.indexes.begin(), run.schema.indexes.end(),
                          [&](const IndexDef& d) { return d.name == scan->index; });
  if (def == run.schema.indexes.end() || def->fields.empty() || def->fts || def->vector) return std::nullopt;
  const IndexTree* index = schema_tree(run.ex, run.schema_name, scan->index);
  if (!index || !indexes_complete(run.ex, run.schema_name)) return std::nullopt;

  auto has = [](const std::vector<std::string>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
  };
  const bool total_included = has(def->include, "total");
  const bool category_reachable =
      has(def->include, "category") || has(def->fields, "category") || !filter_mentions_category(run.filter);
  const bool count_only = std::all_of(run.items.begin(), run.items.end(), [](const ProjectionItem& i) { return is_count_star(i); });
  const std::vector<std::string> sums = sum_fields_of(run.items);
  bool admitted = false;
  if (count_only) {
    admitted = category_reachable;
  } else if (!sums.empty()) {
    admitted = index_carries(*def, sums) && category_reachable && !filter_has_field_outside(run.filter, def->fields);
  } else {
    admitted = total_included && category_reachable;
  }
  if (!admitted) return std::nullopt;

  auto range = scan_key_range(*scan, def->fields.size());
  if (!range) return std::nullopt;
  auto& [lo, hi] = *range;
  if (def->fields.size() == 1 && declared_field_kind(run.schema, def->fields.front()) == ValueTag::Float64) {
    // Either zero as a bound reaches the other: they compare equal.
    if (auto v = decode_key_as(scan->key, ValueTag::Float64); v && !v->is_null()) {
      if (scan->op == CmpOp::GtEq) lo = encode_key(float_zero_floor(*v));
      if (scan->op == CmpOp::LtEq) hi = encode_key(float_zero_ceiling(*v));
    }
  }
  const bool whole = range_is_whole_filter(run, *def, scan->op, scan->key);
  std::optional<AggState> state = scan_index_entries(run, *index, lo, hi, !whole);
  if (!state) return std::nullopt;
  note_fast_path(FastPath::CoveringScan);
  return aggregate_result_row(*state, run.items);
}

}  // namespace zok
