#include "engine/executor/bulk_insert.h"

#include "engine/access/covering.h"
#include "engine/access/heap_walk.h"
#include "engine/executor/index_changes.h"
#include "engine/executor/index_entries.h"
#include "engine/executor/index_log.h"
#include "engine/executor/insert.h"
#include "engine/executor/persistence.h"
#include "index/btree.h"
#include "index/covering_payload.h"
#include "index/persist.h"
#include "storage/data_file.h"
#include "types/fatal.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace zok {

namespace {

using PendingLists = NameMap<std::vector<IndexEntry>>;

BulkChunkObserver& chunk_observer() {
  static BulkChunkObserver observer;
  return observer;
}

// Puts bulk_mode back on every exit of a load.
struct BulkModeScope {
  Executor& ex;
  bool saved;
  explicit BulkModeScope(Executor& e) : ex(e), saved(e.bulk_mode) { ex.bulk_mode = true; }
  ~BulkModeScope() { ex.bulk_mode = saved; }
};

bool by_key_then_row(const IndexEntry& a, const IndexEntry& b) {
  if (key_less(a.key, b.key)) return true;
  if (key_less(b.key, a.key)) return false;
  return a.row < b.row;
}

BTree build_sorted(std::vector<IndexEntry> entries) {
  // Every entry passed entry_fits when it was written or collected, the only
  // ground bulk_build has to refuse.
  auto built = bulk_build(std::move(entries));
  ZOK_ASSERT(built.has_value());
  BTree tree = std::move(*built);
  // Written whole to fresh pages by the next persistence.
  detach_from_pages(tree);
  return tree;
}

// The trees of the schema a deferral covers: all but the key index.
std::vector<std::string> deferred_tree_names(Executor& ex, std::string_view schema) {
  std::vector<std::string> out;
  auto trees = ex.index_map.find(schema);
  if (trees == ex.index_map.end()) return out;
  const std::optional<std::string> key_name = key_index_name(ex, schema);
  for (const auto& [name, tree] : trees->second) {
    if (name != key_name) out.push_back(name);
  }
  return out;
}

IndexTree* tree_of(Executor& ex, std::string_view schema, std::string_view index) {
  auto trees = ex.index_map.find(schema);
  if (trees == ex.index_map.end()) return nullptr;
  auto it = trees->second.find(index);
  return it == trees->second.end() ? nullptr : &it->second;
}

bool covers_values(const IndexDef& def) { return !def.include.empty() && !def.fts && !def.vector; }

// The tree's entries plus the pending ones, built bottom-up. Inside a
// transaction each pending entry is logged as a tree insert, so an abort
// (or a failed COMMIT) takes it out and others' persistence backs it out.
void merge_pending(Executor& ex, uint64_t txid, std::string_view schema, IndexTree& tree,
                   std::vector<IndexEntry> pending) {
  if (tree.tree.page_backed) {
    auto pool = ex.tx_manager->lock_pool();
    // A node that cannot be read stays out, as it would for any reader.
    (void)range_scan_loading(tree.tree, *pool, BytesView{}, std::nullopt);
  }
  std::vector<IndexEntry> existing = all_entries_with_payload(tree.tree);
  std::sort(pending.begin(), pending.end(), by_key_then_row);
  for (const IndexEntry& e : pending) {
    if (txid != 0) {
      IndexChange c;
      c.kind = IndexChangeKind::TreeInsert;
      c.schema = std::string(schema);
      c.index = tree.def.name;
      c.key = e.key;
      c.row = e.row;
      c.payload = e.payload;
      log_index_change(ex, txid, std::move(c));
    }
    if (covers_values(tree.def) && e.payload.size() > 1) {
      Row values = decode_covering_payload(e.payload);
      covering_put_values(ex, txid, schema, tree.def.name, e.row, std::move(values));
    }
  }
  std::vector<IndexEntry> merged;
  merged.reserve(existing.size() + pending.size());
  std::merge(std::make_move_iterator(existing.begin()), std::make_move_iterator(existing.end()),
             std::make_move_iterator(pending.begin()), std::make_move_iterator(pending.end()),
             std::back_inserter(merged),
             [](const IndexEntry& a, const IndexEntry& b) { return key_less(a.key, b.key); });
  tree.tree = build_sorted(std::move(merged));
}

// Nothing was collected: the deferred trees again from the rows an index
// build sees. Only with no transaction open, so no uncommitted entry of
// anyone is lost and nothing needs logging.
void rebuild_from_rows(Executor& ex, std::string_view schema, const std::vector<std::string>& names) {
  if (ex.session.current_tx || ex.tx_manager->has_other_active(0)) return;
  struct Build {
    IndexTree* tree;
    std::vector<IndexEntry> entries;
    CoveringRows covering;
  };
  std::vector<Build> builds;
  for (const std::string& name : names) {
    if (IndexTree* tree = tree_of(ex, schema, name)) builds.push_back(Build{tree, {}, {}});
  }
  if (builds.empty()) return;
  for_each_index_build_row(ex, schema, [&](RowId rid, const Row& row) {
    for (Build& b : builds) {
      auto entries = index_entries_for_row(b.tree->def, row);
      if (!entries) continue;
      for (RowEntry& e : *entries) {
        if (!entry_fits(e.key.size(), e.payload.size())) continue;
        b.entries.push_back(IndexEntry{std::move(e.key), rid, std::move(e.payload)});
      }
      if (covers_values(b.tree->def)) {
        if (auto values = covering_values(b.tree->def, row)) b.covering.insert_or_assign(rid, std::move(*values));
      }
    }
  });
  for (Build& b : builds) {
    std::sort(b.entries.begin(), b.entries.end(), by_key_then_row);
    b.tree->tree = build_sorted(std::move(b.entries));
    auto& cache = ex.covering_cache[std::string(schema)];
    if (b.covering.empty()) {
      cache.erase(b.tree->def.name);
    } else {
      cache.insert_or_assign(b.tree->def.name, std::move(b.covering));
    }
  }
}

// The pending lists of the schema, taken out of their owner: the session
// transaction's log, or the running load.
PendingLists take_pending(Executor& ex, std::string_view schema) {
  NameMap<PendingLists>* owner = &ex.pending_keys;
  if (ex.session.current_tx) {
    IndexLog* log = index_log_of(ex, *ex.session.current_tx);
    if (!log) return {};
    owner = &log->pending_keys;
  }
  auto it = owner->find(schema);
  if (it == owner->end()) return {};
  PendingLists lists = std::move(it->second);
  owner->erase(it);
  return lists;
}

// The covering values bulk_mode left out, for the trees the rebuild does not
// refill: read back from the entries' payloads.
void fill_missing_covering(Executor& ex, uint64_t txid, std::string_view schema) {
  auto trees = ex.index_map.find(schema);
  if (trees == ex.index_map.end()) return;
  for (const auto& [name, tree] : trees->second) {
    if (!covers_values(tree.def)) continue;
    const CoveringRows* have = nullptr;
    if (auto s = ex.covering_cache.find(schema); s != ex.covering_cache.end()) {
      if (auto i = s->second.find(name); i != s->second.end()) have = &i->second;
    }
    std::vector<std::pair<RowId, Row>> missing;
    for (IndexEntry& e : all_entries_with_payload(tree.tree)) {
      if (e.payload.size() <= 1 || (have && have->contains(e.row))) continue;
      missing.emplace_back(e.row, decode_covering_payload(e.payload));
    }
    for (auto& [rid, values] : missing) covering_put_values(ex, txid, schema, name, rid, std::move(values));
  }
}

void register_deferral(Executor& ex, const std::string& schema, std::size_t rows) {
  PendingLists* lists = nullptr;
  if (ex.session.current_tx) {
    IndexLog& log = ensure_index_log(ex, *ex.session.current_tx);
    log.deferred_schemas.insert(schema);
    lists = &log.pending_keys[schema];
  } else {
    ex.deferred_schemas.insert(schema);
    lists = &ex.pending_keys[schema];
  }
  for (const std::string& name : deferred_tree_names(ex, schema)) {
    std::vector<IndexEntry>& list = (*lists)[name];
    list.reserve(list.size() + rows);
  }
}

// Every list back to its length before a chunk; a list the chunk began is
// emptied.
void cut_back(PendingLists& lists, const std::vector<std::pair<std::string, std::size_t>>& sizes) {
  for (auto& [name, list] : lists) {
    std::size_t keep = 0;
    for (const auto& [known, size] : sizes) {
      if (known == name) keep = size;
    }
    if (list.size() > keep) list.resize(keep);
  }
}

// The durable mark that the indexes on disk lag the rows: the version every
// open reads as "rebuild every index".
Result<void> mark_rebuild_needed(Executor& ex) {
  auto pool = ex.tx_manager->lock_pool();
  ZOK_TRY_VOID(pool->set_format_version(kOldestFormatVersion));
  return pool->file().sync();
}

// After a load outside a transaction: the rebuilt trees reach their pages
// in a transaction of their own, on stable storage, before the mark goes.
Result<void> persist_and_clear_mark(Executor& ex, bool clear_mark) {
  ZOK_TRY_VOID(flush_dirty_indexes(ex));
  ZOK_TRY_VOID(ex.tx_manager->sync_wal());
  if (!clear_mark) return {};
  auto pool = ex.tx_manager->lock_pool();
  return pool->set_format_version(kFormatVersion);
}

}  // namespace

