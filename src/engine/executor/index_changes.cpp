#include "engine/executor/index_changes.h"

#include "engine/access/covering.h"
#include "index/vector_index.h"
#include "index/vector_kernels.h"

#include <string>
#include <utility>

namespace zok {

Result<void> index_tree_insert(Executor&, uint64_t, std::string_view, IndexTree& tree, Bytes key, RowId rid,
                               Bytes payload) {
  return btree_insert(tree.tree, std::move(key), rid.page, rid.slot, std::move(payload));
}

bool index_tree_delete(Executor&, uint64_t, std::string_view, IndexTree& tree, BytesView key, RowId rid) {
  return btree_delete(tree.tree, key, rid.page, rid.slot);
}

bool index_tree_move(Executor&, uint64_t, std::string_view, IndexTree& tree, BytesView key, RowId from,
                     RowId to) {
  return update_row_id(tree.tree, key, from.page, from.slot, to.page, to.slot);
}

void covering_put(Executor& ex, uint64_t, std::string_view schema, const IndexDef& index, const Row& row,
                  RowId rid) {
  covering_cache_put(ex, schema, index, row, rid);
}

void covering_put_values(Executor& ex, uint64_t, std::string_view schema, std::string_view index, RowId rid,
                         Row values) {
  if (values.empty()) return;
  auto schema_it = ex.covering_cache.find(schema);
  if (schema_it == ex.covering_cache.end()) {
    schema_it = ex.covering_cache.emplace(std::string(schema), NameMap<CoveringRows>{}).first;
  }
  auto index_it = schema_it->second.find(index);
  if (index_it == schema_it->second.end()) index_it = schema_it->second.emplace(std::string(index), CoveringRows{}).first;
  index_it->second.insert_or_assign(rid, std::move(values));
}

std::optional<Row> covering_remove(Executor& ex, uint64_t, std::string_view schema, std::string_view index,
                                   RowId rid) {
  auto schema_it = ex.covering_cache.find(schema);
  if (schema_it == ex.covering_cache.end()) return std::nullopt;
  auto index_it = schema_it->second.find(index);
  if (index_it == schema_it->second.end()) return std::nullopt;
  auto row_it = index_it->second.find(rid);
  if (row_it == index_it->second.end()) return std::nullopt;
  Row values = std::move(row_it->second);
  index_it->second.erase(row_it);
  return values;
}

void vector_add(Executor& ex, uint64_t, std::string_view schema, const std::string& field,
                const std::string& index_name, uint64_t dim, uint8_t metric_code, RowId rid,
                std::vector<float> vector) {
  auto& fields = ex.vector_indexes[std::string(schema)];
  auto it = fields.find(field);
  if (it == fields.end()) {
    it = fields.emplace(field, new_vector_index(field, index_name, dim, metric_from_code(metric_code))).first;
  }
  add_vector(it->second, rid, std::move(vector));
}

void pending_key_append(Executor& ex, uint64_t, std::string_view schema, std::string_view index,
                        IndexEntry entry) {
  auto schema_it = ex.pending_keys.find(schema);
  if (schema_it == ex.pending_keys.end()) {
    schema_it = ex.pending_keys.emplace(std::string(schema), NameMap<std::vector<IndexEntry>>{}).first;
  }
  auto index_it = schema_it->second.find(index);
  if (index_it == schema_it->second.end()) {
    index_it = schema_it->second.emplace(std::string(index), std::vector<IndexEntry>{}).first;
  }
  index_it->second.push_back(std::move(entry));
}

}  // namespace zok
