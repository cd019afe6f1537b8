#include "engine/database/database.h"

#include "engine/catalog/catalog_pages.h"
#include "engine/executor/persistence.h"
#include "engine/executor/rebuild.h"
#include "engine/executor/script.h"
#include "engine/executor/transactions.h"
#include "engine/executor/vector_context.h"
#include "index/persist.h"
#include "index/vector_indexes.h"
#include "storage/data_file.h"
#include "tx/open.h"
#include "wal/reader.h"

namespace zok {

namespace {

// Every tree the catalog names, from its pages. A definition never
// persisted (root 0) starts empty, as does a root past the end of the file.
void load_index_trees(Executor& ex) {
  auto pool = ex.tx_manager->lock_pool();
  for (const auto& [name, schema] : ex.committed_catalog) {
    SchemaIndexes trees;
    for (const IndexDef& def : schema.indexes) {
      if (def.vector) continue;
      trees.emplace(def.name, IndexTree{def, load_btree(*pool, def.root_page)});
    }
    // A key field without definitions has its key index under the name the
    // key index rule gives, rooted at key_root.
    if (schema.indexes.empty() && schema.key_field) {
      IndexDef def;
      def.fields = {*schema.key_field};
      def.name = btree_index_name(schema.name, def.fields);
      def.root_page = schema.key_root;
      trees.emplace(def.name, IndexTree{def, load_btree(*pool, schema.key_root)});
    }
    if (!trees.empty()) ex.index_map.emplace(name, std::move(trees));
  }
}

// The format version in page 0; an unreadable header counts as current.
uint16_t stored_format_version(Executor& ex) {
  auto pool = ex.tx_manager->lock_pool();
  auto page0 = pool->file().read_page(0);
  if (!page0 || page0->size() < kHeaderVersionOffset + 2) return kFormatVersion;
  return load_u16(page0->data() + kHeaderVersionOffset);
}

template <typename Run>
std::vector<StatementResult> on_default_session(DatabaseShared& db, Run&& run) {
  auto session = db.default_session.lock();
  auto executor = db.executor_lock.lock();
  Executor& ex = **executor;
  swap_session(ex, *session);
  std::vector<StatementResult> results = run(ex);
  swap_session(ex, *session);
  return results;
}

}  // namespace

Result<std::unique_ptr<Executor>> open_executor(const std::string& path, std::optional<PageKey> key) {
  ZOK_TRY(auto manager, open_transaction_manager(path, wal_path_for_database(path), kPoolFrames, key));
  Catalog catalog;
  {
    auto pool = manager->lock_pool();
    ZOK_TRY_VOID(reserve_first_catalog_page(*pool));
    ZOK_TRY(auto loaded, load_catalog(*pool));
    catalog = std::move(loaded);
  }
  auto ex = std::make_unique<Executor>(std::move(manager), path, std::move(catalog));
  load_index_trees(*ex);
  // A file of the old format, or one whose indexes lag its rows (recovery
  // said so, or an earlier open marked it and did not finish), gets every
  // index rebuilt from the rows before anything reads them.
  if (stored_format_version(*ex) < kFormatVersion) ex->tx_manager->rebuild_pending.store(true);
  const bool rebuilt = ex->tx_manager->rebuild_pending.load();
  if (rebuilt) ZOK_TRY_VOID(upgrade_index_format(*ex));
  // Side files are written at close and by CREATE INDEX only: after a
  // recovery that changed anything, or whenever the trees lagged the rows,
  // they may miss committed vectors.
  const auto& outcome = ex->tx_manager->recovery_outcome;
  const bool rebuild_vectors = rebuilt || (outcome && (outcome->redone > 0 || outcome->undone_txs > 0));
  ExecutorVectorContext vectors(*ex);
  load_vector_indexes(vectors, rebuild_vectors);
  return ex;
}

void close_executor(Executor& ex) {
  // Through the committed view: whatever another session left open is not
  // written.
  (void)flush_dirty_indexes(ex);
  ExecutorVectorContext vectors(ex);
  (void)save_vector_indexes(vectors);
  (void)ex.tx_manager->sync_wal();
}

DatabaseShared::DatabaseShared(std::unique_ptr<Executor> executor)
    : executor_lock(kDatabaseLockPoisoned, std::move(executor)), default_session(kDefaultSessionPoisoned) {}

DatabaseShared::~DatabaseShared() {
  // A lock poisoned by a fatal failure means the state may be half changed:
  // the log alone settles it at the next open.
  if (executor_lock.is_poisoned()) return;
  auto session = default_session.lock();
  auto executor = executor_lock.lock();
  if (!*executor) return;
  Executor& ex = **executor;
  // A transaction left open on the default session is discarded, never
  // committed.
  if (session->current_tx) {
    swap_session(ex, *session);
    (void)abort(ex);
    swap_session(ex, *session);
  }
  close_executor(ex);
}

Result<std::shared_ptr<DatabaseShared>> open_database(const std::string& path, std::optional<PageKey> key) {
  ZOK_TRY(auto ex, open_executor(path, std::move(key)));
  return std::make_shared<DatabaseShared>(std::move(ex));
}

std::vector<StatementResult> run_on_default_session(DatabaseShared& db, std::string_view script) {
  return on_default_session(db, [&](Executor& ex) { return run_script(ex, script); });
}

std::vector<StatementResult> run_with_params_on_default_session(DatabaseShared& db, std::string_view script,
                                                                NameMap<Value> params) {
  return on_default_session(db, [&](Executor& ex) { return run_script_with_params(ex, script, std::move(params)); });
}

}  // namespace zok
