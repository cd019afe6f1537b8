#include "engine/executor/rebuild.h"

#include "engine/access/covering.h"
#include "engine/access/heap_walk.h"
#include "engine/executor/index_entries.h"
#include "engine/executor/index_log.h"
#include "engine/executor/persistence.h"
#include "engine/executor/transactions.h"
#include "index/btree.h"
#include "storage/data_file.h"
#include "types/fatal.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace zok {

namespace {

// What one definition collects over the walk.
struct TreeBuild {
  IndexDef def;
  std::vector<IndexEntry> entries;
  CoveringRows covering;
};

BTree build_tree(std::vector<IndexEntry> entries) {
  // Equal keys keep RowId order, so a rebuild of the same rows gives the
  // same tree.
  std::sort(entries.begin(), entries.end(), [](const IndexEntry& a, const IndexEntry& b) {
    if (key_less(a.key, b.key)) return true;
    if (key_less(b.key, a.key)) return false;
    return a.row < b.row;
  });
  // Every entry passed entry_fits, the only ground bulk_build has to refuse.
  auto built = bulk_build(std::move(entries));
  ZOK_ASSERT(built.has_value());
  return std::move(*built);
}

}  // namespace

void rebuild_schema_indexes(Executor& ex, std::string_view schema_name) {
  ZOK_ASSERT(!ex.tx_manager->has_other_active(ex.session.current_tx.value_or(0)));
  const TableSchema* schema = find_schema(ex, schema_name);
  if (schema == nullptr) return;
  const std::string name(schema_name);

  std::vector<TreeBuild> builds;
  for (IndexDef& def : persisted_definitions(*schema)) {
    if (def.vector) continue;
    builds.push_back(TreeBuild{std::move(def), {}, {}});
  }
  for_each_index_build_row(ex, name, [&](RowId rid, const Row& row) {
    for (TreeBuild& b : builds) {
      auto entries = index_entries_for_row(b.def, row);
      // An entry that cannot be formed or stored is left out, as a failed
      // insert would leave it.
      if (!entries) continue;
      for (RowEntry& entry : *entries) {
        if (!entry_fits(entry.key.size(), entry.payload.size())) continue;
        b.entries.push_back(IndexEntry{std::move(entry.key), rid, std::move(entry.payload)});
      }
      if (!b.def.fts) {
        if (auto values = covering_values(b.def, row)) b.covering.insert_or_assign(rid, std::move(*values));
      }
    }
  });

  SchemaIndexes trees;
  NameMap<CoveringRows> covering;
  for (TreeBuild& b : builds) {
    BTree tree = build_tree(std::move(b.entries));
    detach_from_pages(tree);
    if (!b.covering.empty()) covering.insert_or_assign(b.def.name, std::move(b.covering));
    // A later definition of the same name replaces the earlier tree.
    std::string index = b.def.name;
    trees.insert_or_assign(std::move(index), IndexTree{std::move(b.def), std::move(tree)});
  }
  ex.index_map.insert_or_assign(name, std::move(trees));
  ex.covering_cache.erase(name);
  if (!covering.empty()) ex.covering_cache.emplace(name, std::move(covering));
  // Deferred keys are rows the walk has just indexed.
  ex.pending_keys.erase(name);
  ex.dirty_indexes.insert(name);
}

Result<void> upgrade_index_format(Executor& ex) {
  std::vector<std::string> names;
  names.reserve(ex.committed_catalog.size());
  for (const auto& [name, schema] : ex.committed_catalog) names.push_back(name);
  for (const std::string& name : names) rebuild_schema_indexes(ex, name);

  ZOK_TRY(const uint64_t txid, ex.tx_manager->begin_transaction());
  auto persisted = persist_for_commit(ex, ex.committed_catalog, names, txid, true);
  if (!persisted) {
    (void)ex.tx_manager->abort_transaction(txid);
    undo_index_log(ex, txid);
    return std::unexpected(persisted.error());
  }
  ZOK_TRY_VOID(commit_or_refuse(ex, txid));
  drop_index_log(ex, txid);
  // The version is the durable mark that a rebuild is due: it may change
  // only once the rebuilt pages are sure to survive.
  ZOK_TRY_VOID(ex.tx_manager->sync_wal());
  ex.commits_since_index_persist = 0;
  ex.tx_manager->rebuild_pending.store(false);
  {
    auto pool = ex.tx_manager->lock_pool();
    // A failed write leaves the old version: the next open rebuilds again.
    (void)pool->set_format_version(kFormatVersion);
  }
  return {};
}

}  // namespace zok
