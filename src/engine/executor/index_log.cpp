/*
 * Keeps one log of index changes per transaction in ex.index_logs, and uses the logs in two ways.
 * On an abort, undo_index_log takes the transaction's own changes back, newest first, and then
 * resets the roots of trees it had written. For a writer that must leave out the work of others,
 * foreign_tree_changes gathers their tree changes, back_out_tree_changes removes them from a tree
 * and reapply_tree_changes puts them back. Order matters throughout, which is why every logged
 * change gets a number from one shared counter.
 */
#include "engine/executor/index_log.h"

#include "index/vann.h"
#include "index/vector_index.h"

#include <algorithm>

namespace zok {

void log_index_change(Executor& ex, uint64_t txid, IndexChange change) {
  if (txid == 0) return;
  // The counter is shared by all transactions, so changes from different logs can be put into one
  // order later.
  change.seq = ++ex.index_change_seq;
  ensure_index_log(ex, txid).changes.push_back(std::move(change));
}

// Looks without creating and gives nullptr for a transaction that has logged nothing;
// ensure_index_log makes the log instead.
IndexLog* index_log_of(Executor& ex, uint64_t txid) {
  auto it = ex.index_logs.find(txid);
  return it == ex.index_logs.end() ? nullptr : &it->second;
}

IndexLog& ensure_index_log(Executor& ex, uint64_t txid) { return ex.index_logs[txid]; }

// Deferred keys have two homes: the log of the session's open transaction, or the executor itself
// when none is open. nullptr means the schema is not deferred there, or that txid is not the
// session's transaction. Otherwise the schema's lists are created if needed, so the caller can
// append at once.
NameMap<std::vector<IndexEntry>>* deferred_lists(Executor& ex, uint64_t txid, std::string_view schema) {
  if (ex.session.current_tx) {
    if (txid != *ex.session.current_tx) return nullptr;
    IndexLog* log = index_log_of(ex, txid);
    if (!log || log->deferred_schemas.empty() || !log->deferred_schemas.contains(std::string(schema))) return nullptr;
    return &log->pending_keys[std::string(schema)];
  }
  if (ex.deferred_schemas.empty() || !ex.deferred_schemas.contains(std::string(schema))) return nullptr;
  return &ex.pending_keys[std::string(schema)];
}

namespace {

// nullptr when the schema or index is not in the map; undo_change then skips the change.
BTree* tree_of(Executor& ex, std::string_view schema, std::string_view index) {
  auto s = ex.index_map.find(schema);
  if (s == ex.index_map.end()) return nullptr;
  auto t = s->second.find(index);
  return t == s->second.end() ? nullptr : &t->second.tree;
}

// Applies the opposite of one change: an insert is deleted, a delete is inserted with its saved
// payload, a move runs from new_row back to row. It relies on the tree being as it was right after
// that change, so later changes to the same entry must be undone first.
void undo_tree_change(BTree& tree, const IndexChange& c) {
  switch (c.kind) {
    case IndexChangeKind::TreeInsert:
      btree_delete(tree, c.key, c.row.page, c.row.slot);
      break;
    case IndexChangeKind::TreeDelete:
      // The entry fitted before; putting it back cannot need more room than
      // a fresh insert of an admitted entry.
      (void)btree_insert(tree, c.key, c.row.page, c.row.slot, c.payload);
      break;
    case IndexChangeKind::RowIdMove:
      update_row_id(tree, c.key, c.new_row.page, c.new_row.slot, c.row.page, c.row.slot);
      break;
    default:
      break;
  }
}

// The mirror of undo_tree_change: it repeats the change in its first direction. The two switches
// must stay in step when a new kind of tree change is added.
void redo_tree_change(BTree& tree, const IndexChange& c) {
  switch (c.kind) {
    case IndexChangeKind::TreeInsert:
      (void)btree_insert(tree, c.key, c.row.page, c.row.slot, c.payload);
      break;
    case IndexChangeKind::TreeDelete:
      btree_delete(tree, c.key, c.row.page, c.row.slot);
      break;
    case IndexChangeKind::RowIdMove:
      update_row_id(tree, c.key, c.row.page, c.row.slot, c.new_row.page, c.new_row.slot);
      break;
    default:
      break;
  }
}

// Kinds listed here are undone through the tree and seen by the functions on foreign changes. A
// new tree kind missing here would be passed over by both.
bool is_tree_change(IndexChangeKind kind) {
  return kind == IndexChangeKind::TreeInsert || kind == IndexChangeKind::TreeDelete ||
         kind == IndexChangeKind::RowIdMove;
}

void undo_change(Executor& ex, const IndexChange& c) {
  if (is_tree_change(c.kind)) {
    if (BTree* tree = tree_of(ex, c.schema, c.index)) undo_tree_change(*tree, c);
    return;
  }
  switch (c.kind) {
    case IndexChangeKind::CoveringPut:
    case IndexChangeKind::CoveringRemove: {
      auto s = ex.covering_cache.find(c.schema);
      // One rule serves put and remove: saved values are stored again, creating the maps if they
      // are gone, and without them the row's entry is erased. A logged remove always has saved
      // values, so the erase is for a put that replaced nothing.
      if (c.replaced) {
        ex.covering_cache[c.schema][c.index].insert_or_assign(c.row, *c.replaced);
      } else if (s != ex.covering_cache.end()) {
        if (auto i = s->second.find(c.index); i != s->second.end()) i->second.erase(c.row);
      }
      break;
    }
    case IndexChangeKind::VectorAdd: {
      auto s = ex.vector_indexes.find(c.schema);
      if (s == ex.vector_indexes.end()) break;
      // For vector changes c.index holds the field name, which is the key of this map.
      if (auto v = s->second.find(c.index); v != s->second.end()) {
        // A side file saved since the add (by a checkpoint) holds it.
        VectorIndex& index = v->second;
        if (!index.side_file_retired) {
          (void)retire_side_file(index, index.path ? *index.path : vann_path(ex.db_path, c.schema, index.index_name));
        }
        // Passes on the vector the add had replaced, if there was one.
        remove_vector(index, c.row, c.replaced_vector);
      }
      break;
    }
    default:
      break;
  }
}

// A tree the transaction wrote to pages that its abort frees or restores:
// it must be written whole to fresh pages next time, under its old root.
void forget_tree_write(Executor& ex, const TreeWrite& write) {
  if (auto s = ex.index_map.find(write.schema); s != ex.index_map.end()) {
    if (auto t = s->second.find(write.index); t != s->second.end()) {
      // The tree's contents stay in memory; it lets go of its pages and its definition takes the
      // earlier root again.
      detach_from_pages(t->second.tree);
      t->second.def.root_page = write.replaced_root;
    }
  }
  // The root is recorded in the catalogs as well as in the tree's own definition. Both the
  // committed catalog and, if present, the session's staged one are reset, so that none still
  // names a root the abort takes away.
  auto restore_root = [&](SchemaMap& schemas) {
    auto s = schemas.find(write.schema);
    if (s == schemas.end()) return;
    for (IndexDef& def : s->second.indexes) {
      if (def.name == write.index) def.root_page = write.replaced_root;
    }
    // Set only when the write had replaced the schema's key root too; otherwise that root stays
    // untouched.
    if (write.replaced_key_root) s->second.key_root = *write.replaced_key_root;
  };
  restore_root(ex.committed_catalog);
  if (ex.session.staged_catalog) restore_root(*ex.session.staged_catalog);
}

}  // namespace

void undo_index_log(Executor& ex, uint64_t txid) {
  auto it = ex.index_logs.find(txid);
  if (it == ex.index_logs.end()) return;
  // The log is taken out of the map before the undo begins, so a second call for the same txid
  // finds nothing and returns.
  IndexLog log = std::move(it->second);
  ex.index_logs.erase(it);
  // Newest first, because changes build on each other. If a key was inserted for row A and then
  // moved to B, the move must go back to A before the insert's undo can find (key, A) and delete
  // it.
  for (auto c = log.changes.rbegin(); c != log.changes.rend(); ++c) undo_change(ex, *c);
  // Also newest first, so the oldest root is the one left standing: writes that replaced root 10
  // and then root 20 set 20 first and 10 last.
  for (auto w = log.tree_writes.rbegin(); w != log.tree_writes.rend(); ++w) forget_tree_write(ex, *w);
}

// Forgets the changes without undoing them, so they stay in the indexes. Deferred keys held in the
// log go with it.
void drop_index_log(Executor& ex, uint64_t txid) { ex.index_logs.erase(txid); }

bool others_changed_tree(const Executor& ex, uint64_t writer, std::string_view schema, std::string_view index) {
  for (const auto& [txid, log] : ex.index_logs) {
    if (txid == writer) continue;
    for (const IndexChange& c : log.changes) {
      // Covering and vector changes do not count, as they leave the tree alone.
      if (is_tree_change(c.kind) && c.schema == schema && c.index == index) return true;
    }
  }
  return false;
}

ForeignTrees foreign_changed_trees(const Executor& ex, uint64_t writer) {
  ForeignTrees out;
  for (const auto& [txid, log] : ex.index_logs) {
    if (txid == writer) continue;
    const IndexChange* last = nullptr;  // runs of changes on one tree are common
    for (const IndexChange& c : log.changes) {
      // Only skips a change on the same tree as the tree change before it: for trees A, A, B, A
      // the name is entered three times, not four.
      if (!is_tree_change(c.kind) || (last && last->schema == c.schema && last->index == c.index)) continue;
      out.emplace(c.schema, c.index);
      last = &c;
    }
  }
  return out;
}

// The pointers lead into the logs themselves, so the result must be used before any log gets a new
// change or is dropped.
std::vector<const IndexChange*> foreign_tree_changes(const Executor& ex, uint64_t writer, std::string_view schema,
                                                     std::string_view index) {
  std::vector<const IndexChange*> out;
  for (const auto& [txid, log] : ex.index_logs) {
    if (txid == writer) continue;
    for (const IndexChange& c : log.changes) {
      if (is_tree_change(c.kind) && c.schema == schema && c.index == index) out.push_back(&c);
    }
  }
  // Sequence numbers are unique: a strict order.
  std::sort(out.begin(), out.end(), [](const IndexChange* a, const IndexChange* b) { return a->seq > b->seq; });
  return out;
}

// Expects the list in the order foreign_tree_changes returns. The same list must go to
// reapply_tree_changes afterwards, with the tree unchanged in between, to bring the tree's entries
// back.
void back_out_tree_changes(BTree& tree, std::span<const IndexChange* const> newest_first) {
  for (const IndexChange* c : newest_first) undo_tree_change(tree, *c);
}

void reapply_tree_changes(BTree& tree, std::span<const IndexChange* const> newest_first) {
  // Walks the newest-first list from its end, so the oldest change is repeated first: an insert is
  // back before the move that needs its entry.
  for (auto it = newest_first.rbegin(); it != newest_first.rend(); ++it) redo_tree_change(tree, **it);
}

}  // namespace zok
