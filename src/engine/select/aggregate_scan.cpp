// The entry scan every index-answered aggregate step shares, and the
// general path that reads the rows.
#include "engine/access/filter_clause.h"
#include "engine/access/scan.h"
#include "engine/optimizer/key_operand.h"
#include "engine/select/aggregate_steps.h"
#include "engine/select/eval_filter.h"
#include "engine/select/fast_path_trace.h"
#include "engine/select/row_read.h"
#include "types/key.h"

#include <algorithm>

namespace zok {

namespace {

// Fields whose empty key part must be told apart: those the filter reads
// and text fields whose value counts (count, max, min of "" is not of Null).
std::set<std::string> sensitive_fields(const AggregateRun& run, bool judge) {
  // Names land here when reading an empty key part the wrong way could change the answer.
  // EntryDecoder::decode refuses an entry when such a field's key part is empty and no payload can
  // settle what it was.
  std::set<std::string> out;
  if (judge && run.filter) {
    for (std::string& f : filter_field_names(*run.filter)) out.insert(std::move(f));
  }
  for (const ProjectionItem& item : run.items) {
    const ProjectionItem& inner = inner_item(item);
    auto f = aggregate_field(inner);
    if (!f || *f == "*") continue;
    // Sums and averages take numbers only, so Null, a missing field and empty text all add nothing
    // and need not be told apart.
    if (inner.kind() == ProjectionKind::AggSum || inner.kind() == ProjectionKind::AggAvg) continue;
    // A number or Bool is never the empty text, so its empty key part means Null or missing, and
    // neither is accumulated. A field without a declared kind compares unequal to all three tags
    // and so counts as sensitive.
    if (declared_field_kind(run.schema, *f) != ValueTag::Int64 &&
        declared_field_kind(run.schema, *f) != ValueTag::Float64 &&
        declared_field_kind(run.schema, *f) != ValueTag::Bool) {
      out.emplace(*f);
    }
  }
  return out;
}

}  // namespace

Value float_zero_floor(const Value& v) {
  const double* d = v.get_if<double>();
  return d && *d == 0.0 ? Value::float64(-0.0) : v;
}

// The mirror of float_zero_floor for an upper bound: -0.0 becomes 0.0, the zero whose key sorts
// last, so a range ending at zero takes in both. Values that are not a Float64 zero pass through
// unchanged.
Value float_zero_ceiling(const Value& v) {
  const double* d = v.get_if<double>();
  return d && *d == 0.0 ? Value::float64(0.0) : v;
}

const IndexTree* schema_tree(const Executor& ex, std::string_view schema, std::string_view index) {
  const SchemaIndexes* trees = schema_trees(ex, schema);
  if (!trees) return nullptr;
  auto it = trees->find(index);
  return it == trees->end() ? nullptr : &it->second;
}

bool range_is_whole_filter(const AggregateRun& run, const IndexDef& def, CmpOp op, BytesView key) {
  // An empty key is refused because Null, missing and empty text share it, so the range would hold
  // entries the comparison may reject.
  if (!run.pure || run.conjuncts.size() != 1 || def.fields.size() != 1 || key.empty()) return false;
  const FilterClause& c = run.conjuncts.front();
  if (c.field != def.fields.front() || c.op != op || (op != CmpOp::Eq && op != CmpOp::GtEq)) return false;
  // -0.0 and 0.0 compare equal but have different keys: a Float64 range
  // never stands for its comparison.
  if (declared_field_kind(run.schema, c.field) == ValueTag::Float64 && op != CmpOp::Eq) return false;
  // The conjunct's operand is resolved and encoded again, parameters included. Only byte equality
  // with `key` shows that the scan bound came from this very comparison.
  auto value = index_key_operand(run.schema, c.field, op, operand_value(c.value, run.ex.session.params));
  return value && !value->is_null() && encode_key(*value) == key;
}

std::optional<AggState> scan_index_entries(const AggregateRun& run, const IndexTree& index, BytesView lo, BytesView hi,
                                           bool judge) {
  const IndexDef& def = index.def;
  std::optional<std::vector<ValueTag>> kinds = index_key_kinds(run.schema, def);
  if (!kinds || tree_read_mode(index.tree) == TreeRead::Decline) return std::nullopt;
  // The filter may run while the page pool is locked, so it must be plain clauses that read the
  // entry row and no records.
  if (judge && (!run.filter || !run.pure)) return std::nullopt;
  const std::vector<std::string> fields = aggregate_item_fields(run.items);
  if (!index_carries(def, fields)) return std::nullopt;
  if (judge && !index_carries(def, filter_field_names(*run.filter))) return std::nullopt;

  AggState state = new_agg_state();
  // With no field to read and no filter to judge, as for a lone count(*), each visible entry is
  // one row and nothing is decoded.
  if (!judge && fields.empty()) {
    const bool read = for_each_visible_entry(run.ex, index.tree, lo, hi, run.reader, [&](BytesView, BytesView) {
      ++state.rows;
      return true;
    });
    if (!read) return std::nullopt;
    return state;
  }
  std::vector<std::string> needed = fields;
  if (judge) {
    for (std::string& f : filter_field_names(*run.filter)) {
      if (std::find(needed.begin(), needed.end(), f) == needed.end()) needed.push_back(std::move(f));
    }
  }
  EntryDecoder decoder{&def, std::move(*kinds), sensitive_fields(run, judge), !def.include.empty(), std::move(needed)};
  // A visitor that returns false only ends the walk, and for_each_visible_entry still reports
  // success. This flag tells a refused entry from a finished scan.
  bool declined = false;
  Row row;
  static const Value kNull;
  const bool read = for_each_visible_entry(run.ex, index.tree, lo, hi, run.reader, [&](BytesView key, BytesView payload) {
    if (!decoder.decode(key, payload, row)) {
      declined = true;
      return false;
    }
    // Returning true here skips the entry but goes on with the walk; false would end it and leave
    // out later matches.
    if (judge && !eval_filter(run.ex, row, *run.filter, run.reader)) return true;
    ++state.rows;
    for (const std::string& f : fields) {
      auto it = row.find(f);
      accumulate_value(state, f, it == row.end() ? kNull : it->second);
    }
    return true;
  });
  // Entries already fed make a partial state, so it is dropped whole and the caller has to answer
  // another way.
  if (declined || !read) return std::nullopt;
  return state;
}

// Unlike the index steps this one cannot decline. It runs the whole filter on each visible row, so
// the access path may yield more ids than match, but must not miss one.
ResultRow general_aggregate(const AggregateRun& run, const AccessPath& path) {
  AggState state = new_agg_state();
  const std::vector<std::string> fields = aggregate_item_fields(run.items);
  // Lives for this one call, so an Exists in the filter is run at most once instead of once per
  // row.
  ExistsMemo memo;
  for (const RowId& id : exec_access_path(run.ex, run.schema, run.reader, path)) {
    std::optional<Row> row = read_visible_row(run.ex, run.reader, id);
    if (!row) continue;
    if (!eval_filter(run.ex, *row, run.filter, run.reader, &memo)) continue;
    accumulate_fields(state, *row, fields);
  }
  note_fast_path(FastPath::AggregateGeneral);
  return aggregate_result_row(state, run.items);
}

}  // namespace zok
