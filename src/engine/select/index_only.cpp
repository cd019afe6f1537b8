/*
 * Lets a select take its rows from a covering index instead of the records. prepare runs once per
 * select, decides whether the index may answer and collects the two sources of values; row_of then
 * serves one candidate at a time, and holds_plain_items tells whether the row it gave is complete
 * enough to use. None from prepare rules out the whole select, none from row_of just one
 * candidate. The object owns its entries but only points into the executor's covering cache, so
 * that cache entry must outlive it.
 */
#include "engine/select/index_only.h"

#include "engine/optimizer/plain_field_names.h"
#include "index/covering_payload.h"
#include "types/overloaded.h"

#include <algorithm>
#include <string_view>
#include <variant>

namespace zok {

namespace {

bool listed(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

bool index_carries(const IndexDef& index, std::string_view name) {
  return listed(index.fields, name) || listed(index.include, name);
}

// Whether every field the filter reads of the row, by its top-level name, is
// carried by the index. An Exists reads another schema, not this row.
bool filter_reads_only(const FilterExpr& filter, const IndexDef& index) {
  // A path such as "address.city" is looked up as "address"; without a dot, find gives npos and
  // substr keeps the whole name.
  const auto carried = [&](std::string_view path) { return index_carries(index, path.substr(0, path.find('.'))); };
  return std::visit(Overloaded{
                        [&](const FilterExpr::Clause& c) { return carried(c.clause.field); },
                        [&](const FilterExpr::Match& m) { return carried(m.field); },
                        [&](const FilterExpr::Knn& k) { return carried(k.field); },
                        [&](const FilterExpr::And& a) {
                          return filter_reads_only(*a.left, index) && filter_reads_only(*a.right, index);
                        },
                        [&](const FilterExpr::Or& o) {
                          // Or needs both sides carried as well: a side the index row cannot
                          // answer might be true on the record and false here, and the row would
                          // be lost.
                          return filter_reads_only(*o.left, index) && filter_reads_only(*o.right, index);
                        },
                        [&](const FilterExpr::Not& n) { return filter_reads_only(*n.inner, index); },
                        [](const FilterExpr::Exists&) { return true; },
                    },
                    filter.node);
}

// The payload as a row; none when it is damaged (a partial row would lack
// fields the record has) or holds an out-of-line value.
std::optional<Row> payload_row(BytesView payload) {
  Row out;
  CoveringPayload reader(payload);
  while (auto item = reader.next()) {
    auto decoded = decode_value(item->value);
    auto* ok = std::get_if<DecodedValue>(&decoded);
    if (ok == nullptr || ok->value.tag() == ValueTag::Toast) return std::nullopt;
    out.insert_or_assign(std::string(item->name), std::move(ok->value));
  }
  // The loop ends when next() gives nothing, which alone does not tell a complete read from a
  // damaged one, so the row is returned only after this check.
  if (reader.defective()) return std::nullopt;
  return out;
}

}  // namespace

std::optional<IndexOnlyRows> IndexOnlyRows::prepare(const Executor& ex, const SelectStatement& select,
                                                    const TableSchema& schema, const AccessPath& path) {
  const auto* scan = std::get_if<IndexScan>(&path.node);
  if (scan == nullptr || !select.joins.empty() || !select.group_by.empty() || select.having) return std::nullopt;
  const auto def = std::find_if(schema.indexes.begin(), schema.indexes.end(),
                                [&](const IndexDef& d) { return d.name == scan->index; });
  // An index without include fields is declined even when its key fields alone would cover the
  // select.
  if (def == schema.indexes.end() || def->include.empty() || def->fts || def->vector) return std::nullopt;
  std::vector<std::string> names = plain_field_names(select.projection);
  if (names.empty()) return std::nullopt;
  if (!std::all_of(names.begin(), names.end(), [&](const std::string& n) { return index_carries(*def, n); })) {
    return std::nullopt;
  }
  if (select.filter && !filter_reads_only(*select.filter, *def)) return std::nullopt;

  IndexOnlyRows out;
  out.equality_ = scan->op == CmpOp::Eq;
  out.plain_names_ = std::move(names);
  // The tree and the cache hold what their own definition carries: a tree
  // built for other lists is not read.
  const SchemaIndexes* trees = schema_trees(ex, schema.name);
  // The empty iterator only fills the other branch; the test below checks trees first, so it is
  // never compared.
  const auto tree = trees ? trees->find(scan->index) : SchemaIndexes::const_iterator{};
  // The lists are compared in order, so a tree with the same fields in another order is refused
  // too.
  if (!trees || tree == trees->end() || tree->second.def.fields != def->fields ||
      tree->second.def.include != def->include) {
    return std::nullopt;
  }
  if (out.equality_) {
    out.entries_ = btree_lookup_eq(tree->second.tree, scan->key);
    out.entry_of_.reserve(out.entries_.size());
    // The map holds positions rather than pointers, so it stays valid when the object is moved.
    // emplace leaves a known RowId alone: ids 7, 9, 7 give 7 at position 0 and 9 at position 1.
    for (std::size_t i = 0; i < out.entries_.size(); ++i) out.entry_of_.emplace(out.entries_[i].row, i);
  }
  // Without a cache cached_ stays null; a scan that is not an equality then has no source, and
  // row_of gives none for each candidate.
  if (auto by_schema = ex.covering_cache.find(schema.name); by_schema != ex.covering_cache.end()) {
    if (auto rows = by_schema->second.find(scan->index); rows != by_schema->second.end()) out.cached_ = &rows->second;
  }
  return out;
}

// Tries the entry's payload first, then the cache. A payload of at most one byte, or one that
// decodes to no fields, falls through to the cache, but one that payload_row refuses ends the
// search at once.
std::optional<Row> IndexOnlyRows::row_of(RowId rid) const {
  if (auto at = entry_of_.find(rid); at != entry_of_.end()) {
    const Bytes& payload = entries_[at->second].payload;
    if (payload.size() > 1) {
      std::optional<Row> row = payload_row(payload);
      if (!row) return std::nullopt;
      if (!row->empty()) return row;
    }
  }
  if (cached_ == nullptr) return std::nullopt;
  auto it = cached_->find(rid);
  if (it == cached_->end() || it->second.empty()) return std::nullopt;
  Row row;
  row.reserve(it->second.size());
  for (const auto& [name, value] : it->second) {
    // One out-of-line value gives up the whole row, since leaving out just that field would make
    // it look absent from the record.
    if (value.tag() == ValueTag::Toast) return std::nullopt;
    row.emplace(name, value_clone(value));
  }
  return row;
}

// A field present with Null counts as held; only an absent name fails.
bool IndexOnlyRows::holds_plain_items(const Row& row) const {
  return std::all_of(plain_names_.begin(), plain_names_.end(), [&](const std::string& n) { return row.contains(n); });
}

}  // namespace zok
