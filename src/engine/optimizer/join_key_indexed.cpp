#include "engine/optimizer/join_key_indexed.h"

namespace zok {

namespace {

bool probes_by_value(const IndexDef& def, std::string_view field) {
  return !def.fts && !def.vector && def.fields.size() == 1 && def.fields.front() == field;
}

// The definition of the tree a probe by `field` reads, or none; a declared
// key field without an index definition gets its own one-field key index.
std::optional<std::string> probe_index_name(const Executor& ex, const TableSchema& schema,
                                            std::string_view field) {
  for (const IndexDef& def : schema.indexes) {
    if (probes_by_value(def, field)) return def.name;
  }
  if (schema.indexes.empty() && schema.key_field && *schema.key_field == field) {
    return key_index_name(ex, schema.name);
  }
  return std::nullopt;
}

}  // namespace

const IndexTree* join_probe_tree(const Executor& ex, std::string_view schema, std::string_view field) {
  const TableSchema* found = find_schema(ex, schema);
  if (!found) return nullptr;
  const std::optional<std::string> name = probe_index_name(ex, *found, field);
  const SchemaIndexes* trees = name ? schema_trees(ex, schema) : nullptr;
  if (!trees) return nullptr;
  auto it = trees->find(*name);
  return it == trees->end() ? nullptr : &it->second;
}

bool join_key_indexed(const Executor& ex, std::string_view schema, std::string_view field) {
  const TableSchema* found = find_schema(ex, schema);
  return found && probe_index_name(ex, *found, field).has_value();
}

}  // namespace zok
