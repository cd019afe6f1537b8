#include "engine/optimizer/join_key_indexed.h"

namespace zok {

namespace {

bool probes_by_value(const IndexDef& def, std::string_view field) {
  return !def.fts && !def.vector && def.fields.size() == 1 && def.fields.front() == field;
}

}  // namespace

const IndexTree* join_probe_tree(const Executor& ex, std::string_view schema, std::string_view field) {
  const TableSchema* found = find_schema(ex, schema);
  if (!found) return nullptr;
  const SchemaIndexes* trees = schema_trees(ex, schema);
  if (trees) {
    for (const IndexDef& def : found->indexes) {
      if (!probes_by_value(def, field)) continue;
      if (auto it = trees->find(def.name); it != trees->end()) return &it->second;
      break;
    }
  }
  const IndexTree* key = find_key_index(ex, schema);
  if (key && probes_by_value(key->def, field)) return key;
  return nullptr;
}

bool join_key_indexed(const Executor& ex, std::string_view schema, std::string_view field) {
  return join_probe_tree(ex, schema, field) != nullptr;
}

}  // namespace zok
