// The covering cache: an in-memory copy of the included and key values of
// covering indexes (B-tree indexes with an include list), keyed by RowId,
// which index scans read instead of the records.
#pragma once

#include "engine/access/filter_clause.h"
#include "engine/catalog/model.h"
#include "engine/state/executor.h"
#include "types/row_id.h"
#include "types/value.h"

#include <optional>
#include <span>
#include <string>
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

// Removes the RowId from every index map of the schema; the maps stay even
// when they become empty. Unlogged: a transaction's writes remove through
// index_changes.h so that an abort can give the values back.
void covering_cache_remove(Executor& ex, std::string_view schema, RowId rid);

// True when every name is an include or key field of the index (exact
// bytes); true for no names.
bool index_covers_fields(const IndexDef& index, std::span<const std::string> names);

// The row an index entry stands for, as far as the entry tells it: the
// decoded key under `key_field` (absent when it does not decode), then, for
// each field the filter reads that is not yet in the row, its value from the
// payload when the payload holds it. `key_type`, the declared kind of the
// key field, decodes an 8-byte key as that kind (a Float64 field's key is
// not read as an Int64); without one the key decodes by its length.
Row row_from_index_entry(std::string_view key_field, BytesView key, BytesView payload,
                         const FilterExpr* filter = nullptr,
                         std::optional<ValueTag> key_type = std::nullopt);

// Rebuilds the schema's cache from the payloads of its covering trees. A
// schema the catalog in effect does not hold leaves the cache as it is; a
// schema without trees loses its entry.
void rebuild_covering_cache(Executor& ex, std::string_view schema);
// The same for every schema of the committed catalog.
void rebuild_all_covering_caches(Executor& ex);

}  // namespace zok
