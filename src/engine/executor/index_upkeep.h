// Index upkeep for a written row. Every tree registered under the schema in
// index_map is kept up by the definition kept with it, not by the writer's
// catalog: a tree another open transaction created (its definition not yet
// in this writer's catalog) still learns of the row. Vector indexes: every
// vector definition of the catalog in effect, and every VectorIndex already
// made under the schema.
//
// Keys, payloads, cached values, terms and vectors come from the row as
// given, before its long values move out of line, so a long value is
// indexed by value and not by its out-of-line reference.
#pragma once

#include "engine/executor/index_entries.h"
#include "engine/state/executor.h"
#include "types/row_id.h"
#include "types/value.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zok {

// The entries of one row for each tree of its schema, computed once for the
// checks and for the upkeep: (index name, entries), in index_map order.
using RowTreeEntries = std::vector<std::pair<std::string, std::vector<RowEntry>>>;

// The row's entries for every tree under the schema. Fails when a covering
// payload cannot be written.
Result<RowTreeEntries> row_tree_entries(const Executor& ex, std::string_view schema, const Row& row);

// Adds the row's entries. `entries` are the row's entries from
// row_tree_entries (computed here when null). A tree insert cannot fail
// after validation checked every entry; a failure then is a broken
// invariant and stops the process.
void index_new_row(Executor& ex, uint64_t txid, std::string_view schema, const Row& row, RowId rid,
                   const RowTreeEntries* entries = nullptr);

// Moves a record's unchanged entries from `old_rid` to `new_rid`, and its
// covering values with them. An entry missing under the old RowId is
// inserted under the new one.
void reindex_changed_row(Executor& ex, uint64_t txid, std::string_view schema, const Row& row, RowId old_rid,
                         RowId new_rid);

}  // namespace zok
