/*
 * Answers a one-field GROUP BY by walking one index in key order and closing a group whenever the
 * grouped value changes, so sums and a count are held for one group at a time. streamed_group_by
 * first settles whether the statement, an index and a key range fit. Then each visible entry is
 * decoded into a row, judged by the filter and added to the running group, and build_group_row
 * turns a finished group into output. An empty optional means the select was declined, which can
 * still happen in the middle of the walk; the groups built so far are then dropped.
 */
#include "engine/select/group_by_index.h"

#include "engine/access/filter_clause.h"
#include "engine/access/scan.h"
#include "engine/optimizer/key_operand.h"
#include "engine/optimizer/plan_cache.h"
#include "engine/select/aggregate_state.h"
#include "engine/select/aggregate_steps.h"
#include "engine/select/entry_scan.h"
#include "engine/select/eval_filter.h"
#include "engine/select/fast_path_trace.h"
#include "engine/select/ordering.h"
#include "engine/select/projection.h"
#include "types/key.h"

#include <algorithm>
#include <cmath>

namespace zok {

namespace {

// Int64 is widened to double, so integers beyond 2^53 may lose low bits in a sum. Null, text and
// other kinds give none and add nothing.
std::optional<double> numeric(const Value& v) {
  if (const auto* i = v.get_if<int64_t>()) return static_cast<double>(*i);
  if (const auto* d = v.get_if<double>()) return *d;
  return std::nullopt;
}

bool fixed_width(ValueTag kind) { return kind == ValueTag::Int64 || kind == ValueTag::Float64 || kind == ValueTag::Bool; }

}  // namespace

// An aliased aggregate enters the row twice, under its alias and under its own label, while an
// aliased group field enters under the alias alone. A plain item naming another field is skipped.
ResultRow build_group_row(const std::vector<ProjectionItem>& items, const std::string& field, const Value& group,
                          const std::unordered_map<std::string, double>& sums, uint64_t count) {
  Row row;
  for (const ProjectionItem& outer : items) {
    const auto* a = std::get_if<ProjectionItem::Aliased>(&outer.node);
    const ProjectionItem& item = a ? *a->field : outer;
    std::string label;
    Value value;
    if (const auto* s = std::get_if<ProjectionItem::AggSum>(&item.node)) {
      // A field has an entry only once some row of the group gave it a number, so a group without
      // numbers sums to 0.0.
      auto it = sums.find(s->field);
      value = Value::float64(it == sums.end() ? 0.0 : it->second);
      label = aggregate_label(item);
    } else if (std::holds_alternative<ProjectionItem::AggCount>(item.node)) {
      value = Value::int64(static_cast<int64_t>(count));
      label = "count(*)";
    } else if (const auto* p = std::get_if<ProjectionItem::Simple>(&item.node); p && p->field == field) {
      row.insert_or_assign(a ? a->alias : field, value_clone(group));
      continue;
    } else {
      continue;
    }
    if (a) row.insert_or_assign(a->alias, value_clone(value));
    row.insert_or_assign(std::move(label), std::move(value));
  }
  return result_row_into_pair(std::move(row));
}

// Reads select.group_by.front(), so the caller must pass at least one grouped field, and only that
// first one is used.
std::optional<StatementResult> streamed_group_by(const Executor& ex, const SelectStatement& select,
                                                 const TableSchema& schema, uint64_t reader) {
  const std::string& f = select.group_by.front();
  // Only f and "-f" can be served, since the walk yields groups in key order or, reversed, in the
  // opposite one.
  for (const std::string& key : select.order_by) {
    if (key != f && key != "-" + f) return std::nullopt;
  }
  std::vector<std::string> sums;
  bool count_wanted = false;
  for (const ProjectionItem& outer : select.projection) {
    const ProjectionItem& item = inner_item(outer);
    if (const auto* s = std::get_if<ProjectionItem::Simple>(&item.node)) {
      if (s->field != f) return std::nullopt;
    } else if (const auto* c = std::get_if<ProjectionItem::AggCount>(&item.node)) {
      if (c->field != "*") return std::nullopt;
      count_wanted = true;
    } else if (const auto* s = std::get_if<ProjectionItem::AggSum>(&item.node)) {
      // A field summed by two items is listed once; listed twice, a value of 3 would add 6 to the
      // shared total.
      if (std::find(sums.begin(), sums.end(), s->field) == sums.end()) sums.push_back(s->field);
    } else {
      return std::nullopt;
    }
  }
  if (sums.empty() && !count_wanted) return std::nullopt;
  auto def = std::find_if(schema.indexes.begin(), schema.indexes.end(), [&](const IndexDef& d) {
    return !d.fts && !d.vector && !d.fields.empty() && std::find(d.fields.begin(), d.fields.end(), f) != d.fields.end() &&
           index_carries(d, sums);
  });
  if (def == schema.indexes.end()) return std::nullopt;
  // Every key field before f must be pinned by an equality. With an index on (a, f) and no
  // equality on a, f = 1 could turn up under a = 1 and again under a = 2, and the walk would emit
  // that group twice.
  const std::size_t p = static_cast<std::size_t>(std::find(def->fields.begin(), def->fields.end(), f) - def->fields.begin());
  const std::vector<FilterClause> conjuncts = select.filter ? and_conjuncts(*select.filter) : std::vector<FilterClause>{};
  for (std::size_t i = 0; i < p; ++i) {
    if (std::none_of(conjuncts.begin(), conjuncts.end(),
                     [&](const FilterClause& c) { return c.field == def->fields[i] && c.op == CmpOp::Eq; })) {
      return std::nullopt;
    }
  }
  const AccessPath path = cached_access_path(ex, schema.name, select.filter ? &*select.filter : nullptr);
  const IndexScan* scan = std::get_if<IndexScan>(&path.node);
  Bytes lo, hi;
  if (scan && scan->index == def->name) {
    auto range = scan_key_range(*scan, def->fields.size());
    if (!range) return std::nullopt;
    lo = std::move(range->first);
    hi = std::move(range->second);
  } else if (p > 0) {
    // The planner read another index; the equality prefix still bounds the
    // walk over this one (every entry is judged by the filter below).
    std::vector<Value> prefix;
    for (std::size_t i = 0; i < p; ++i) {
      auto c = std::find_if(conjuncts.begin(), conjuncts.end(),
                            [&](const FilterClause& x) { return x.field == def->fields[i] && x.op == CmpOp::Eq; });
      // An equality operand that has no key form, or is Null, cannot bound the walk, so the select
      // is declined.
      auto v = index_key_operand(schema, c->field, CmpOp::Eq, operand_value(c->value, ex.session.params));
      if (!v || v->is_null()) return std::nullopt;
      prefix.push_back(std::move(*v));
    }
    lo = encode_composite_key(prefix);
    hi = key_upper_bound(prefix, p);
    // The planner's scan belongs to another index; clearing it keeps the zero adjustment below
    // from using that index's key.
    scan = nullptr;
  } else {
    return std::nullopt;
  }
  // Soundness: typed keys, a filter the entry rows can answer.
  std::optional<std::vector<ValueTag>> kinds = index_key_kinds(schema, *def);
  if (!kinds || !select.filter || !pure_conjunction(*select.filter)) return std::nullopt;
  if (!index_carries(*def, filter_field_names(*select.filter))) return std::nullopt;
  // LIMIT counts as ordered because it keeps the first groups, so the key order decides which ones
  // survive.
  const bool ordered = !select.order_by.empty() || select.limit.has_value();
  if (ordered && !fixed_width((*kinds)[p]) && !((*kinds)[p] == ValueTag::Text && def->fields.size() == 1)) {
    return std::nullopt;
  }
  // Float64 has two zeros that compare equal, so an inclusive bound at zero has to take in both: f
  // >= 0.0 must also reach entries of -0.0. A wider range adds no wrong row, since the filter
  // still judges each entry.
  if (scan && def->fields.size() == 1 && (*kinds)[0] == ValueTag::Float64) {
    if (auto v = decode_key_as(scan->key, ValueTag::Float64); v && !v->is_null()) {
      if (scan->op == CmpOp::GtEq) lo = encode_key(float_zero_floor(*v));
      if (scan->op == CmpOp::LtEq) hi = encode_key(float_zero_ceiling(*v));
    }
  }
  const IndexTree* index = schema_tree(ex, schema.name, def->name);
  // An index that does not hold every row would give counts and sums that are too small.
  if (!index || !indexes_complete(ex, schema.name)) return std::nullopt;

  // These are the fields for which Null and the empty text must be told apart: the filter may
  // answer differently for them, and for a text f they are two groups. A field that is only summed
  // is left out, because neither value adds to a sum.
  std::set<std::string> sensitive;
  for (std::string& name : filter_field_names(*select.filter)) sensitive.insert(std::move(name));
  if ((*kinds)[p] == ValueTag::Text) sensitive.insert(f);
  std::vector<std::string> needed = filter_field_names(*select.filter);
  for (const std::string& name : sums) needed.push_back(name);
  needed.push_back(f);
  std::sort(needed.begin(), needed.end());
  needed.erase(std::unique(needed.begin(), needed.end()), needed.end());
  // kinds and needed are moved into the decoder, so whatever reads them has to stand above this
  // line.
  EntryDecoder decoder{&index->def, std::move(*kinds), std::move(sensitive), !index->def.include.empty(),
                       std::move(needed)};

  std::vector<ResultRow> out;
  std::optional<Value> current;
  std::string current_text;
  std::unordered_map<std::string, double> group_sums;
  uint64_t count = 0;
  bool declined = false;
  Row row;
  std::string text;
  // An entry row without f is grouped as Null; the static gives the reference below something to
  // bind to.
  static const Value kNull;
  const bool read = for_each_visible_entry(ex, index->tree, lo, hi, reader, [&](BytesView key, BytesView payload) {
    if (!decoder.decode(key, payload, row)) {
      declined = true;
      return false;
    }
    if (!eval_filter(ex, row, *select.filter, reader)) return true;
    auto it = row.find(f);
    const Value& v = it == row.end() ? kNull : it->second;
    // NaN has no place in value order, so it declines an ordered select; without ORDER BY or LIMIT
    // it is just another group.
    if (ordered) {
      if (const double* d = v.get_if<double>(); d && std::isnan(*d)) {
        declined = true;
        return false;
      }
    }
    text.clear();
    canonical_value_text_into(v, text);
    // With f = 3, 3, 5 and x = 1, 2, 4, the third entry closes group 3 with count 2 and sum 3,
    // clears the sums and starts group 5 at count 1. The loop below then adds that entry's own 4,
    // so the clearing has to come first.
    if (current && text == current_text) {
      ++count;
    } else {
      if (current) out.push_back(build_group_row(select.projection, f, *current, group_sums, count));
      current = value_clone(v);
      current_text = text;
      group_sums.clear();
      count = 1;
    }
    for (const std::string& name : sums) {
      auto s = row.find(name);
      if (s == row.end()) continue;
      if (auto x = numeric(s->second)) group_sums[name] += *x;
    }
    return true;
  });
  if (declined || !read) return std::nullopt;
  // No change of value follows the last group, so it is closed here; when no entry passed the
  // filter there is no group and no row.
  if (current) out.push_back(build_group_row(select.projection, f, *current, group_sums, count));
  // Reversal comes before the cut: groups 1, 2, 3 under "-f" with LIMIT 2 give 3, 2, while cutting
  // first would give 2, 1.
  if (!select.order_by.empty() && select.order_by.front().starts_with('-')) std::reverse(out.begin(), out.end());
  if (select.limit && out.size() > *select.limit) out.resize(*select.limit);
  note_fast_path(FastPath::StreamedGroupBy);
  std::vector<std::string> columns = result_columns(select.projection, out);
  return StatementResult::rows(std::move(columns), std::move(out));
}

}  // namespace zok
