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

// A record moved to `new_rid` with unchanged entries: its entries, covering
// values and vectors are added under the new RowId. The old version keeps
// its own, so a reader whose snapshot still sees it finds it through every
// index; garbage collection prunes them.
void reindex_changed_row(Executor& ex, uint64_t txid, std::string_view schema, const Row& row, RowId old_rid,
                         RowId new_rid);

// The one upkeep of a rewritten row (UPDATE, UPSERT, the sales stock
// update). Rows come with their long values read back; `new_entries` are
// row_tree_entries of `new_row`.
//   - moved (a new RowId), entries equal or changed: the new version's
//     entries, covering values and vectors are added under the new RowId;
//     the old version's stay for older snapshots;
//   - rewritten in place (the transaction's own version, same RowId): in
//     every tree whose entries differ the old entries of that RowId (every
//     old full-text term too) are deleted and the new ones inserted, its
//     covering values replaced, and a changed vector added again. Only the
//     writer sees that version, so nothing another reader needs goes.
// Every change goes through index_changes, so an abort gives it all back.
void reindex_rewritten_row(Executor& ex, uint64_t txid, std::string_view schema, const Row& old_row, RowId old_rid,
                           const Row& new_row, RowId new_rid, const RowTreeEntries& new_entries);

}  // namespace zok
