// Keeping the side files and the in-memory vector indexes in step: the index
// build of CREATE INDEX, the save of every checkpoint and of close, and the
// load at open.
#pragma once

#include "index/vector_context.h"
#include "types/error.h"

#include <string>
#include <string_view>

namespace zok {

// Writes every index that took vectors since its last save or whose saved
// graph is not its file's content, and that holds vectors; the first error
// ends the loop and is returned.
Result<void> save_vector_indexes(VectorIndexContext& ctx);

// Builds the index from the rows an index build of the schema sees, writes its side file
// (an error there leaves it dirty for the next checkpoint) and registers it
// under (schema, field). Never fails.
void build_vector_index(VectorIndexContext& ctx, std::string_view schema, std::string_view index_name,
                        std::string_view field, uint32_t dim, std::string_view metric_text);

// Empties the map and takes every vector index of the catalog from its side
// file, or rebuilds it from the rows when the file cannot be read. With
// `rebuild_all` every index is rebuilt: the side files are not covered by
// the log, so after a recovery that redid or undid changes they may miss
// committed rows. Never fails.
void load_vector_indexes(VectorIndexContext& ctx, bool rebuild_all);

}  // namespace zok
