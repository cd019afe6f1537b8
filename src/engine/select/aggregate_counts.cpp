// Counts and sums over one key range: the key index's visible entries, an
// equality scan, and the ranges over "ts" and "category, ts" (fields
// matched by their exact names).
#include "engine/access/filter_clause.h"
#include "engine/access/scan.h"
#include "engine/optimizer/key_operand.h"
#include "engine/select/aggregate_steps.h"
#include "engine/select/fast_path_trace.h"
#include "types/key.h"

#include <algorithm>

namespace zok {

namespace {

// Upper end for ranges without a bound of their own. The static keeps the returned reference valid
// after the call.
const Bytes& open_upper() {
  static const Bytes kUpper(256, '\xFF');
  return kUpper;
}

bool is_btree(const IndexDef& def) { return !def.fts && !def.vector; }

bool all_count_star(const std::vector<ProjectionItem>& items) {
  return std::all_of(items.begin(), items.end(), [](const ProjectionItem& i) { return is_count_star(i); });
}

// True for an empty list as well; execute_aggregate has turned empty lists away before this runs.
bool all_sum_total(const std::vector<ProjectionItem>& items) {
  return std::all_of(items.begin(), items.end(), [](const ProjectionItem& i) {
    const auto* s = std::get_if<ProjectionItem::AggSum>(&inner_item(i).node);
    return s && s->field == "total";
  });
}

// Resolves a bound parameter first, then turns the operand into the form the field's key uses. A
// Null operand and one that cannot be converted both give none, and the callers decline on it.
std::optional<Value> converted(const AggregateRun& run, const FilterClause& c) {
  auto v = index_key_operand(run.schema, c.field, c.op, operand_value(c.value, run.ex.session.params));
  if (!v || v->is_null()) return std::nullopt;
  return v;
}

// Notes the path only once a state exists, so a scan that declined leaves no trace and the next
// path can be tried.
std::optional<ResultRow> answer(const AggregateRun& run, std::optional<AggState> state, FastPath path) {
  if (!state) return std::nullopt;
  note_fast_path(path);
  return aggregate_result_row(*state, run.items);
}

}  // namespace

// Answers a lone, unfiltered count(*) by counting the key index entries whose version the reader
// sees, without decoding keys or payloads.
std::optional<ResultRow> key_index_count(const AggregateRun& run) {
  if (run.items.size() != 1 || run.filter) return std::nullopt;
  // The node is tested directly, not through inner_item, because the result below is written with
  // the fixed name "count(*)". A wrapped count is left to the later paths.
  const auto* count = std::get_if<ProjectionItem::AggCount>(&run.items.front().node);
  if (!count || count->field != "*") return std::nullopt;
  const IndexTree* index = find_key_index(run.ex, run.schema_name);
  if (!index || !is_btree(index->def)) return std::nullopt;
  // A row without an entry would be missed by the count, so an incomplete index declines.
  if (!indexes_complete(run.ex, run.schema_name)) return std::nullopt;
  uint64_t n = 0;
  const bool read = for_each_visible_entry(run.ex, index->tree, BytesView{}, open_upper(), run.reader, [&](BytesView, BytesView) {
    ++n;
    return true;
  });
  // After a failed read n holds a partial count, which must not be returned.
  if (!read) return std::nullopt;
  note_fast_path(FastPath::KeyIndexCount);
  return ResultRow{ResultRow::Single{"count(*)", Value::int64(static_cast<int64_t>(n))}};
}

// Counts the entries at the key the planner chose, so it can run only after planning. It takes a
// filter made wholly of Eq conjuncts.
std::optional<ResultRow> equality_count(const AggregateRun& run, const AccessPath& path) {
  if (!all_count_star(run.items) || !run.pure || run.conjuncts.empty()) return std::nullopt;
  if (!std::all_of(run.conjuncts.begin(), run.conjuncts.end(), [](const FilterClause& c) { return c.op == CmpOp::Eq; })) {
    return std::nullopt;
  }
  const IndexScan* scan = std::get_if<IndexScan>(&path.node);
  if (!scan || scan->op != CmpOp::Eq) return std::nullopt;
  auto def = std::find_if(run.schema.indexes.begin(), run.schema.indexes.end(),
                          [&](const IndexDef& d) { return d.name == scan->index; });
  if (def == run.schema.indexes.end() || !is_btree(*def)) return std::nullopt;
  // The filter may have to be judged on the entry's row, which can answer for a field only if the
  // index carries it; here that means a key field.
  for (const FilterClause& c : run.conjuncts) {
    if (std::find(def->fields.begin(), def->fields.end(), c.field) == def->fields.end()) return std::nullopt;
  }
  const IndexTree* index = schema_tree(run.ex, run.schema_name, scan->index);
  if (!index || !indexes_complete(run.ex, run.schema_name)) return std::nullopt;
  // When the key stands for the entire filter the per-entry check is skipped; otherwise
  // scan_index_entries is told to apply the filter.
  const bool whole = range_is_whole_filter(run, index->def, CmpOp::Eq, scan->key);
  return answer(run, scan_index_entries(run, *index, scan->key, scan->key, !whole), FastPath::EqualityCount);
}

// Answers "ts >= x" from a one-field index on ts, either counting entries or summing total. The
// items must be uniformly one or the other: count(*) beside sum(total) declines.
std::optional<ResultRow> ts_range(const AggregateRun& run) {
  if (!run.pure || run.conjuncts.size() != 1) return std::nullopt;
  const FilterClause& c = run.conjuncts.front();
  if (c.field != "ts" || c.op != CmpOp::GtEq) return std::nullopt;
  const bool count_mode = all_count_star(run.items);
  if (!count_mode && !all_sum_total(run.items)) return std::nullopt;
  auto def = std::find_if(run.schema.indexes.begin(), run.schema.indexes.end(), [](const IndexDef& d) {
    return is_btree(d) && d.fields.size() == 1 && d.fields.front() == "ts";
  });
  if (def == run.schema.indexes.end()) return std::nullopt;
  // A count needs just the entry, but a sum reads total from the payload, so the index must
  // include it.
  if (!count_mode && std::find(def->include.begin(), def->include.end(), "total") == def->include.end()) {
    return std::nullopt;
  }
  const std::optional<Value> lower = converted(run, c);
  const IndexTree* index = schema_tree(run.ex, run.schema_name, def->name);
  if (!lower || !index || !indexes_complete(run.ex, run.schema_name)) return std::nullopt;
  // -0.0 and 0.0 compare equal but have different places in key order. Lowering a zero bound keeps
  // rows holding -0.0 in the range of "ts >= 0.0".
  const Bytes lo = encode_key(float_zero_floor(*lower));
  const bool whole = range_is_whole_filter(run, index->def, CmpOp::GtEq, lo);
  return answer(run, scan_index_entries(run, *index, lo, open_upper(), !whole), FastPath::TsRange);
}

// Answers "category = c and ts >= t" as one unbroken range of the (category, ts) index, again for
// counts or for sums of total.
std::optional<ResultRow> category_ts_range(const AggregateRun& run) {
  if (!run.pure || run.conjuncts.size() != 2) return std::nullopt;
  const FilterClause* cat = nullptr;
  const FilterClause* ts = nullptr;
  // The conjuncts may come in either order. With exactly two of them, a repeated field leaves the
  // other pointer null: "category = 1 and category = 2" sets no ts and declines.
  for (const FilterClause& c : run.conjuncts) {
    if (c.field == "category" && c.op == CmpOp::Eq) cat = &c;
    if (c.field == "ts" && c.op == CmpOp::GtEq) ts = &c;
  }
  if (!cat || !ts) return std::nullopt;
  const bool count_mode = all_count_star(run.items);
  if (!count_mode && !all_sum_total(run.items)) return std::nullopt;
  // The field list must match in order too. In an index on (ts, category) the rows of one category
  // would not lie together.
  auto def = std::find_if(run.schema.indexes.begin(), run.schema.indexes.end(), [](const IndexDef& d) {
    return is_btree(d) && d.fields == std::vector<std::string>{"category", "ts"};
  });
  if (def == run.schema.indexes.end()) return std::nullopt;
  if (!count_mode && std::find(def->include.begin(), def->include.end(), "total") == def->include.end()) {
    return std::nullopt;
  }
  // The ts part orders by value only when it has a fixed width: a text part
  // leads with its length.
  const std::optional<ValueTag> ts_kind = declared_field_kind(run.schema, "ts");
  // An undeclared ts gives an empty optional, which differs from all three tags and so declines as
  // well.
  if (ts_kind != ValueTag::Int64 && ts_kind != ValueTag::Float64 && ts_kind != ValueTag::Bool) return std::nullopt;
  std::optional<Value> c = converted(run, *cat);
  std::optional<Value> t = converted(run, *ts);
  const IndexTree* index = schema_tree(run.ex, run.schema_name, def->name);
  if (!c || !t || !index || !indexes_complete(run.ex, run.schema_name)) return std::nullopt;
  std::vector<Value> low;
  low.push_back(*c);
  low.push_back(float_zero_floor(*t));
  const Bytes lo = encode_composite_key(low);
  // The upper bound is built from the category part alone. For category 5 and ts >= 10, lo encodes
  // (5, 10) while hi closes the run of keys that begin with 5, whatever their ts.
  const Bytes hi = key_upper_bound(std::span<const Value>(low.data(), 1), 1);
  // Within the category's run the fixed-width ts parts order by value, and
  // an empty ts part sorts below every one of them: the range is the filter.
  return answer(run, scan_index_entries(run, *index, lo, hi, ts_kind == ValueTag::Float64), FastPath::CategoryTsRange);
}

}  // namespace zok
