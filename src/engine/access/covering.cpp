#include "engine/access/covering.h"

namespace zok {

std::optional<Row> covering_values(const IndexDef& index, const Row& row) {
  if (index.include.empty() || index.fts) return std::nullopt;
  Row values;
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

}  // namespace zok