void set_bulk_chunk_observer(BulkChunkObserver observer) { chunk_observer() = std::move(observer); }

void rebuild_deferred_indexes(Executor& ex, std::string_view schema) {
  if (!find_schema(ex, schema)) return;
  const uint64_t txid = ex.session.current_tx.value_or(0);
  PendingLists source = take_pending(ex, schema);
  const std::vector<std::string> names = deferred_tree_names(ex, schema);
  if (names.empty()) return;
  const bool any = std::any_of(source.begin(), source.end(), [](const auto& l) { return !l.second.empty(); });
  if (any) {
    for (const std::string& name : names) {
      auto list = source.find(name);
      if (list == source.end() || list->second.empty()) continue;
      if (IndexTree* tree = tree_of(ex, schema, name)) merge_pending(ex, txid, schema, *tree, std::move(list->second));
    }
  } else {
    rebuild_from_rows(ex, schema, names);
  }
  ex.dirty_indexes.insert(std::string(schema));
  ex.all_indexes_dirty = true;
  if (txid != 0) ensure_index_log(ex, txid).touched_schemas.insert(std::string(schema));
}

void end_deferral_for_write(Executor& ex, std::string_view schema) {
  if (!ex.session.current_tx) return;
  IndexLog* log = index_log_of(ex, *ex.session.current_tx);
  if (!log || !log->deferred_schemas.contains(std::string(schema))) return;
  log->deferred_schemas.erase(std::string(schema));
  log->rebuild_at_commit.erase(std::string(schema));
  rebuild_deferred_indexes(ex, schema);
}

