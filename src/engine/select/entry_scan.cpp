/*
 * Decides whether an index can stand in for the rows and decodes its entries into partial rows. A
 * caller takes the key kinds from index_key_kinds, checks with index_carries that the index holds
 * the fields it needs, and then runs EntryDecoder::decode on each entry. Doubt at any step comes
 * back as none or false, which tells the caller to give up the index path. The filter tests at the
 * end of the checks tell plain clause filters from those that need more than the entry.
 */
#include "engine/select/entry_scan.h"

#include "engine/access/scan.h"
#include "index/covering_payload.h"
#include "types/key.h"

#include <algorithm>

namespace zok {

// Both ends are inclusive, which is why Eq can use its key twice. The LtEq range starts at the
// empty key and so also covers entries whose key part is Null or missing.
std::optional<std::pair<Bytes, Bytes>> scan_key_range(const IndexScan& scan, std::size_t field_count) {
  switch (scan.op) {
    case CmpOp::Eq:
      return std::pair{scan.key, scan.key};
    case CmpOp::GtEq:
      return std::pair{scan.key, range_upper_bound(field_count, scan.key)};
    case CmpOp::LtEq:
      return std::pair{Bytes{}, scan.key};
    default:
      return std::nullopt;
  }
}

TreeRead tree_read_mode(const BTree& tree) {
  // Nodes in memory are tested first, so a dirty tree that has them is still read there. Decline
  // is left for a page-backed tree with dirty pages and no node in memory.
  if (!tree.nodes.empty() || !tree.page_backed) return TreeRead::Memory;
  return tree.dirty.empty() ? TreeRead::Pages : TreeRead::Decline;
}

// No visibility check is made here: n counts raw entries, so with n = 4 and two of them deleted,
// the caller may find only two that its reader sees.
std::optional<std::vector<KeyRowId>> end_entries(const Executor& ex, const BTree& tree, std::size_t n, bool largest) {
  switch (tree_read_mode(tree)) {
    case TreeRead::Memory:
      return largest ? last_n(tree, n) : first_n(tree, n);
    case TreeRead::Pages: {
      auto pool = ex.tx_manager->try_lock_pool();
      if (!pool) return std::nullopt;
      auto read = largest ? last_n_paged(**pool, tree.root, n) : first_n_paged(**pool, tree.root, n);
      if (!read) return std::nullopt;
      return std::move(*read);
    }
    case TreeRead::Decline:
      break;
  }
  return std::nullopt;
}

bool indexes_complete(const Executor& ex, std::string_view schema) {
  if (ex.deferred_schemas.contains(std::string(schema)) || ex.rebuild_at_commit.contains(std::string(schema))) {
    return false;
  }
  auto it = ex.pending_keys.find(schema);
  if (it == ex.pending_keys.end()) return true;
  // A schema may be listed with nothing waiting: only a non-empty pending list makes its indexes
  // incomplete, and one is enough.
  return std::all_of(it->second.begin(), it->second.end(), [](const auto& p) { return p.second.empty(); });
}

std::optional<std::vector<ValueTag>> index_key_kinds(const TableSchema& schema, const IndexDef& def) {
  if (schema.mode != SchemaMode::Relational || def.fts || def.vector || def.fields.empty()) return std::nullopt;
  std::vector<ValueTag> kinds;
  kinds.reserve(def.fields.size());
  for (const std::string& field : def.fields) {
    const std::optional<ValueTag> kind = declared_field_kind(schema, field);
    // One field without a declared kind refuses the whole index, because the kinds must line up
    // one to one with def.fields for the key to be decoded.
    if (!kind) return std::nullopt;
    kinds.push_back(*kind);
  }
  return kinds;
}

// Names are compared whole. With key (a, b) and include (c), {a, c} is carried and {a, d} is not;
// an empty list is always carried.
bool index_carries(const IndexDef& def, const std::vector<std::string>& names) {
  return std::all_of(names.begin(), names.end(), [&](const std::string& n) {
    return std::find(def.fields.begin(), def.fields.end(), n) != def.fields.end() ||
           std::find(def.include.begin(), def.include.end(), n) != def.include.end();
  });
}

// Or, Not, Exists, Match or Knn at any depth makes the answer false: a = 1 And (b = 2 Or c = 3) is
// not pure.
bool pure_conjunction(const FilterExpr& filter) {
  if (std::holds_alternative<FilterExpr::Clause>(filter.node)) return true;
  if (const auto* a = std::get_if<FilterExpr::And>(&filter.node)) {
    return pure_conjunction(*a->left) && pure_conjunction(*a->right);
  }
  return false;
}

bool filter_has_exists(const FilterExpr& filter) {
  return std::visit(
      [](const auto& n) -> bool {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, FilterExpr::Exists>) {
          return true;
        } else if constexpr (std::is_same_v<T, FilterExpr::And> || std::is_same_v<T, FilterExpr::Or>) {
          return filter_has_exists(*n.left) || filter_has_exists(*n.right);
        } else if constexpr (std::is_same_v<T, FilterExpr::Not>) {
          return filter_has_exists(*n.inner);
        } else {
          return false;
        }
      },
      filter.node);
}

std::optional<std::vector<Value>> EntryDecoder::parts(BytesView key) const {
  // One-field and composite keys have separate decoders, and the number of kinds alone picks
  // between them.
  if (kinds.size() == 1) {
    std::optional<Value> v = decode_key_as(key, kinds.front());
    if (!v) return std::nullopt;
    std::vector<Value> out;
    out.push_back(std::move(*v));
    return out;
  }
  return decode_composite_key_as(key, kinds);
}

bool EntryDecoder::decode(BytesView key, BytesView payload, Row& row) const {
  // The caller's row is reused, so fields of the previous entry must go first. After a false
  // return the row may be half filled and must not be read.
  row.clear();
  std::optional<std::vector<Value>> values = parts(key);
  // The size check keeps the position lookup into `values` below within bounds.
  if (!values || values->size() != def->fields.size()) return false;
  // With an include list the payload holds every key field the row has, so
  // a field it lacks is one the row lacks.
  const bool payload_complete = with_payload && !def->include.empty();
  for (const std::string& name : needed) {
    auto at = std::find(def->fields.begin(), def->fields.end(), name);
    if (at != def->fields.end()) {
      Value& part = (*values)[static_cast<std::size_t>(at - def->fields.begin())];
      if (!part.is_null()) {
        // The part is moved out, so `needed` must name each field once; a repeat would read a
        // moved-from value.
        row.insert_or_assign(name, std::move(part));
        continue;
      }
      if (!payload_complete) {
        // The empty part could be Null, missing or empty text and nothing here can tell which, so
        // a sensitive field refuses the entry. Any other field is just left out of the row.
        if (sensitive.contains(name)) return false;
        continue;
      }
    } else if (!payload_complete) {
      return false;  // neither keyed nor carried
    }
    // Reached for included fields and for empty key parts with a full payload. With key (a) and
    // include (b), an empty text in `a` is read back from the payload as "", while a missing `a`
    // stays out of the row.
    std::optional<Value> value = covering_find_field(payload, name);
    if (!value) continue;
    // A long included value left out of line is not the value itself.
    if (value->tag() == ValueTag::Toast) return false;
    row.insert_or_assign(name, std::move(*value));
  }
  return true;
}

}  // namespace zok
