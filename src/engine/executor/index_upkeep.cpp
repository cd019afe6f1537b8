#include "engine/executor/index_upkeep.h"

#include "engine/executor/index_changes.h"
#include "engine/executor/index_log.h"
#include "index/vector_kernels.h"
#include "types/fatal.h"

#include <fmt/format.h>

#include <set>
#include <unordered_map>
#include <unordered_set>

namespace zok {

namespace {

bool field_differs(const Row& a, const Row& b, const std::string& field) {
  auto ia = a.find(field);
  auto ib = b.find(field);
  if (ia == a.end() || ib == b.end()) return (ia == a.end()) != (ib == b.end());
  return !value_eq(ia->second, ib->second);
}

// The vector of a vector definition's field, with its dimension and metric.
void add_row_vector(Executor& ex, uint64_t txid, std::string_view schema, const IndexDef& def, const Row& row,
                    RowId rid) {
  const std::string field = def.fields.empty() ? std::string() : def.fields.front();
  auto it = row.find(field);
  if (it == row.end()) return;
  std::optional<std::vector<float>> vector = value_to_f32_vec(it->second);
  if (!vector) return;
  const uint64_t dim = def.dim != 0 ? def.dim : vector->size();
  vector_add(ex, txid, schema, field, def.name, dim, parse_metric(def.metric), rid, std::move(*vector));
}

// The row's vectors under rid: the vector definitions of the catalog in
// effect, then the vector indexes another transaction's definition made.
// With `before`, only the fields whose value differs from it.
void add_row_vectors(Executor& ex, uint64_t txid, std::string_view schema, const TableSchema* found, const Row& row,
                     RowId rid, const Row* before) {
  auto changed = [&](const std::string& field) { return !before || field_differs(*before, row, field); };
  std::set<std::string> done;
  if (found) {
    for (const IndexDef& def : found->indexes) {
      if (!def.vector) continue;
      const std::string field = def.fields.empty() ? std::string() : def.fields.front();
      done.insert(field);
      if (changed(field)) add_row_vector(ex, txid, schema, def, row, rid);
    }
  }
  auto vectors_it = ex.vector_indexes.find(std::string(schema));
  if (vectors_it == ex.vector_indexes.end()) return;
  std::vector<std::pair<std::string, std::string>> others;  // field, index name
  for (const auto& [field, index] : vectors_it->second) {
    if (!done.contains(field) && changed(field)) others.emplace_back(field, index.index_name);
  }
  for (const auto& [field, index_name] : others) {
    auto it = row.find(field);
    if (it == row.end()) continue;
    std::optional<std::vector<float>> vector = value_to_f32_vec(it->second);
    if (!vector) continue;
    vector_add(ex, txid, schema, field, index_name, vector->size(), 0, rid, std::move(*vector));
  }
}

}  // namespace

Result<RowTreeEntries> row_tree_entries(const Executor& ex, std::string_view schema, const Row& row) {
  RowTreeEntries out;
  const SchemaIndexes* trees = schema_trees(ex, schema);
  if (!trees) return out;
  out.reserve(trees->size());
  for (const auto& [name, tree] : *trees) {
    auto entries = index_entries_for_row(tree.def, row);
    if (!entries) return std::unexpected(entries.error());
    out.emplace_back(name, std::move(*entries));
  }
  return out;
}

void index_new_row(Executor& ex, uint64_t txid, std::string_view schema, const Row& row, RowId rid,
                   const RowTreeEntries* entries) {
  RowTreeEntries computed;
  if (!entries) {
    auto made = row_tree_entries(ex, schema, row);
    if (!made) fatal(fmt::format("index upkeep: {}", made.error().message));
    computed = std::move(*made);
    entries = &computed;
  }
  const TableSchema* found = find_schema(ex, schema);
  // A deferred write leaves every tree but the key index to the deferred
  // rebuild, which skips the key index by the same name: no entry falls
  // between the two.
  NameMap<std::vector<IndexEntry>>* pending = deferred_lists(ex, txid, schema);
  const std::optional<std::string> key_name = pending ? key_index_name(ex, schema) : std::nullopt;

  auto trees_it = ex.index_map.find(schema);
  for (const auto& [name, list] : *entries) {
    if (trees_it == ex.index_map.end()) break;
    auto tree_it = trees_it->second.find(name);
    if (tree_it == trees_it->second.end()) continue;
    IndexTree& tree = tree_it->second;
    if (pending && name != key_name) {
      for (const RowEntry& entry : list) {
        pending_key_append(*pending, name, IndexEntry{entry.key, rid, entry.payload});
      }
    } else {
      for (const RowEntry& entry : list) {
        if (auto inserted = index_tree_insert(ex, txid, schema, tree, entry.key, rid, entry.payload); !inserted) {
          fatal(fmt::format("index upkeep: a checked entry was refused: {}", inserted.error().message));
        }
      }
    }
    if (!ex.bulk_mode) covering_put(ex, txid, schema, tree.def, row, rid);
  }

  // Vectors are never deferred: the rebuild builds trees only.
  add_row_vectors(ex, txid, schema, found, row, rid, nullptr);
}

void reindex_changed_row(Executor& ex, uint64_t txid, std::string_view schema, const Row& row, RowId old_rid,
                         RowId new_rid) {
  // The old version keeps its entries: a reader whose snapshot still sees
  // it finds it through every index until garbage collection prunes them.
  (void)old_rid;
  index_new_row(ex, txid, schema, row, new_rid);
}

void reindex_rewritten_row(Executor& ex, uint64_t txid, std::string_view schema, const Row& old_row, RowId old_rid,
                           const Row& new_row, RowId new_rid, const RowTreeEntries& new_entries) {
  if (old_rid != new_rid) {
    // Moved, with equal or changed entries alike: the new version's entries,
    // covering values and vectors are added under its RowId and the old
    // version's stay for older snapshots.
    index_new_row(ex, txid, schema, new_row, new_rid, &new_entries);
    return;
  }
  // Rewritten in place: only the writing transaction sees this version, so
  // its old entries go.
  auto old_made = row_tree_entries(ex, schema, old_row);
  if (!old_made) fatal(fmt::format("index upkeep: {}", old_made.error().message));
  const RowTreeEntries& old_entries = *old_made;
  const TableSchema* found = find_schema(ex, schema);
  // No deferral reaches here: the deferring transaction ended its own
  // before this write (end_deferral_for_write), and others index at once.
  auto trees_it = ex.index_map.find(schema);
  if (trees_it != ex.index_map.end()) {
    for (const auto& [name, list] : new_entries) {
      auto tree_it = trees_it->second.find(name);
      if (tree_it == trees_it->second.end()) continue;
      IndexTree& tree = tree_it->second;
      const std::vector<RowEntry>* before = nullptr;
      for (const auto& [old_name, old_list] : old_entries) {
        if (old_name == name) before = &old_list;
      }
      static const std::vector<RowEntry> kNone;
      if (!before) before = &kNone;
      if (*before == list) continue;
      std::unordered_map<std::string_view, const RowEntry*> old_by_key;
      old_by_key.reserve(before->size());
      for (const RowEntry& e : *before) old_by_key.emplace(e.key, &e);
      std::unordered_set<std::string_view> new_keys;
      new_keys.reserve(list.size());
      for (const RowEntry& e : list) new_keys.insert(e.key);
      for (const RowEntry& e : *before) {
        if (!new_keys.contains(e.key)) (void)index_tree_delete(ex, txid, schema, tree, e.key, new_rid);
      }
      for (const RowEntry& e : list) {
        auto old_it = old_by_key.find(e.key);
        if (old_it != old_by_key.end() && *old_it->second == e) continue;
        if (old_it != old_by_key.end()) (void)index_tree_delete(ex, txid, schema, tree, e.key, new_rid);
        if (auto inserted = index_tree_insert(ex, txid, schema, tree, e.key, new_rid, e.payload); !inserted) {
          fatal(fmt::format("index upkeep: a checked entry was refused: {}", inserted.error().message));
        }
      }
      if (!ex.bulk_mode) {
        (void)covering_remove(ex, txid, schema, name, new_rid);
        covering_put(ex, txid, schema, tree.def, new_row, new_rid);
      }
    }
  }
  add_row_vectors(ex, txid, schema, found, new_row, new_rid, &old_row);
}

}  // namespace zok
