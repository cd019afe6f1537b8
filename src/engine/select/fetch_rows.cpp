#include "engine/select/fetch_rows.h"

#include "engine/access/filter_clause.h"
#include "engine/access/scan.h"
#include "engine/optimizer/plan_cache.h"
#include "engine/select/index_only.h"
#include "engine/select/key_only.h"
#include "engine/select/row_read.h"
#include "engine/select/select_trace.h"
#include "types/overloaded.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string_view>

namespace zok {

namespace {

// The first read batch under a limit; each later one doubles. Without a
// limit, batches of a fixed size bound the rows decoded under one hold of
// the pool mutex before their out-of-line values are read.
constexpr std::size_t kFirstLimitedBatch = 64;
constexpr std::size_t kScanBatch = 1024;

// The stored size of a value that holds no other values (every tag but
// Array and Document), read from its tag and length alone; none for the
// others and for a value cut short. Skipping a field this way checks less
// than decoding it, which only lets more rows on to the whole decode.
std::optional<std::size_t> flat_value_size(BytesView bytes) {
  if (bytes.empty()) return std::nullopt;
  std::size_t size = 0;
  switch (static_cast<uint8_t>(bytes[0])) {
    case 0: size = 1; break;                         // Null
    case 1: size = 2; break;                         // Bool
    case 2: case 3: case 10: size = 9; break;        // Int64, Float64, Toast
    case 4: case 5: case 8: {                        // Text, Blob: bytes; Vector: f32s
      if (bytes.size() < 5) return std::nullopt;
      const uint64_t n = load_u32(bytes.data() + 1);
      size = 5 + (static_cast<uint8_t>(bytes[0]) == 8 ? 4 * n : n);
      break;
    }
    default: return std::nullopt;
  }
  if (size > bytes.size()) return std::nullopt;
  return size;
}

// The record's values of the top-level `names`, decoded alone: `take(i,
// value)` gets the value of names[i]. False when the record is no readable
// document or one of them is out of line (it is then decoded whole). A
// repeated key is taken again, so its last value wins, as in the whole
// decode.
template <typename Take>
bool decode_fields(BytesView payload, const std::vector<std::string>& names, Take&& take) {
  // The stored form of a document: tag, u32 entry count, then per entry a
  // u16 key length, the key and the value.
  constexpr uint8_t kDocumentTag = 7;
  constexpr std::size_t kHeader = 5;
  if (payload.size() < kHeader || static_cast<uint8_t>(payload[0]) != kDocumentTag) return false;
  const uint32_t count = load_u32(payload.data() + 1);
  std::size_t pos = kHeader;
  for (uint32_t i = 0; i < count; ++i) {
    if (payload.size() - pos < 2) return false;
    const std::size_t key_len = load_u16(payload.data() + pos);
    pos += 2;
    if (payload.size() - pos < key_len) return false;
    const std::string_view key = payload.substr(pos, key_len);
    pos += key_len;
    const auto named = std::find(names.begin(), names.end(), key);
    if (named == names.end()) {
      if (std::optional<std::size_t> size = flat_value_size(payload.substr(pos))) {
        pos += *size;
        continue;
      }
    }
    auto decoded = decode_value(payload.substr(pos));
    auto* value = std::get_if<DecodedValue>(&decoded);
    if (value == nullptr) return false;
    pos += value->used;
    if (named == names.end()) continue;
    if (value->value.tag() == ValueTag::Toast) return false;
    take(static_cast<std::size_t>(named - names.begin()), std::move(value->value));
  }
  return true;
}

// Whether every leaf of the filter is a clause on a top-level field: it can
// then be judged on the fields' values alone, without a row.
bool clauses_on_top_fields(const FilterExpr& filter) {
  return std::visit(Overloaded{
                        [](const FilterExpr::Clause& c) { return c.clause.field.find('.') == std::string::npos; },
                        [](const FilterExpr::And& a) { return clauses_on_top_fields(*a.left) && clauses_on_top_fields(*a.right); },
                        [](const FilterExpr::Or& o) { return clauses_on_top_fields(*o.left) && clauses_on_top_fields(*o.right); },
                        [](const FilterExpr::Not& n) { return clauses_on_top_fields(*n.inner); },
                        [](const auto&) { return false; },
                    },
                    filter.node);
}

// A filter whose leaves are all clauses on top-level fields, made ready to
// test many rows: each clause knows the slot of its field among the names
// decoded, and its operand is made a value once (a bound parameter's value
// is read once per select, as it cannot change during one).
class FlatFilter {
 public:
  FlatFilter(const FilterExpr& filter, const std::vector<std::string>& names, const ParamMap& params) {
    root_ = add(filter, names, params);
  }

