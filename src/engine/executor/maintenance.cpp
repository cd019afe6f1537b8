// checkpoint, gc, vacuum and vacuum_full.
//
// Pruning after a purge happens in memory for every schema first and is
// persisted afterwards in one maintenance transaction. The prune goes
// through index_changes with no transaction (the purge it follows is
// committed), and every pruned schema is marked dirty, so a failed
// persistence or commit keeps the pruned trees for the next persistence:
// stopping half-way would leave entries that name purged slots, which new
// rows then reuse. A crash between the purge and the persistence is caught
// at open: committed purges above the newest index image ask for a rebuild.
//
// vacuum and vacuum_full run only while no transaction is open: compaction
// frees pages that an open transaction's staged catalog may name, and the
// full rebuild reads committed rows only. Their order: purge, plan the
// compaction, prune and rebuild in memory, persist every schema and the
// catalog with the new chain ends, commit with the log synced, then unlink
// and free the empty pages (compact_heap.h), write format version 2 when
// due, empty the statement caches and checkpoint.
#include "engine/executor/maintenance.h"

#include "buffer/pool.h"
#include "engine/access/covering.h"
#include "engine/executor/compact_heap.h"
#include "engine/executor/index_changes.h"
#include "engine/executor/index_log.h"
#include "engine/executor/persistence.h"
#include "engine/executor/rebuild.h"
#include "engine/executor/transactions.h"
#include "engine/executor/vector_context.h"
#include "index/vector_indexes.h"
#include "storage/data_file.h"
#include "storage/page.h"
#include "tx/toast.h"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

