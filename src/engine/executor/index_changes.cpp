/*
 * Applies single changes to the index trees, the covering cache and the vector indexes, and hands
 * a record of each to log_index_change. A record must carry what its undo needs, so old payloads,
 * values and vectors are copied before the structure is changed. Tree changes are logged only
 * after they succeeded, so a failed or empty step leaves nothing to undo. Deferred keys are the
 * exception: they are just appended to the list the caller passes in.
 */
#include "engine/executor/index_changes.h"

#include "engine/access/covering.h"
#include "engine/executor/index_log.h"
#include "index/vann.h"
#include "index/vector_index.h"
#include "index/vector_kernels.h"

#include <string>
#include <utility>

// Every change is entered in the writing transaction's index log (nothing
// for txid 0, the fast path, whose row is committed already), so that an
// abort gives back exactly its own changes and a persistence can back out
// those of other open transactions.

namespace zok {

namespace {

// Fills the fields common to every record. The sequence number is not set here; log_index_change
// gives it when the record enters a log.
IndexChange change_of(IndexChangeKind kind, std::string_view schema, std::string_view index) {
  IndexChange c;
  c.kind = kind;
  c.schema = std::string(schema);
  c.index = std::string(index);
  return c;
}

// Finds or creates both map levels, so a put into a schema or index not cached before just works.
// Callers that only look must use find instead, or they would leave empty maps behind.
CoveringRows& covering_rows(Executor& ex, std::string_view schema, std::string_view index) {
  auto schema_it = ex.covering_cache.find(schema);
  if (schema_it == ex.covering_cache.end()) {
    schema_it = ex.covering_cache.emplace(std::string(schema), NameMap<CoveringRows>{}).first;
  }
  auto index_it = schema_it->second.find(index);
  if (index_it == schema_it->second.end()) index_it = schema_it->second.emplace(std::string(index), CoveringRows{}).first;
  return index_it->second;
}

}  // namespace

Result<void> index_tree_insert(Executor& ex, uint64_t txid, std::string_view schema, IndexTree& tree, Bytes key,
                               RowId rid, Bytes payload) {
  IndexChange c = change_of(IndexChangeKind::TreeInsert, schema, tree.def.name);
  // Key and payload are moved into the tree below, so the record needs its own copies now. With
  // txid 0 the record would be thrown away, and the copies are saved.
  if (txid != 0) {
    c.key = key;
    c.row = rid;
    c.payload = payload;
  }
  // A failed insert returns here, before the log call. Were it logged, an abort would try to
  // delete an entry this call never added.
  ZOK_TRY_VOID(btree_insert(tree.tree, std::move(key), rid.page, rid.slot, std::move(payload)));
  log_index_change(ex, txid, std::move(c));
  return {};
}

bool index_tree_delete(Executor& ex, uint64_t txid, std::string_view schema, IndexTree& tree, BytesView key,
                       RowId rid) {
  std::optional<Bytes> payload;
  if (txid != 0) {
    // The payload comes back with the entry when the delete is undone.
    for (const RowIdPayload& entry : lookup_eq_payloads(tree.tree, key)) {
      if (entry.first == rid) {
        payload = entry.second;
        break;
      }
    }
  }
  // Nothing was removed, so nothing is logged: undoing such a record would insert an entry that
  // was not there.
  if (!btree_delete(tree.tree, key, rid.page, rid.slot)) return false;
  IndexChange c = change_of(IndexChangeKind::TreeDelete, schema, tree.def.name);
  c.key = Bytes(key);
  c.row = rid;
  c.payload = payload.value_or(Bytes{});
  log_index_change(ex, txid, std::move(c));
  return true;
}

bool index_tree_move(Executor& ex, uint64_t txid, std::string_view schema, IndexTree& tree, BytesView key,
                     RowId from, RowId to) {
  // Key and payload stay as they are and only the row id changes, so the two ids are enough to
  // turn the move back.
  if (!update_row_id(tree.tree, key, from.page, from.slot, to.page, to.slot)) return false;
  IndexChange c = change_of(IndexChangeKind::RowIdMove, schema, tree.def.name);
  c.key = Bytes(key);
  c.row = from;
  c.new_row = to;
  log_index_change(ex, txid, std::move(c));
  return true;
}

void covering_put(Executor& ex, uint64_t txid, std::string_view schema, const IndexDef& index, const Row& row,
                  RowId rid) {
  if (auto values = covering_values(index, row)) covering_put_values(ex, txid, schema, index.name, rid, std::move(*values));
}

void covering_put_values(Executor& ex, uint64_t txid, std::string_view schema, std::string_view index, RowId rid,
                         Row values) {
  if (values.empty()) return;
  CoveringRows& rows = covering_rows(ex, schema, index);
  IndexChange c = change_of(IndexChangeKind::CoveringPut, schema, index);
  c.row = rid;
  // The old values decide how the put is undone: with them the undo stores them again, without
  // them it erases the entry under rid.
  if (auto old = rows.find(rid); old != rows.end() && txid != 0) c.replaced = old->second;
  rows.insert_or_assign(rid, std::move(values));
  log_index_change(ex, txid, std::move(c));
}

std::optional<Row> covering_remove(Executor& ex, uint64_t txid, std::string_view schema, std::string_view index,
                                   RowId rid) {
  // Plain lookups at each level: a remove that finds nothing creates no maps, logs nothing and
  // answers nullopt.
  auto schema_it = ex.covering_cache.find(schema);
  if (schema_it == ex.covering_cache.end()) return std::nullopt;
  auto index_it = schema_it->second.find(index);
  if (index_it == schema_it->second.end()) return std::nullopt;
  auto row_it = index_it->second.find(rid);
  if (row_it == index_it->second.end()) return std::nullopt;
  // The values are moved out before the erase, which ends the life of the row they sit in. They
  // are then copied into the record, as the caller gets them too.
  Row values = std::move(row_it->second);
  index_it->second.erase(row_it);
  IndexChange c = change_of(IndexChangeKind::CoveringRemove, schema, index);
  c.row = rid;
  if (txid != 0) c.replaced = values;
  log_index_change(ex, txid, std::move(c));
  return values;
}

void vector_add(Executor& ex, uint64_t txid, std::string_view schema, const std::string& field,
                const std::string& index_name, uint64_t dim, uint8_t metric_code, RowId rid,
                std::vector<float> vector) {
  auto& fields = ex.vector_indexes[std::string(schema)];
  auto it = fields.find(field);
  if (it == fields.end()) {
    // dim and metric_code count only here, when the field gets its first vector. Later adds use
    // the index as it was made.
    it = fields.emplace(field, new_vector_index(field, index_name, dim, metric_from_code(metric_code))).first;
  }
  // The side file must not outlive the index it described: after a crash
  // whose committed rows need no redo, the open would trust it and miss
  // them. It goes before the change can commit; a failed removal is tried
  // again by the commit, which fails with its error (side_files.h).
  VectorIndex& index = it->second;
  if (!index.side_file_retired) {
    (void)retire_side_file(index, index.path ? *index.path : vann_path(ex.db_path, schema, index.index_name));
  }
  // The record's index holds the field name, not index_name, because vector_indexes is keyed by
  // field within a schema and the undo looks it up the same way.
  IndexChange c = change_of(IndexChangeKind::VectorAdd, schema, field);
  c.row = rid;
  if (txid != 0) {
    // An earlier vector under the same rid is copied before add_vector runs, so that the undo can
    // hand it to remove_vector.
    if (auto old = it->second.vectors.find(rid); old != it->second.vectors.end()) c.replaced_vector = old->second;
  }
  add_vector(it->second, rid, std::move(vector));
  log_index_change(ex, txid, std::move(c));
}

// The list of an index comes into being with its first entry. Entries are kept in order of
// arrival, and duplicates are not looked for.
void pending_key_append(NameMap<std::vector<IndexEntry>>& lists, std::string_view index, IndexEntry entry) {
  auto it = lists.find(index);
  if (it == lists.end()) it = lists.emplace(std::string(index), std::vector<IndexEntry>{}).first;
  it->second.push_back(std::move(entry));
}

}  // namespace zok
