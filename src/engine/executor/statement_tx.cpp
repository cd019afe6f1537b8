/*
 * Gives a statement that changes definitions a transaction, and makes those changes reversible in
 * memory. take_statement_tx joins the session's transaction or begins an own one, the statement
 * records its changes in ddl_record, and end_statement_tx or fail_statement_tx finishes. For an
 * own transaction, success discards the take-back entries and failure replays them; a session
 * transaction is left for its own end. Index log, definitions and the catalog_dirty flag are
 * restored together, so memory matches the aborted state.
 */
#include "engine/executor/statement_tx.h"

#include "engine/executor/index_log.h"
#include "engine/executor/transactions.h"
#include "index/vann.h"
#include "platform/file.h"
#include "types/overloaded.h"

#include <algorithm>

namespace zok {

// Write permission is checked before anything is staged or begun, so a refusal leaves no trace.
// The third field remembers catalog_dirty as it was, for undo_own_transaction to restore.
Result<StatementTx> take_statement_tx(Executor& ex) {
  ZOK_TRY_VOID(writes_allowed(ex));
  if (ex.session.current_tx) {
    // A definition inside the session transaction changes its own copy.
    stage_catalog(ex);
    return StatementTx{*ex.session.current_tx, false, ex.session.catalog_dirty};
  }
  auto id = ex.tx_manager->begin_transaction();
  if (!id) return std::unexpected(id.error());
  // Reset only once the transaction exists, so this statement's undo cannot replay entries of an
  // earlier one.
  ex.statement_ddl = DdlLog{};
  return StatementTx{*id, true, ex.session.catalog_dirty};
}

// Call it after take_statement_tx, which empties statement_ddl for an own transaction. The
// session's log is used only when a transaction is open and has one.
DdlLog& ddl_record(Executor& ex) {
  if (ex.session.current_tx && ex.session.ddl_log) return *ex.session.ddl_log;
  return ex.statement_ddl;
}

namespace {

void remove_side_file(const Executor& ex, std::string_view schema, const VectorIndex& index) {
  // A side file that is already gone is what we want.
  (void)remove_file(vann_path(ex.db_path, schema, index.index_name));
}

void take_back_created_schema(Executor& ex, const TakeBackCreatedSchema& entry, DdlLog& log) {
  catalog_in_effect(ex).erase(entry.name);
  ex.index_map.erase(entry.name);
  if (auto it = ex.vector_indexes.find(entry.name); it != ex.vector_indexes.end()) {
    // Files go before the map entry is erased, since their paths are built from the index names it
    // holds.
    for (const auto& [field, index] : it->second) remove_side_file(ex, entry.name, index);
    ex.vector_indexes.erase(it);
  }
  ex.covering_cache.erase(entry.name);
  std::erase(log.created_schema_names, entry.name);
}

void take_back_created_index(Executor& ex, const TakeBackCreatedIndex& entry) {
  if (TableSchema* schema = find_schema(ex, entry.schema)) {
    std::erase_if(schema->indexes, [&](const IndexDef& def) { return def.name == entry.index; });
  }
  if (entry.vector) {
    auto schema_it = ex.vector_indexes.find(entry.schema);
    if (schema_it != ex.vector_indexes.end()) {
      auto it = schema_it->second.find(entry.vector_field);
      // Vector indexes are keyed by field, so the name is compared too: an index of another name
      // on the same field stays.
      if (it != schema_it->second.end() && it->second.index_name == entry.index) {
        remove_side_file(ex, entry.schema, it->second);
        schema_it->second.erase(it);
        if (schema_it->second.empty()) ex.vector_indexes.erase(schema_it);
      }
    }
    return;
  }
  if (auto it = ex.index_map.find(entry.schema); it != ex.index_map.end()) it->second.erase(entry.index);
  if (auto it = ex.covering_cache.find(entry.schema); it != ex.covering_cache.end()) {
    it->second.erase(entry.index);
    // An emptied inner map is removed with its schema entry, just as for vector indexes above.
    if (it->second.empty()) ex.covering_cache.erase(it);
  }
}

void put_back_dropped_schema(Executor& ex, TakeBackDroppedSchema& entry) {
  // Copied first, because the next line moves the schema that owns the name, and the later maps
  // need it as key.
  const std::string name = entry.schema.name;
  catalog_in_effect(ex).insert_or_assign(name, std::move(entry.schema));
  // Only parts recorded at the drop are put back; an absent one leaves its map as it is.
  if (entry.stats) ex.stats.insert_or_assign(name, std::move(*entry.stats));
  if (entry.trees) ex.index_map.insert_or_assign(name, std::move(*entry.trees));
  if (entry.vectors) ex.vector_indexes.insert_or_assign(name, std::move(*entry.vectors));
  if (entry.covering) ex.covering_cache.insert_or_assign(name, std::move(*entry.covering));
}

}  // namespace

// Newest first, because later changes build on earlier ones. If schema S was dropped and then
// created again, the new S is erased first and the old one put back; in forward order the old S
// would be restored and then erased.
void replay_take_back(Executor& ex, DdlLog& log) {
  for (auto it = log.take_back.rbegin(); it != log.take_back.rend(); ++it) {
    std::visit(Overloaded{
                   [&](TakeBackCreatedSchema& e) { take_back_created_schema(ex, e, log); },
                   [&](TakeBackCreatedIndex& e) { take_back_created_index(ex, e); },
                   [&](TakeBackDroppedSchema& e) { put_back_dropped_schema(ex, e); },
               },
               *it);
  }
  // Emptied so that a second replay has nothing to undo.
  log.take_back.clear();
  clear_statement_caches(ex);
}

// Runs once the changes are final. Only drops have work left: their vector files were kept while
// the schema could still return, and cached results of the dropped schema must not answer later
// queries.
void discard_take_back(Executor& ex, DdlLog& log) {
  for (TakeBackEntry& entry : log.take_back) {
    auto* dropped = std::get_if<TakeBackDroppedSchema>(&entry);
    if (!dropped) continue;
    if (dropped->vectors) {
      for (const auto& [field, index] : *dropped->vectors) remove_side_file(ex, dropped->schema.name, index);
    }
    invalidate_select_cache(ex, dropped->schema.name);
    invalidate_aggregate_cache(ex, dropped->schema.name);
  }
  log.take_back.clear();
}

namespace {

// Records by the manager (its own failure dropped: the transaction may
// already be finished), then index entries newest first, then definitions.
void undo_own_transaction(Executor& ex, const StatementTx& tx) {
  (void)ex.tx_manager->abort_transaction(tx.id);
  undo_index_log(ex, tx.id);
  replay_take_back(ex, ex.statement_ddl);
  // Goes back to the value before the statement, which may be true from earlier work.
  ex.session.catalog_dirty = tx.catalog_dirty_before;
}

}  // namespace

// Inside a session transaction the answer passes through untouched. For an own one, the finish
// comes before discard_take_back, because deleted side files could not be brought back if it
// failed.
StatementResult end_statement_tx(Executor& ex, const StatementTx& tx, StatementResult answer) {
  if (!tx.autocommit) return answer;
  auto finished = finish_autocommit(ex, tx.id, true);
  // An own transaction's definitions are settled either way: the name sets
  // describe a session transaction only.
  ex.session.ddl_schemas.clear();
  ex.session.dropped_schemas.clear();
  if (!finished) {
    // The abort fails when the manager already marked the transaction
    // finished; the take-back is replayed all the same.
    undo_own_transaction(ex, tx);
    return StatementResult::error(finished.error().message);
  }
  discard_take_back(ex, ex.statement_ddl);
  return answer;
}

// In a session transaction only the error is made: the statement's recorded changes stay in the
// log for whoever ends that transaction.
StatementResult fail_statement_tx(Executor& ex, const StatementTx& tx, std::string message) {
  if (tx.autocommit) {
    undo_own_transaction(ex, tx);
    ex.session.ddl_schemas.clear();
    ex.session.dropped_schemas.clear();
  }
  return StatementResult::error(std::move(message));
}

}  // namespace zok
