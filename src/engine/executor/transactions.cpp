#include "engine/executor/transactions.h"

#include "engine/executor/bulk_insert.h"
#include "engine/executor/ddl.h"
#include "engine/executor/index_log.h"
#include "engine/executor/persistence.h"
#include "engine/executor/side_files.h"
#include "engine/executor/statement_tx.h"

#include <fmt/format.h>

#include <algorithm>

namespace zok {

namespace {

constexpr std::string_view kAlreadyOpen = "транзакция уже открыта";
constexpr std::string_view kNoneOpen = "нет активной транзакции";

// The session's transaction state back to "none open".
void close_session_state(Executor& ex) {
  ex.session.current_tx.reset();
  ex.session.ddl_log.reset();
  ex.session.staged_catalog.reset();
  ex.session.ddl_schemas.clear();
  ex.session.dropped_schemas.clear();
  ex.session.catalog_dirty = false;
}

// Everything a session transaction changed, given back: records by the
// manager, index entries by its log, definitions by its take-back record.
Result<void> abort_session_transaction(Executor& ex, uint64_t txid) {
  auto aborted = ex.tx_manager->abort_transaction(txid);
  undo_index_log(ex, txid);
  if (ex.session.ddl_log) replay_take_back(ex, *ex.session.ddl_log);
  close_session_state(ex);
  return aborted;
}

// The committed catalog with only this transaction's definition changes:
// the schemas it created (whole), the index definitions it added to schemas
// that exist, and its drops. Everything else stays as committed (others'
// heap ends, roots, definitions).
SchemaMap commit_candidate(const Executor& ex, const SchemaMap& staged) {
  SchemaMap candidate = ex.committed_catalog;
  const DdlLog* log = ex.session.ddl_log ? &*ex.session.ddl_log : nullptr;
  const auto created = [&](const std::string& name) {
    return log && std::find(log->created_schema_names.begin(), log->created_schema_names.end(), name) !=
                      log->created_schema_names.end();
  };
  for (const std::string& name : ex.session.dropped_schemas) candidate.erase(name);
  for (const std::string& name : ex.session.ddl_schemas) {
    if (ex.session.dropped_schemas.contains(name)) continue;
    auto mine = staged.find(name);
    if (mine == staged.end()) continue;
    if (created(name)) {
      candidate.insert_or_assign(name, mine->second);
      continue;
    }
    // A schema another session dropped meanwhile stays dropped.
    auto theirs = candidate.find(name);
    if (theirs == candidate.end()) continue;
    for (const IndexDef& def : mine->second.indexes) {
      auto& defs = theirs->second.indexes;
      if (std::none_of(defs.begin(), defs.end(), [&](const IndexDef& d) { return d.name == def.name; })) {
        defs.push_back(def);
      }
    }
  }
  return candidate;
}

void mark_unwritten_changes(Executor& ex, const IndexLog& log) {
  const IndexChange* last = nullptr;
  for (const IndexChange& c : log.changes) {
    if (last && last->schema == c.schema) continue;
    ex.dirty_indexes.insert(c.schema);
    last = &c;
  }
}

void after_commit_bookkeeping(Executor& ex, const std::set<std::string>& touched) {
  for (const std::string& schema : touched) {
    invalidate_select_cache(ex, schema);
    invalidate_aggregate_cache(ex, schema);
    if (auto it = ex.stats.find(schema); it != ex.stats.end()) it->second.histogram.clear();
  }
}

}  // namespace

Result<void> commit_or_refuse(Executor& ex, uint64_t txid) {
  // Not a failure of the log: no write refusal follows.
  ZOK_TRY_VOID(retire_changed_side_files(ex, txid));
  auto committed = ex.tx_manager->commit_transaction(txid);
  if (!committed && !ex.write_refusal) ex.write_refusal = committed.error().message;
  return committed;
}

Result<void> writes_allowed(const Executor& ex) {
  if (ex.write_refusal) return make_error(ErrorKind::Other, *ex.write_refusal);
  return {};
}

uint32_t index_persist_threshold(const Executor& ex) {
  const uint8_t mode = ex.tx_manager->sync_mode.load();
  return kIndexPersistThreshold[mode < 3 ? mode : 1];
}

bool insert_fast_path_allowed(const Executor& ex) {
  uint32_t next = ex.commits_since_index_persist;
  saturating_increment(next);
  return next < index_persist_threshold(ex) && !ex.session.catalog_dirty && !ex.all_indexes_dirty &&
         ex.commits_since_checkpoint <= kOwnCheckpointCommits - 2;
}

StatementResult begin(Executor& ex) {
  if (ex.session.current_tx) return StatementResult::error(std::string(kAlreadyOpen));
  if (auto allowed = writes_allowed(ex); !allowed) return StatementResult::error(allowed.error().message);
  auto id = ex.tx_manager->begin_transaction();
  if (!id) return StatementResult::error(id.error().message);
  ex.session.ddl_log = DdlLog{};
  // The catalog copy waits for the transaction's first definition.
  ex.session.staged_catalog.reset();
  ex.session.ddl_schemas.clear();
  ex.session.dropped_schemas.clear();
  ex.session.current_tx = *id;
  return StatementResult::ok("begin");
}

StatementResult abort(Executor& ex) {
  if (!ex.session.current_tx) return StatementResult::error(std::string(kNoneOpen));
  auto aborted = abort_session_transaction(ex, *ex.session.current_tx);
  if (!aborted) return StatementResult::error(aborted.error().message);
  return StatementResult::ok("abort");
}

StatementResult commit(Executor& ex) {
  if (!ex.session.current_tx) return StatementResult::error(std::string(kNoneOpen));
  const uint64_t txid = *ex.session.current_tx;
  if (auto allowed = writes_allowed(ex); !allowed) return StatementResult::error(allowed.error().message);
  const SchemaMap& staged = ex.session.staged_catalog ? *ex.session.staged_catalog : ex.committed_catalog;

  // Conflict check: a schema this transaction created that another session
  // created and committed since BEGIN. Nothing has happened yet: the
  // transaction stays open.
  if (ex.session.ddl_log) {
    for (const std::string& name : ex.session.ddl_log->created_schema_names) {
      if (ex.committed_catalog.contains(name)) {
        return StatementResult::error(fmt::format("схема '{}' уже существует", name));
      }
    }
  }
  // Deferred indexes are built into this transaction, so that its
  // persistence below writes them and a failure takes them back with it.
  rebuild_deferred_at_commit(ex, txid);
  // Without definitions there is nothing to merge: persistence records its
  // roots in the committed catalog itself, as an own commit does, and an
  // abort gives them back through the index log. Only a transaction with
  // definitions pays for a copy of the catalog.
  const bool defines = !ex.session.ddl_schemas.empty() || !ex.session.dropped_schemas.empty();
  std::optional<SchemaMap> merged;
  if (defines) merged = commit_candidate(ex, staged);
  SchemaMap& candidate = merged ? *merged : ex.committed_catalog;

  if (ex.all_indexes_dirty || ex.session.catalog_dirty) (void)ex.tx_manager->flush_pages();
  const std::vector<std::string> schemas = schemas_to_persist(ex, candidate, txid);
  if (auto persisted = persist_for_commit(ex, candidate, schemas, txid, ex.session.catalog_dirty); !persisted) {
    // Its images cannot stay pending beside others' writes of the same
    // pages: the whole transaction goes.
    (void)abort_session_transaction(ex, txid);
    return StatementResult::error(persisted.error().message);
  }
  if (auto committed = commit_or_refuse(ex, txid); !committed) {
    // The record may have reached the log: recovery settles the outcome at
    // the next open, and the log writer refuses writes until then. Memory
    // keeps nothing of the transaction.
    (void)abort_session_transaction(ex, txid);
    return StatementResult::error(committed.error().message);
  }

  if (merged) {
    {
      auto guard = ex.catalog_lock.lock();
      ex.committed_catalog = std::move(*merged);
    }
    // Paths other sessions planned meanwhile may name trees this commit
    // took away with their definitions.
    clear_statement_caches(ex);
  }
  for (const std::string& name : ex.session.dropped_schemas) {
    if (!ex.committed_catalog.contains(name)) discard_schema_objects(ex, name);
  }
  std::set<std::string> touched;
  if (IndexLog* log = index_log_of(ex, txid)) touched = log->touched_schemas;
  drop_index_log(ex, txid);
  if (ex.session.ddl_log) discard_take_back(ex, *ex.session.ddl_log);
  close_session_state(ex);
  after_commit_bookkeeping(ex, touched);

  saturating_increment(ex.commits_since_checkpoint);
  (void)ex.tx_manager->background_write(kCommitBackgroundWritePages);
  if (ex.commits_since_checkpoint >= kSessionCheckpointCommits) {
    // The checkpoint trims the log, which may be the only record of rows
    // committed since the last index persistence (fast inserts persist only
    // at their threshold): the indexes are written first, and a failure to
    // write them skips the checkpoint.
    if (flush_dirty_indexes(ex)) (void)ex.tx_manager->write_checkpoint();
    ex.commits_since_checkpoint = 0;
  }
  return StatementResult::ok("commit");
}

Result<void> finish_autocommit(Executor& ex, uint64_t txid, bool autocommit) {
  if (!autocommit) return {};
  const bool wrote = ex.tx_manager->tx_has_writes(txid) || ex.session.catalog_dirty;
  bool persisted = false;
  if (wrote) {
    saturating_increment(ex.commits_since_index_persist);
    const bool persist_now = ex.commits_since_index_persist >= index_persist_threshold(ex) ||
                             ex.session.catalog_dirty || ex.all_indexes_dirty ||
                             ex.commits_since_checkpoint >= kOwnCheckpointCommits - 1;
    if (persist_now) {
      if (ex.session.catalog_dirty || ex.all_indexes_dirty) (void)ex.tx_manager->flush_pages();
      const std::vector<std::string> schemas = schemas_to_persist(ex, ex.committed_catalog, txid);
      ZOK_TRY_VOID(persist_for_commit(ex, ex.committed_catalog, schemas, txid, ex.session.catalog_dirty));
      ex.commits_since_index_persist = 0;
      persisted = true;
    }
  }
  ZOK_TRY_VOID(commit_or_refuse(ex, txid));
  std::set<std::string> touched;
  if (IndexLog* log = index_log_of(ex, txid)) {
    touched = log->touched_schemas;
    // Committed changes left unwritten: the log that names them goes, the
    // mark stays until a persistence writes them.
    if (!persisted) mark_unwritten_changes(ex, *log);
  }
  drop_index_log(ex, txid);
  after_commit_bookkeeping(ex, touched);
  ex.session.catalog_dirty = false;
  saturating_increment(ex.commits_since_checkpoint);
  if (ex.commits_since_checkpoint >= kOwnCheckpointCommits) {
    // The statement committed: a failure here is not its failure. The
    // counter stays at 512 or more, so the next own commit tries again.
    if (flush_dirty_indexes(ex) && ex.tx_manager->write_checkpoint()) ex.commits_since_checkpoint = 0;
  }
  return {};
}

}  // namespace zok