  // The filter over the values of the names (none: the field is missing),
  // with the clause rule of eval_filter_rows.
  bool eval(const std::vector<std::optional<Value>>& values) const { return eval_at(root_, values); }

 private:
  enum class Kind : uint8_t { Clause, And, Or, Not, False };
  struct Node {
    Kind kind = Kind::False;
    CmpOp op = CmpOp::Eq;
    std::size_t slot = 0;  // Clause: the field's place among the names
    std::size_t left = 0, right = 0;
    Value operand;
  };

  std::size_t add(const FilterExpr& filter, const std::vector<std::string>& names, const ParamMap& params) {
    Node node;
    std::visit(Overloaded{
                   [&](const FilterExpr::Clause& c) {
                     const auto named = std::find(names.begin(), names.end(), c.clause.field);
                     if (named == names.end()) return;
                     node.kind = Kind::Clause;
                     node.op = c.clause.op;
                     node.slot = static_cast<std::size_t>(named - names.begin());
                     node.operand = operand_value(c.clause.value, params);
                   },
                   [&](const FilterExpr::And& a) {
                     node.kind = Kind::And;
                     node.left = add(*a.left, names, params);
                     node.right = add(*a.right, names, params);
                   },
                   [&](const FilterExpr::Or& o) {
                     node.kind = Kind::Or;
                     node.left = add(*o.left, names, params);
                     node.right = add(*o.right, names, params);
                   },
                   [&](const FilterExpr::Not& n) {
                     node.kind = Kind::Not;
                     node.left = add(*n.inner, names, params);
                   },
                   [](const auto&) {},
               },
               filter.node);
    nodes_.push_back(std::move(node));
    return nodes_.size() - 1;
  }

  bool eval_at(std::size_t at, const std::vector<std::optional<Value>>& values) const {
    const Node& n = nodes_[at];
    switch (n.kind) {
      case Kind::Clause: {
        const std::optional<Value>& v = values[n.slot];
        return v.has_value() && eval_comparison_value(*v, n.op, n.operand);
      }
      case Kind::And: return eval_at(n.left, values) && eval_at(n.right, values);
      case Kind::Or: return eval_at(n.left, values) || eval_at(n.right, values);
      case Kind::Not: return !eval_at(n.left, values);
      case Kind::False: return false;
    }
    return false;
  }

  std::vector<Node> nodes_;
  std::size_t root_ = 0;
};

// A first test of a row-local filter on the record's bytes: false only when
// the row surely fails it. The fields it names are decoded alone, into
// reused slots when every leaf is a clause on a top-level field, else into
// a partial row.
class RecordPrefilter {
 public:
  RecordPrefilter(const FilterExpr& filter, std::vector<std::string> names, const ParamMap& params)
      : filter_(filter), names_(std::move(names)), params_(params), values_(names_.size()) {
    if (clauses_on_top_fields(filter)) flat_.emplace(filter, names_, params);
  }

  bool may_pass(BytesView payload) {
    if (flat_) {
      for (std::optional<Value>& v : values_) v.reset();
      const bool read = decode_fields(payload, names_, [&](std::size_t i, Value&& v) { values_[i] = std::move(v); });
      return !read || flat_->eval(values_);
    }
    partial_.clear();
    const bool read = decode_fields(payload, names_, [&](std::size_t i, Value&& v) {
      partial_.insert_or_assign(names_[i], std::move(v));
    });
    return !read || eval_filter_rows(partial_, filter_, params_);
  }

