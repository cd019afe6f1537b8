/*
 * Moves vector indexes between the rows, the shared map and their side files. A load first tries
 * the side file of each definition and otherwise builds the index from the rows; a build writes
 * the file and then registers the index in the map. A save walks that map and writes what is out
 * of step with its file.
 */
#include "index/vector_indexes.h"

#include "index/vann.h"

#include <utility>
#include <vector>

namespace zok {
namespace {

// An unknown name parses to kNoMetric, which metric_from_code turns into Cosine, so a definition
// with an odd metric still gets an index.
Metric metric_of(std::string_view text) { return metric_from_code(parse_metric(text)); }

}  // namespace

Result<void> save_vector_indexes(VectorIndexContext& ctx) {
  // Holds pointers into the shared map, so no index may be inserted or erased there until the
  // saves below are done.
  std::vector<std::pair<VectorIndex*, std::string>> pending;
  for (auto& [schema, by_field] : ctx.vector_indexes()) {
    for (auto& [field, index] : by_field) {
      if (!(index.dirty || !index.saved.file_synced) || index.vectors.empty()) continue;
      pending.emplace_back(&index, index.path ? *index.path : vann_path(ctx.database_path(), schema, index.index_name));
    }
  }
  const PageKey* key = pending.empty() ? nullptr : ctx.page_key();
  for (auto& [index, path] : pending) ZOK_TRY_VOID(save_vector_index(*index, path, key));
  return {};
}

void build_vector_index(VectorIndexContext& ctx, std::string_view schema, std::string_view index_name,
                        std::string_view field, uint32_t dim, std::string_view metric_text) {
  VectorIndex index = new_vector_index(std::string(field), std::string(index_name), dim, metric_of(metric_text));
  const bool found = ctx.for_each_index_build_row(schema, [&](RowId rid, const Row& row) {
    const auto it = row.find(index.field);
    // Rows without the field, or whose value does not convert to a vector, are left out of the
    // index.
    if (it == row.end()) return;
    std::optional<std::vector<float>> vector = value_to_f32_vec(it->second);
    if (vector) add_vector(index, rid, std::move(*vector));
  });
  if (!found) return;
  // A failed write leaves the index dirty; the next checkpoint tries again.
  // An older file under the name no longer describes the index: it goes.
  const std::string path = vann_path(ctx.database_path(), schema, index_name);
  if (!save_vector_index(index, path, ctx.page_key())) (void)retire_side_file(index, path);
  // The move comes last because the save and the retiring above still work on the local index.
  ctx.vector_indexes()[std::string(schema)].insert_or_assign(std::string(field), std::move(index));
}

void load_vector_indexes(VectorIndexContext& ctx, bool rebuild_all) {
  ctx.vector_indexes().clear();
  const PageKey* key = ctx.page_key();
  for (const VectorIndexDefinition& def : ctx.vector_index_definitions()) {
    if (!rebuild_all) {
      // The index is local to this attempt: when the load fails it is dropped, and the build below
      // starts from a fresh one.
      VectorIndex index = new_vector_index(def.field, def.name, def.dim, metric_of(def.metric));
      if (load_vector_index(index, vann_path(ctx.database_path(), def.schema, def.name), key)) {
        ctx.vector_indexes()[def.schema].insert_or_assign(def.field, std::move(index));
        continue;
      }
    }
    build_vector_index(ctx, def.schema, def.name, def.field, def.dim, def.metric);
  }
}

}  // namespace zok
