// The per-transaction index log: every index change a transaction made to
// the shared trees, covering cache and vector indexes, in the order made, and
// the transaction's own bookkeeping (persist requests, touched schemas,
// deferrals, the trees it wrote to pages).
//
// Why: the trees are shared by every session, so a transaction's changes sit
// in them beside other transactions' changes, committed or not. An abort
// undoes exactly its own entries, newest first (a snapshot per tree would
// also undo others' committed entries, or miss its own once another session
// committed). A persistence writes each tree through the committed view:
// the entries of every other open transaction are backed out for the write
// and applied again after it, so pages never hold uncommitted entries of
// another transaction.
//
// One log per open transaction, session transactions and statements' own
// transactions alike, kept in Executor::index_logs by transaction id so that
// a persistence reaches the logs of sessions that are swapped out. The
// insert fast path writes no log: its row is committed before its entries
// are made.
#pragma once

#include "engine/state/executor.h"

#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zok {

// Appends a change to the log of `txid` (none for txid 0: a committed fast
// path write) with the next global sequence number.
void log_index_change(Executor& ex, uint64_t txid, IndexChange change);

// The log of an open transaction, or null.
IndexLog* index_log_of(Executor& ex, uint64_t txid);
IndexLog& ensure_index_log(Executor& ex, uint64_t txid);

// The pending lists (index -> entries) a write by `txid` to the schema
// appends to instead of the trees, or null when the write is not deferred:
// the lists of the transaction's own log when it defers the schema, else,
// outside a session transaction, those of the running bulk load. Other
// transactions' writes are never deferred by someone else's deferral.
NameMap<std::vector<IndexEntry>>* deferred_lists(Executor& ex, uint64_t txid, std::string_view schema);

// Undoes every change of the log newest first (an entry whose tree or index
// is gone is skipped), detaches the trees the transaction wrote to pages and
// gives their definitions back the roots they replaced, and drops the log.
void undo_index_log(Executor& ex, uint64_t txid);
// The transaction committed: its changes stay, its log goes.
void drop_index_log(Executor& ex, uint64_t txid);

// True when an open transaction other than `writer` has tree changes on
// (schema, index).
bool others_changed_tree(const Executor& ex, uint64_t writer, std::string_view schema, std::string_view index);

// The trees (schema, index) on which an open transaction other than
// `writer` has tree changes: one pass over the logs for a whole persistence.
using ForeignTrees = std::set<std::pair<std::string, std::string>, std::less<>>;
ForeignTrees foreign_changed_trees(const Executor& ex, uint64_t writer);

// Runs `fn` with the entries of every open transaction other than `writer`
// backed out of the tree (schema, index), newest first, and applies them
// again afterwards, oldest first. Only tree entries move: the covering cache,
// vectors and pending keys are never written to pages.
template <typename Fn>
auto with_committed_view(Executor& ex, uint64_t writer, std::string_view schema, std::string_view index, Fn&& fn);

// ---- implementation detail of with_committed_view ----
std::vector<const IndexChange*> foreign_tree_changes(const Executor& ex, uint64_t writer, std::string_view schema,
                                                     std::string_view index);
void back_out_tree_changes(BTree& tree, std::span<const IndexChange* const> newest_first);
void reapply_tree_changes(BTree& tree, std::span<const IndexChange* const> newest_first);

template <typename Fn>
auto with_committed_view(Executor& ex, uint64_t writer, std::string_view schema, std::string_view index, Fn&& fn) {
  std::vector<const IndexChange*> foreign = foreign_tree_changes(ex, writer, schema, index);
  BTree* tree = nullptr;
  if (auto s = ex.index_map.find(schema); s != ex.index_map.end()) {
    if (auto t = s->second.find(index); t != s->second.end()) tree = &t->second.tree;
  }
  if (tree) back_out_tree_changes(*tree, foreign);
  struct Reapply {
    BTree* tree;
    std::vector<const IndexChange*>& foreign;
    ~Reapply() {
      if (tree) reapply_tree_changes(*tree, foreign);
    }
  } reapply{tree, foreign};
  return fn();
}

}  // namespace zok
