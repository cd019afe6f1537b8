#include "engine/executor/vector_context.h"

#include "engine/access/heap_walk.h"

#include <utility>

namespace zok {

std::vector<VectorIndexDefinition> ExecutorVectorContext::vector_index_definitions() const {
  std::vector<VectorIndexDefinition> out;
  for (const auto& [name, schema] : catalog_in_effect(std::as_const(ex_))) {
    for (const IndexDef& def : schema.indexes) {
      if (!def.vector) continue;
      out.push_back(VectorIndexDefinition{name, def.name, def.fields.empty() ? std::string() : def.fields.front(),
                                          def.dim, def.metric});
    }
  }
  return out;
}

bool ExecutorVectorContext::for_each_index_build_row(std::string_view schema, const IndexBuildVisit& visit) {
  if (find_schema(ex_, schema) == nullptr) return false;
  ++builds_;
  zok::for_each_index_build_row(ex_, schema, visit);
  return true;
}

const PageKey* ExecutorVectorContext::page_key() const {
  // The key never changes while the file is open; the pool lock is only
  // needed to reach it.
  return ex_.tx_manager->lock_pool()->file().key();
}

}  // namespace zok
