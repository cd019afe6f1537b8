// Every change a row write makes to an index goes through here: tree
// inserts and deletes, RowId moves, covering cache puts and removes, vector
// adds and deferred (pending) keys. Each call names the writing
// transaction (0 for the fast path, which has none until its record is
// written), so the changes of one transaction can be told apart and given
// back when it aborts.
#pragma once

#include "engine/catalog/model.h"
#include "engine/state/executor.h"
#include "index/btree.h"
#include "types/bytes.h"
#include "types/error.h"
#include "types/row_id.h"
#include "types/value.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zok {

// Inserts (key, rid, payload) into the tree.
Result<void> index_tree_insert(Executor& ex, uint64_t txid, std::string_view schema, IndexTree& tree, Bytes key,
                               RowId rid, Bytes payload);

// Removes the entry (key, rid); false when there was none.
bool index_tree_delete(Executor& ex, uint64_t txid, std::string_view schema, IndexTree& tree, BytesView key,
                       RowId rid);

// Moves the entry (key, from) to `to`; false when there was none.
bool index_tree_move(Executor& ex, uint64_t txid, std::string_view schema, IndexTree& tree, BytesView key,
                     RowId from, RowId to);

// Stores the index's covering values of the row under rid (nothing when
// the row holds none of them).
void covering_put(Executor& ex, uint64_t txid, std::string_view schema, const IndexDef& index, const Row& row,
                  RowId rid);
// Stores ready values under rid.
void covering_put_values(Executor& ex, uint64_t txid, std::string_view schema, std::string_view index, RowId rid,
                         Row values);
// Takes the values stored under rid out of the cache.
std::optional<Row> covering_remove(Executor& ex, uint64_t txid, std::string_view schema, std::string_view index,
                                   RowId rid);

// Adds the row's vector to the schema's vector index of `field`, made with
// (dim, metric) when there is none yet.
void vector_add(Executor& ex, uint64_t txid, std::string_view schema, const std::string& field,
                const std::string& index_name, uint64_t dim, uint8_t metric_code, RowId rid,
                std::vector<float> vector);

// Appends an entry of a deferred index to `lists` (from deferred_lists,
// index_log.h). Nothing is logged: lists held by the writer's own log leave
// with it, and a bulk load cuts its own lists back after a failed chunk.
void pending_key_append(NameMap<std::vector<IndexEntry>>& lists, std::string_view index, IndexEntry entry);

}  // namespace zok
