/*
 * Keeps the covering cache in step with rows and index trees, and builds rows out of index
 * entries. covering_values decides what a row contributes, and covering_cache_put files that under
 * schema, index name and RowId. rebuild_covering_cache fills the same nested maps from the
 * payloads stored in the trees instead of from records. row_from_index_entry leaves the cache
 * alone and decodes one entry for the fields a filter names.
 */
#include "engine/access/covering.h"

#include "index/covering_payload.h"
#include "types/key.h"

#include <algorithm>
#include <utility>

namespace zok {

std::optional<Row> covering_values(const IndexDef& index, const Row& row) {
  if (index.include.empty() || index.fts) return std::nullopt;
  Row values;
  // Names are looked up whole, so a dotted path is not followed into a document.
  auto take = [&](const std::string& name) {
    if (values.contains(name)) return;
    if (auto it = row.find(name); it != row.end()) values.emplace(name, value_clone(it->second));
  };
  for (const std::string& name : index.include) take(name);
  for (const std::string& name : index.fields) take(name);
  if (values.empty()) return std::nullopt;
  return values;
}

void covering_cache_put(Executor& ex, std::string_view schema, const IndexDef& index, const Row& row,
                        RowId rid) {
  std::optional<Row> values = covering_values(index, row);
  if (!values) return;
  auto schema_it = ex.covering_cache.find(schema);
  if (schema_it == ex.covering_cache.end()) schema_it = ex.covering_cache.emplace(std::string(schema), NameMap<CoveringRows>{}).first;
  schema_it->second[index.name].insert_or_assign(rid, std::move(*values));
}

void covering_cache_remove(Executor& ex, std::string_view schema, RowId rid) {
  auto schema_it = ex.covering_cache.find(schema);
  if (schema_it == ex.covering_cache.end()) return;
  for (auto& [index, rows] : schema_it->second) rows.erase(rid);
}

bool index_covers_fields(const IndexDef& index, std::span<const std::string> names) {
  auto listed = [](const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
  };
  return std::all_of(names.begin(), names.end(), [&](const std::string& name) {
    return listed(index.include, name) || listed(index.fields, name);
  });
}

Row row_from_index_entry(std::string_view key_field, BytesView key, BytesView payload, const FilterExpr* filter,
                         std::optional<ValueTag> key_type) {
  Row row;
  std::optional<Value> decoded = key_type ? decode_key_as(key, *key_type) : decode_key(key);
  if (decoded) row.emplace(std::string(key_field), std::move(*decoded));
  if (filter == nullptr) return row;
  // The decoded key went in first, so it wins over a payload value of the same name. The name is
  // moved from only after the payload lookup has read it.
  for (std::string& name : filter_field_names(*filter)) {
    if (row.contains(name)) continue;
    if (std::optional<Value> value = covering_find_field(payload, name)) row.emplace(std::move(name), std::move(*value));
  }
  return row;
}

void rebuild_covering_cache(Executor& ex, std::string_view schema) {
  const SchemaMap& catalog = catalog_in_effect(std::as_const(ex));
  if (!catalog.contains(schema)) return;
  // Dropped before the trees are looked up, so a schema that has none ends without an entry
  // instead of keeping old rows.
  if (auto it = ex.covering_cache.find(schema); it != ex.covering_cache.end()) ex.covering_cache.erase(it);
  auto trees = ex.index_map.find(schema);
  if (trees == ex.index_map.end()) return;
  // Every tree under the schema, by the definition kept with it: upkeep
  // keeps the cache of a tree another open transaction created too.
  NameMap<CoveringRows>* schema_cache = nullptr;
  for (const auto& [name, index] : trees->second) {
    if (index.def.include.empty() || index.def.fts || index.def.vector) continue;
    for (IndexEntry& entry : all_entries_with_payload(index.tree)) {
      if (entry.payload.empty()) continue;
      Row values = decode_covering_payload(entry.payload);
      if (values.empty()) continue;
      // Made at the first entry that yields values, so a schema without such entries gets no empty
      // map.
      if (schema_cache == nullptr) schema_cache = &ex.covering_cache[std::string(schema)];
      (*schema_cache)[name].insert_or_assign(entry.row, std::move(values));
    }
  }
}

void rebuild_all_covering_caches(Executor& ex) {
  // The names come from the committed catalog, but the call tests the catalog in effect; a schema
  // absent there keeps its cache.
  for (const auto& [name, schema] : ex.committed_catalog) rebuild_covering_cache(ex, name);
}

}  // namespace zok
