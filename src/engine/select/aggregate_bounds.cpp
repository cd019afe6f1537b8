// max and min from the first and last visible keys: after an equality
// prefix of a composite index, or of a one-field index without a filter.
//
// A composite part orders by value only when it has a fixed width (a text
// part leads with its length), so the prefix form takes Int64, Float64 and
// Bool parts only. Empty keys (Null or missing) are passed over, except for
// a text field, where the empty text shares the key and counts. A zero or
// NaN at either end declines: -0.0 and 0.0 (and NaN with anything) compare
// equal, and the rows' order, which the index does not keep, picks one.
#include "engine/access/filter_clause.h"
#include "engine/access/scan.h"
#include "engine/optimizer/key_operand.h"
#include "engine/select/aggregate_steps.h"
#include "engine/select/fast_path_trace.h"
#include "types/key.h"

#include <algorithm>
#include <cmath>

namespace zok {

namespace {

bool is_btree(const IndexDef& def) { return !def.fts && !def.vector; }

bool fixed_width(ValueTag kind) { return kind == ValueTag::Int64 || kind == ValueTag::Float64 || kind == ValueTag::Bool; }

bool ambiguous_extreme(const Value& v) {
  const double* d = v.get_if<double>();
  return d && (*d == 0.0 || std::isnan(*d));
}

// The one field every item names, when all items are max or min.
std::optional<std::string> bounds_field(const std::vector<ProjectionItem>& items) {
  std::optional<std::string> field;
  for (const ProjectionItem& item : items) {
    const ProjectionItem& inner = inner_item(item);
    if (inner.kind() != ProjectionKind::AggMax && inner.kind() != ProjectionKind::AggMin) return std::nullopt;
    const std::string f(*aggregate_field(inner));
    if (field && *field != f) return std::nullopt;
    field = f;
  }
  return field;
}

std::optional<ResultRow> from_extremes(const AggregateRun& run, const std::string& field,
                                       const std::optional<Value>& first, const std::optional<Value>& last,
                                       FastPath path) {
  AggState state = new_agg_state();
  if (first) {
    if (ambiguous_extreme(*first) || ambiguous_extreme(*last)) return std::nullopt;
    accumulate_row(state, single_field_row(field, *first));
    accumulate_row(state, single_field_row(field, *last));
  }
  note_fast_path(path);
  return aggregate_result_row(state, run.items);
}

std::optional<ResultRow> prefix_bounds(const AggregateRun& run, const std::string& field) {
  if (!run.pure || run.conjuncts.empty()) return std::nullopt;
  if (!std::all_of(run.conjuncts.begin(), run.conjuncts.end(), [](const FilterClause& c) { return c.op == CmpOp::Eq; })) {
    return std::nullopt;
  }
  for (const IndexDef& def : run.schema.indexes) {
    if (!is_btree(def) || def.fields.size() < 2) continue;
    auto at = std::find(def.fields.begin(), def.fields.end(), field);
    if (at == def.fields.end() || at == def.fields.begin()) continue;
    const std::size_t k = static_cast<std::size_t>(at - def.fields.begin());
    bool all_keyed = std::all_of(run.conjuncts.begin(), run.conjuncts.end(), [&](const FilterClause& c) {
      return std::find(def.fields.begin(), def.fields.end(), c.field) != def.fields.end();
    });
    bool prefix_held = true;
    for (std::size_t i = 0; i < k && prefix_held; ++i) {
      prefix_held = std::any_of(run.conjuncts.begin(), run.conjuncts.end(),
                                [&](const FilterClause& c) { return c.field == def.fields[i]; });
    }
    if (!all_keyed || !prefix_held) continue;
    // This is the index; from here on a doubt declines. The prefix must be
    // the whole filter: one conjunct per prefix field and none after it.
    if (run.conjuncts.size() != k) return std::nullopt;
    for (const FilterClause& c : run.conjuncts) {
      if (std::find(def.fields.begin(), def.fields.begin() + static_cast<std::ptrdiff_t>(k), c.field) ==
          def.fields.begin() + static_cast<std::ptrdiff_t>(k)) {
        return std::nullopt;
      }
    }
    std::optional<std::vector<ValueTag>> kinds = index_key_kinds(run.schema, def);
    if (!kinds || !fixed_width((*kinds)[k])) return std::nullopt;
    std::vector<Value> prefix;
    for (std::size_t i = 0; i < k; ++i) {
      auto c = std::find_if(run.conjuncts.begin(), run.conjuncts.end(),
                            [&](const FilterClause& x) { return x.field == def.fields[i]; });
      auto v = index_key_operand(run.schema, c->field, CmpOp::Eq, operand_value(c->value, run.ex.session.params));
      if (!v || v->is_null()) return std::nullopt;
      prefix.push_back(std::move(*v));
    }
    const IndexTree* index = schema_tree(run.ex, run.schema_name, def.name);
    if (!index || !indexes_complete(run.ex, run.schema_name)) return std::nullopt;
    const Bytes lo = encode_composite_key(prefix);
    const Bytes hi = key_upper_bound(prefix, k);
    EntryDecoder decoder{&index->def, std::move(*kinds), {}, false, {}};
    std::optional<Value> first, last;
    bool bad = false;
    const bool read = for_each_visible_entry(run.ex, index->tree, lo, hi, run.reader, [&](BytesView key, BytesView) {
      auto parts = decoder.parts(key);
      if (!parts || parts->size() <= k) {
        bad = true;
        return false;
      }
      Value& v = (*parts)[k];
      if (v.is_null()) return true;
      if (!first) first = v;
      last = std::move(v);
      return true;
    });
    if (bad || !read) return std::nullopt;
    return from_extremes(run, field, first, last, FastPath::EqualityPrefixBounds);
  }
  return std::nullopt;
}

// The smallest visible value, walking up from the empty key: empty keys
// are Null or missing (passed over) or, for a text field, possibly the
// empty text, which only a complete payload tells apart (else decline).
// Inner none: no visible value.
std::optional<std::optional<Value>> low_value(const AggregateRun& run, const IndexTree& index, ValueTag kind) {
  const IndexDef& def = index.def;
  std::set<std::string> sensitive;
  if (kind == ValueTag::Text) sensitive.insert(def.fields.front());
  EntryDecoder decoder{&def, {kind}, std::move(sensitive), !def.include.empty(), {def.fields.front()}};
  std::optional<Value> found;
  bool bad = false;
  Row row;
  const bool read = for_each_visible_entry(run.ex, index.tree, BytesView{}, Bytes(256, '\xFF'), run.reader, [&](BytesView key, BytesView payload) {
    if (!decoder.decode(key, payload, row)) {
      bad = true;
      return false;
    }
    auto it = row.find(def.fields.front());
    if (it == row.end() || it->second.is_null()) return true;
    found = it->second;
    return false;
  });
  if (bad || !read) return std::nullopt;
  return found;
}

// The largest visible value from the top, by batches doubling from
// kVisibilityBatch; an empty key is reached only below every value.
std::optional<std::optional<Value>> high_value(const AggregateRun& run, const BTree& tree, ValueTag kind) {
  for (std::size_t batch = kVisibilityBatch;; batch *= 2) {
    const std::optional<std::vector<KeyRowId>> read = end_entries(run.ex, tree, batch, true);
    if (!read) return std::nullopt;
    const std::vector<KeyRowId>& entries = *read;
    std::vector<RowId> ids;
    ids.reserve(entries.size());
    for (const KeyRowId& e : entries) ids.push_back(e.second);
    const std::vector<bool> seen = ids.empty() ? std::vector<bool>{} : run.ex.tx_manager->fetch_rows(run.reader, ids);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (!seen[i]) continue;
      if (entries[i].first.empty()) {
        if (kind == ValueTag::Text) return std::nullopt;
        continue;
      }
      std::optional<Value> v = decode_key_as(entries[i].first, kind);
      if (!v) return std::nullopt;
      return std::optional<Value>(std::move(*v));
    }
    if (entries.size() < batch) return std::optional<Value>();
  }
}

std::optional<ResultRow> one_field_bounds(const AggregateRun& run, const std::string& field) {
  auto def = std::find_if(run.schema.indexes.begin(), run.schema.indexes.end(), [&](const IndexDef& d) {
    return is_btree(d) && d.fields.size() == 1 && d.fields.front() == field;
  });
  if (def == run.schema.indexes.end()) return std::nullopt;
  const std::optional<ValueTag> kind = declared_field_kind(run.schema, field);
  if (run.schema.mode != SchemaMode::Relational || !kind) return std::nullopt;
  const IndexTree* index = schema_tree(run.ex, run.schema_name, def->name);
  if (!index || !indexes_complete(run.ex, run.schema_name)) return std::nullopt;
  auto low = low_value(run, *index, *kind);
  if (!low) return std::nullopt;
  std::optional<std::optional<Value>> high;
  if (*low) {
    high = high_value(run, index->tree, *kind);
    if (!high || !*high) return std::nullopt;
  }
  return from_extremes(run, field, *low, high ? *high : std::nullopt, FastPath::OneFieldBounds);
}

}  // namespace

std::optional<ResultRow> first_last_keys(const AggregateRun& run) {
  const std::optional<std::string> field = bounds_field(run.items);
  if (!field) return std::nullopt;
  if (run.filter) return prefix_bounds(run, *field);
  return one_field_bounds(run, *field);
}

}  // namespace zok
