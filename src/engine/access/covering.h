// The covering cache: an in-memory copy of the included and key values of
// covering indexes (B-tree indexes with an include list), keyed by RowId,
// which index scans read instead of the records.
#pragma once

#include "engine/catalog/model.h"
#include "engine/state/executor.h"
#include "types/row_id.h"
#include "types/value.h"

#include <optional>
#include <string_view>

namespace zok {

// The values the cache keeps for a row: every include field the row holds,
// then every key field, each name once. None for an index without an include
// list, for a full-text index, and for a row holding none of the names.
std::optional<Row> covering_values(const IndexDef& index, const Row& row);

// Stores covering_values of the row under (schema, index name, RowId),
// replacing an earlier map of that RowId; stores nothing when there are none.
void covering_cache_put(Executor& ex, std::string_view schema, const IndexDef& index, const Row& row,
                        RowId rid);

}  // namespace zok
