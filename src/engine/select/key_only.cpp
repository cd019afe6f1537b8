/*
 * Answers a select of the key field alone from the keys of the key index, without reading records.
 * try_key_only_select checks the statement, then key_only_select checks the index, lists the
 * entries of the access path, asks for the visibility of all their row ids in one call and decodes
 * the visible keys into result rows. An empty optional declines the select, while an empty vector
 * is a real answer with no rows.
 */
#include "engine/select/key_only.h"

#include "engine/access/filter_clause.h"
#include "engine/optimizer/plain_field_names.h"
#include "engine/select/select_trace.h"
#include "index/btree.h"
#include "types/key.h"

namespace zok {

namespace {

// The entries the path selects from the key index, or none for a path this
// select does not serve.
std::optional<std::vector<KeyRowId>> entries_of_path(const BTree& tree, const AccessPath& path) {
  if (path.kind() == AccessKind::SeqScan) return all_entries(tree);
  const IndexScan* scan = std::get_if<IndexScan>(&path.node);
  if (!scan) return std::nullopt;
  // The range call takes an upper key, so 256 bytes of 0xFF serve as the open end for Gt and GtEq.
  const Bytes open_upper(256, '\xFF');
  const BytesView k = scan->key;
  std::vector<KeyRowId> out;
  switch (scan->op) {
    case CmpOp::Eq:
      for (RowId rid : lookup_row_ids(tree, k)) out.push_back(KeyRowId{Bytes(k), rid});
      return out;
    case CmpOp::Lt:
    case CmpOp::LtEq:
      // The range includes k itself, so the strict operators erase it afterwards: for keys 3, 5, 7
      // and k = 5, LtEq keeps 3 and 5, and Lt drops the 5.
      out = range_from_keys(tree, BytesView{}, k);
      if (scan->op == CmpOp::Lt) std::erase_if(out, [&](const KeyRowId& e) { return !key_less(e.first, k); });
      return out;
    case CmpOp::Gt:
    case CmpOp::GtEq:
      out = range_from_keys(tree, k, open_upper);
      if (scan->op == CmpOp::Gt) std::erase_if(out, [&](const KeyRowId& e) { return !key_less(k, e.first); });
      return out;
    default:
      return std::nullopt;
  }
}

}  // namespace

// Prefers the first field of the first index over the schema's key_field. key_only_select later
// compares this name with the field its tree is really built on, so a mismatch declines.
std::optional<std::string> key_only_field(const TableSchema& schema) {
  if (!schema.indexes.empty() && !schema.indexes.front().fields.empty()) return schema.indexes.front().fields.front();
  return schema.key_field;
}

std::optional<std::vector<ResultRow>> key_only_select(const Executor& ex, const TableSchema& schema,
                                                      std::string_view key_field,
                                                      const std::optional<FilterExpr>& filter,
                                                      const AccessPath& path, uint64_t reader,
                                                      ExistsMemo& memo) {
  const IndexTree* index = find_key_index(ex, schema.name);
  if (!index) return std::nullopt;
  const IndexDef& def = index->def;
  if (def.fts || def.vector || def.fields.size() != 1 || def.fields.front() != key_field) return std::nullopt;
  // Key bytes alone do not tell their type, so without a declared kind they cannot be turned back
  // into the stored value.
  const std::optional<ValueTag> kind = declared_field_kind(schema, key_field);
  if (!kind) return std::nullopt;
  // Trees are loaded whole at open; one that is not cannot be listed here.
  if (index->tree.page_backed && index->tree.nodes.empty()) return std::nullopt;
  std::optional<std::vector<KeyRowId>> entries = entries_of_path(index->tree, path);
  if (!entries) return std::nullopt;

  std::vector<RowId> ids;
  ids.reserve(entries->size());
  for (const KeyRowId& e : *entries) ids.push_back(e.second);
  // visible runs parallel to ids, and so to entries; the loop below relies on the same position in
  // each.
  const std::vector<bool> visible = ids.empty() ? std::vector<bool>{} : ex.tx_manager->fetch_rows(reader, ids);

  // A lone clause on the key has already been applied by the index scan, so it is not judged
  // again. A filter such as key > 3 And key < 9 is not a lone clause, so it is evaluated for every
  // visible entry.
  const bool scan_is_filter = path.kind() == AccessKind::IndexScan && filter &&
                              std::holds_alternative<FilterExpr::Clause>(filter->node) &&
                              single_clause_on_field(filter, key_field);
  std::vector<ResultRow> out;
  const std::string name(key_field);
  for (std::size_t i = 0; i < entries->size() && i < visible.size(); ++i) {
    if (!visible[i]) continue;
    const Bytes& key = (*entries)[i].first;
    // Empty key bytes may be Null or the empty text, and nothing here tells which, so the whole
    // select is declined. The check follows the visibility test, so an entry the reader cannot see
    // does not cause this.
    if (key.empty()) return std::nullopt;
    std::optional<Value> value = decode_key_as(key, *kind);
    if (!value) continue;
    if (filter && !scan_is_filter) {
      Row row;
      // The row gets a copy because the value is moved into the output below. It holds the key
      // field alone, which is enough only for filters that read no other field.
      row.emplace(name, *value);
      if (!eval_filter(ex, row, *filter, reader, &memo)) continue;
    }
    out.push_back(ResultRow{ResultRow::Single{name, std::move(*value)}});
  }
  // Noted only here, past the last point where the select can still be declined.
  note_road(SelectRoad::KeyOnly);
  return out;
}

std::optional<std::vector<ResultRow>> try_key_only_select(const Executor& ex, const SelectStatement& select,
                                                          const TableSchema& schema, const AccessPath& path,
                                                          uint64_t reader, ExistsMemo& memo) {
  const std::optional<std::string> key = key_only_field(schema);
  if (!key) return std::nullopt;
  // The rows carry the key under its own name, so an alias takes the
  // general path, which labels the column by the alias.
  const std::vector<std::string> names = plain_field_names(select.projection);
  if (names.size() != 1 || names.front() != *key || select.projection.front().kind() != ProjectionKind::Simple) {
    return std::nullopt;
  }
  // Enforces what key_only_select relies on when it evaluates the filter over a row holding
  // nothing but the key.
  if (select.filter && !filter_only_on_field(*select.filter, *key)) return std::nullopt;
  return key_only_select(ex, schema, *key, select.filter, path, reader, memo);
}

}  // namespace zok
