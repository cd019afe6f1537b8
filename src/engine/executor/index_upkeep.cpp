#include "engine/executor/index_upkeep.h"

#include "engine/executor/index_changes.h"
#include "engine/executor/index_log.h"
#include "index/vector_kernels.h"
#include "types/fatal.h"

#include <fmt/format.h>

#include <set>

namespace zok {

namespace {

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

  // Vectors: the definitions of the catalog in effect, then the vector
  // indexes another transaction's definition made. Never deferred: the
  // rebuild builds trees only.
  std::set<std::string> done;
  if (found) {
    for (const IndexDef& def : found->indexes) {
      if (!def.vector) continue;
      done.insert(def.fields.empty() ? std::string() : def.fields.front());
      add_row_vector(ex, txid, schema, def, row, rid);
    }
  }
  auto vectors_it = ex.vector_indexes.find(std::string(schema));
  if (vectors_it == ex.vector_indexes.end()) return;
  std::vector<std::pair<std::string, std::string>> others;  // field, index name
  for (const auto& [field, index] : vectors_it->second) {
    if (!done.contains(field)) others.emplace_back(field, index.index_name);
  }
  for (const auto& [field, index_name] : others) {
    auto it = row.find(field);
    if (it == row.end()) continue;
    std::optional<std::vector<float>> vector = value_to_f32_vec(it->second);
    if (!vector) continue;
    vector_add(ex, txid, schema, field, index_name, vector->size(), 0, rid, std::move(*vector));
  }
}

void reindex_changed_row(Executor& ex, uint64_t txid, std::string_view schema, const Row& row, RowId old_rid,
                         RowId new_rid) {
  auto trees_it = ex.index_map.find(schema);
  if (trees_it == ex.index_map.end()) return;
  for (auto& [name, tree] : trees_it->second) {
    auto entries = index_entries_for_row(tree.def, row);
    if (entries) {
      for (const RowEntry& entry : *entries) {
        if (!index_tree_move(ex, txid, schema, tree, entry.key, old_rid, new_rid)) {
          (void)index_tree_insert(ex, txid, schema, tree, entry.key, new_rid, entry.payload);
        }
      }
    }
    if (auto values = covering_remove(ex, txid, schema, name, old_rid)) {
      covering_put_values(ex, txid, schema, name, new_rid, std::move(*values));
    }
  }
}

}  // namespace zok