void rebuild_deferred_at_commit(Executor& ex, uint64_t txid) {
  IndexLog* log = index_log_of(ex, txid);
  if (!log || log->rebuild_at_commit.empty()) return;
  const std::set<std::string> names = std::move(log->rebuild_at_commit);
  log->rebuild_at_commit.clear();
  for (const std::string& name : names) {
    // The log may move while the rebuild logs into it.
    if (IndexLog* current = index_log_of(ex, txid)) current->deferred_schemas.erase(name);
    rebuild_deferred_indexes(ex, name);
  }
}

StatementResult insert_rows(Executor& ex, const std::string& schema, std::vector<Row> rows, bool defer_secondary) {
  const bool in_session = ex.session.current_tx.has_value();
  // Outside a transaction the chunks commit while the deferred trees on
  // disk lag them: the file says so before the first commit. A file that an
  // earlier failure left marked stays marked.
  const bool mark = defer_secondary && !in_session && !rows.empty();
  const bool marked_before = ex.tx_manager->rebuild_pending.load();
  if (mark && !marked_before) {
    if (auto marked = mark_rebuild_needed(ex); !marked) return StatementResult::error(marked.error().message);
  }
  if (defer_secondary) register_deferral(ex, schema, rows.size());

  // A failed chunk's rows are gone: so are the entries it collected in the
  // load's own lists (a session transaction's lists go with its ABORT).
  PendingLists* own_lists = defer_secondary && !in_session ? &ex.pending_keys[schema] : nullptr;
  auto run_chunk = [&](std::size_t chunk, std::vector<Row> part) {
    if (chunk_observer()) chunk_observer()(chunk, part.size());
    std::vector<std::pair<std::string, std::size_t>> sizes;
    if (own_lists) {
      for (const auto& [name, list] : *own_lists) sizes.emplace_back(name, list.size());
    }
    StatementResult answer = insert_batch(ex, schema, std::move(part), BatchPersist::Deferred);
    if (own_lists && !std::holds_alternative<StatementResult::Affected>(answer.v)) cut_back(*own_lists, sizes);
    return answer;
  };

  StatementResult result = StatementResult::affected(0);
  {
    BulkModeScope bulk(ex);
    if (rows.size() <= kBulkChunkRows) {
      result = run_chunk(0, std::move(rows));
    } else {
      uint64_t total = 0;
      bool failed = false;
      std::size_t chunk = 0;
      for (std::size_t at = 0; at < rows.size() && !failed; at += kBulkChunkRows, ++chunk) {
        const std::size_t end = std::min(rows.size(), at + kBulkChunkRows);
        std::vector<Row> part(std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(at)),
                              std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(end)));
        StatementResult answer = run_chunk(chunk, std::move(part));
        if (auto* a = std::get_if<StatementResult::Affected>(&answer.v)) {
          total += a->count;
        } else {
          result = std::move(answer);
          failed = true;
        }
      }
      if (!failed) result = StatementResult::affected(total);
    }
  }

  const uint64_t txid = ex.session.current_tx.value_or(0);
  if (defer_secondary) {
    if (in_session) {
      ensure_index_log(ex, txid).rebuild_at_commit.insert(schema);
    } else {
      ex.deferred_schemas.erase(schema);
      rebuild_deferred_indexes(ex, schema);
      ex.pending_keys.erase(schema);
      if (mark) {
        // A failure leaves the mark: the next open rebuilds. The load's
        // answer stands, its rows are committed.
        if (!persist_and_clear_mark(ex, !marked_before)) ex.tx_manager->rebuild_pending.store(true);
      }
    }
  }
  if (!in_session && !mark) {
    // The chunks committed without writing their trees: written once here.
    // A failure is not the load's (its rows are committed): the trees stay
    // marked dirty for the next persistence, and a crash before it is seen
    // at open, where the committed rows lie above the newest index image.
    (void)flush_dirty_indexes(ex);
  }
  if (find_schema(ex, schema)) fill_missing_covering(ex, txid, schema);
  return result;
}

}  // namespace zok