namespace zok {

namespace {

constexpr std::string_view kVacuumRefusal = "vacuum: нельзя при открытой транзакции (сначала commit или abort)";

std::vector<std::string> committed_schema_names(const Executor& ex) {
  std::vector<std::string> names;
  names.reserve(ex.committed_catalog.size());
  for (const auto& [name, schema] : ex.committed_catalog) names.push_back(name);
  return names;
}

// The versions among `rows` (sorted) that are gone: the slot is past the
// page's slot count or empty, the page is not a heap page or past the file's
// end, or the version was deleted below the horizon, which no snapshot of
// an open transaction can see. A page that cannot be read keeps its
// entries. One fetch per page.
std::unordered_set<RowId, RowIdHash> gone_versions(TransactionManager& tm, const std::vector<RowId>& rows,
                                                   uint64_t horizon) {
  std::unordered_set<RowId, RowIdHash> gone;
  std::size_t i = 0;
  while (i < rows.size()) {
    const uint32_t page_id = rows[i].page;
    std::size_t end = i;
    while (end < rows.size() && rows[end].page == page_id) ++end;
    auto pool = tm.lock_pool();
    if (page_id == 0 || page_id >= pool->file().page_count()) {
      for (std::size_t k = i; k < end; ++k) gone.insert(rows[k]);
    } else if (auto pin = fetch_pinned(*pool, page_id); pin) {
      const SlottedPage& page = pin->page();
      const bool heap_page = page.page_type == static_cast<uint8_t>(PageType::Data) && !is_toast_marker(page.link);
      for (std::size_t k = i; k < end; ++k) {
        const char* version = heap_page ? version_at(page, rows[k].slot) : nullptr;
        if (version == nullptr) {
          gone.insert(rows[k]);
          continue;
        }
        const uint64_t xmax = version_xmax(BytesView(version, kVersionHeaderSize));
        if (xmax != 0 && xmax < horizon) gone.insert(rows[k]);
      }
    }
    i = end;
  }
  return gone;
}

// The maintenance transaction: every schema persisted, the catalog written
// logged, committed with the log synced. On failure nothing of it stays but
// the in-memory trees, which remain dirty.
Result<void> persist_maintenance(Executor& ex, const std::vector<std::string>& names, uint64_t txid) {
  auto persisted = persist_for_commit(ex, ex.committed_catalog, names, txid, true);
  if (!persisted) {
    (void)ex.tx_manager->abort_transaction(txid);
    undo_index_log(ex, txid);
    return std::unexpected(persisted.error());
  }
  ZOK_TRY_VOID(commit_or_refuse(ex, txid));
  drop_index_log(ex, txid);
  ex.commits_since_index_persist = 0;
  return ex.tx_manager->sync_wal();
}

Result<void> vacuum_with(Executor& ex, bool full) {
  if (ex.tx_manager->has_other_active(0)) return make_error(ErrorKind::InvalidInput, std::string(kVacuumRefusal));
  ZOK_TRY_VOID(writes_allowed(ex));
  forget_plan_stats(ex);  // chains and trees are rewritten below
  ZOK_TRY_VOID(ex.tx_manager->collect_garbage());
  ZOK_TRY(const HeapCompaction plan, plan_heap_compaction(ex));
  const std::vector<std::string> names = committed_schema_names(ex);
  const bool rebuild = full || ex.tx_manager->rebuild_pending.load();

  // In memory first, while nothing else runs (the rebuild reads committed
  // rows only); the maintenance transaction then persists it all.
  for (const std::string& name : names) {
    (void)prune_index_entries(ex, name);
    if (rebuild) {
      rebuild_schema_indexes(ex, name);
    } else {
      rebuild_covering_cache(ex, name);
    }
  }
  // Statistics leave the stored catalog with this transaction; a failure
  // gives them back with the old chain ends.
  NameMap<Statistics> dropped_stats;
  for (const std::string& name : names) {
    if (auto node = ex.stats.extract(name)) dropped_stats.insert(std::move(node));
  }
  const auto give_back = [&] {
    for (auto& [name, s] : dropped_stats) ex.stats.try_emplace(name, std::move(s));
  };
  auto began = ex.tx_manager->begin_transaction();
  if (!began) {
    give_back();
    return std::unexpected(std::move(began).error());
  }
  const uint64_t txid = *began;
  apply_chain_ends(ex, plan);
  if (auto persisted = persist_maintenance(ex, names, txid); !persisted) {
    restore_chain_ends(ex, plan);
    give_back();
    return persisted;
  }
  ZOK_TRY_VOID(finish_heap_compaction(ex, plan));

  if (rebuild) {
    ex.tx_manager->rebuild_pending.store(false);
    auto pool = ex.tx_manager->lock_pool();
    // A failed write leaves the old version: the next open rebuilds again.
    (void)pool->set_format_version(kFormatVersion);
  }
  ex.plan_cache.clear();
  ex.parse_cache.clear();
  forget_plan_stats(ex);
  return checkpoint(ex);
}

}  // namespace

Result<void> checkpoint(Executor& ex) {
  ZOK_TRY_VOID(flush_dirty_indexes(ex));
  ExecutorVectorContext vectors(ex);
  (void)save_vector_indexes(vectors);
  return ex.tx_manager->write_checkpoint();
}

uint64_t prune_index_entries(Executor& ex, std::string_view schema) {
  auto trees = ex.index_map.find(schema);
  if (trees == ex.index_map.end()) return 0;
  std::vector<std::pair<IndexTree*, std::vector<KeyRowId>>> entries;
  std::vector<RowId> rows;
  for (auto& [name, index] : trees->second) {
    entries.emplace_back(&index, all_entries(index.tree));
    for (const KeyRowId& entry : entries.back().second) rows.push_back(entry.second);
  }
  if (rows.empty()) return 0;
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  const std::unordered_set<RowId, RowIdHash> gone = gone_versions(*ex.tx_manager, rows, ex.tx_manager->gc_horizon());
  if (gone.empty()) return 0;

  uint64_t removed = 0;
  for (auto& [index, tree_entries] : entries) {
    // The covering cache mirrors the entries' payloads: a pruned entry's
    // values go with it.
    const bool covering = !index->def.include.empty() && !index->def.fts && !index->def.vector;
    for (const KeyRowId& entry : tree_entries) {
      if (!gone.contains(entry.second)) continue;
      if (!index_tree_delete(ex, 0, schema, *index, entry.first, entry.second)) continue;
      if (covering) (void)covering_remove(ex, 0, schema, index->def.name, entry.second);
      ++removed;
    }
  }
  if (removed > 0) ex.dirty_indexes.insert(std::string(schema));
  return removed;
}

Result<GcReport> gc(Executor& ex) {
  ZOK_TRY_VOID(writes_allowed(ex));
  forget_plan_stats(ex);  // purged slots leave the middle of chains
  auto purged = ex.tx_manager->collect_garbage();
  if (!purged) {
    // A pass that failed before its commit put every version back. One whose
    // commit failed leaves its slots empty in memory while the log may or
    // may not hold the purge: the entries of those slots go now, so no
    // lookup names an emptied slot, and like any failed commit it refuses
    // every later write (a new row would reuse the slot under entries a
    // recovery could bring back) until the reopen settles it.
    if (ex.tx_manager->purge_commit_unsettled.load()) {
      for (const std::string& name : committed_schema_names(ex)) (void)prune_index_entries(ex, name);
      if (!ex.write_refusal) ex.write_refusal = purged.error().message;
    }
    return std::unexpected(purged.error());
  }
  const GcReport report{purged->first, purged->second};
  if (report.versions_removed == 0) return report;

  const std::vector<std::string> names = committed_schema_names(ex);
  for (const std::string& name : names) (void)prune_index_entries(ex, name);
  ZOK_TRY(const uint64_t txid, ex.tx_manager->begin_transaction());
  ZOK_TRY_VOID(persist_maintenance(ex, names, txid));
  return report;
}

Result<void> vacuum(Executor& ex) { return vacuum_with(ex, false); }

Result<void> vacuum_full(Executor& ex) { return vacuum_with(ex, true); }

Result<uint64_t> compact_heap(Executor& ex) {
  if (ex.tx_manager->has_other_active(0)) return make_error(ErrorKind::InvalidInput, std::string(kVacuumRefusal));
  ZOK_TRY_VOID(writes_allowed(ex));
  ZOK_TRY(const HeapCompaction plan, plan_heap_compaction(ex));
  if (plan.freed.empty() && plan.ends.empty()) return uint64_t{0};
  forget_plan_stats(ex);  // chains are relinked below
  ZOK_TRY(const uint64_t txid, ex.tx_manager->begin_transaction());
  apply_chain_ends(ex, plan);
  if (auto persisted = persist_maintenance(ex, {}, txid); !persisted) {
    restore_chain_ends(ex, plan);
    return std::unexpected(persisted.error());
  }
  return finish_heap_compaction(ex, plan);
}

}  // namespace zok