 private:
  const FilterExpr& filter_;
  std::vector<std::string> names_;
  const ParamMap& params_;
  std::optional<FlatFilter> flat_;
  std::vector<std::optional<Value>> values_;
  Row partial_;
};

bool is_aggregate_or_window(ProjectionKind kind) {
  switch (kind) {
    case ProjectionKind::AggCount:
    case ProjectionKind::AggSum:
    case ProjectionKind::AggAvg:
    case ProjectionKind::AggMax:
    case ProjectionKind::AggMin:
    case ProjectionKind::WindowAgg:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool has_aggregate_or_window(const std::vector<ProjectionItem>& items) {
  return std::any_of(items.begin(), items.end(),
                     [](const ProjectionItem& item) { return is_aggregate_or_window(item.item_kind()); });
}

bool limit_ends_collection(const SelectStatement& select) {
  return select.limit && select.joins.empty() && select.order_by.empty() && select.group_by.empty() &&
         !select.having && !select.distinct && !has_aggregate_or_window(select.projection) &&
         !(select.filter && find_knn_clause(*select.filter));
}

FetchedRows fetch_select_rows(const Executor& ex, const SelectStatement& select, const TableSchema& schema,
                              uint64_t reader, ExistsMemo& memo) {
  FetchedRows out;
  const FilterExpr* filter = select.filter ? &*select.filter : nullptr;
  const AccessPath path = cached_access_path(ex, schema.name, filter);

  if (select.joins.empty() && select.group_by.empty() && !select.having &&
      !has_aggregate_or_window(select.projection)) {
    if (auto rows = try_key_only_select(ex, select, schema, path, reader, memo)) {
      out.key_only = std::move(*rows);
      return out;
    }
  }

  const bool stops = limit_ends_collection(select);
  const std::size_t wanted = stops ? *select.limit : 0;
  std::optional<IndexOnlyRows> index_only = IndexOnlyRows::prepare(ex, select, schema, path);
  note_road(index_only ? SelectRoad::IndexOnly : SelectRoad::RecordPath);
  if (stops && wanted == 0) return out;
  // Under a limit an index range hands out its first ids only, and more when
  // the batches below have used them up (the limit counts rows that pass).
  std::size_t fetched = stops ? 2 * std::max<std::size_t>(kFirstLimitedBatch, wanted) : 0;
  // A filtered sequential scan may pass few rows, and its prefixes would
  // read the key index again and again: it walks the heap once instead.
  const bool by_prefix = stops && (filter == nullptr || !std::holds_alternative<SeqScan>(path.node));
  CandidatePrefix candidates = by_prefix ? exec_access_path_prefix(ex, schema, reader, path, fetched)
                                     : CandidatePrefix{exec_access_path(ex, schema, reader, path), true};

  // A filter that reads only the row is first tried on the fields it
  // names, decoded alone from the record: most rows of a filtered scan fail
  // it and are never decoded whole.
  std::optional<RecordPrefilter> prefilter;
  if (filter) {
    if (auto names = row_local_fields(*filter)) prefilter.emplace(*filter, std::move(*names), ex.session.params);
  }
  // Per batch: the candidates' rows in candidate order. Index rows are set
  // first; the candidates left to their records are read together, under
  // one snapshot, into the places they hold.
  std::vector<std::optional<Row>> rows;
  std::vector<uint8_t> from_record;
  std::vector<RowId> to_read;
  std::vector<std::size_t> read_at;
  std::vector<RowId> batch_ids;
  std::size_t batch = stops ? std::max<std::size_t>(kFirstLimitedBatch, wanted) : kScanBatch;
  for (std::size_t at = 0;; at += batch, batch = stops ? batch * 2 : batch) {
    while (at + batch > candidates.ids.size() && !candidates.complete) {
      fetched = std::max(2 * fetched, at + batch);
      candidates = exec_access_path_prefix(ex, schema, reader, path, fetched);
    }
    const std::span<const RowId> all(candidates.ids);
    if (at >= all.size()) break;
    const std::span<const RowId> ids = all.subspan(at, std::min(batch, all.size() - at));
    rows.clear();
    rows.resize(ids.size());
    from_record.assign(ids.size(), 0);
    std::span<const RowId> record_ids = ids;
    if (index_only) {
      to_read.clear();
      read_at.clear();
      std::vector<bool> visible;
      if (index_only->candidates_need_visibility()) {
        batch_ids.assign(ids.begin(), ids.end());
        visible = ex.tx_manager->fetch_rows(reader, batch_ids);
      }
      for (std::size_t i = 0; i < ids.size(); ++i) {
        // A version the reader does not see gives no row on either road.
        if (index_only->candidates_need_visibility() && (i >= visible.size() || !visible[i])) continue;
        std::optional<Row> row = index_only->row_of(ids[i]);
        if (row && index_only->holds_plain_items(*row)) {
          // The index row holds every field the filter reads, with the
          // record's values: a row failing the filter fails on its record.
          if (eval_filter(ex, *row, select.filter, reader, &memo)) rows[i] = std::move(*row);
          continue;
        }
        to_read.push_back(ids[i]);
        read_at.push_back(i);
      }
      if (!to_read.empty()) note_road(SelectRoad::RecordPath);
      record_ids = to_read;
    }
    visit_visible_records(ex, reader, record_ids, [&](std::size_t i, BytesView payload) {
      if (prefilter && !prefilter->may_pass(payload)) return;
      std::optional<Row> row = decode_row(payload);
      if (!row) return;
      const std::size_t place = index_only ? read_at[i] : i;
      rows[place] = std::move(*row);
      from_record[place] = 1;
    });
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (!rows[i]) continue;
      std::optional<Row> row = std::move(rows[i]);
      // Record rows still need their long values and the whole filter.
      if (from_record[i]) {
        row = detoast_or_skip(ex, std::move(*row));
        if (!row || !eval_filter(ex, *row, select.filter, reader, &memo)) continue;
      }
      out.rows.push_back(std::move(*row));
      if (stops && out.rows.size() >= wanted) return out;
    }
  }
  return out;
}

}  // namespace zok
