// Bulk loads (insert_rows) and the deferred rebuild of secondary indexes.
//
// A load hands its rows to insert_batch in chunks of at most kBulkChunkRows
// with bulk_mode set (no row validation, no per-row covering upkeep); the
// first chunk not answered Affected ends it with that answer. With
// deferSecondary, every tree of the schema but its key index (the one
// key_index_name names, on both sides) is deferred: upkeep collects the
// written rows' entries in pending lists (deferred_lists, index_log.h), and
// the rebuild merges them with the entries the tree already holds and
// builds the tree bottom-up once. Vector indexes take each row at once.
//
// Who owns a deferral:
//  - Inside a session transaction, that transaction: its index log holds
//    the deferral and the pending entries, so other sessions' writes keep
//    every index at once and an ABORT drops exactly its own entries. COMMIT
//    rebuilds (recorded in the log like any tree change), persists and
//    commits in one transaction. Any other write of the transaction to the
//    schema ends the deferral first (end_deferral_for_write), so unique
//    checks and in-place rewrites see every entry.
//  - Outside one, the load itself, within its one exclusive call. Its
//    chunks commit one by one while the deferred trees on disk lag them,
//    which the rebuild trigger at open cannot see (the key index pages are
//    newer than the rows). So before the first chunk the file is marked for
//    a rebuild at open (format version 1, data file synced); after the
//    rebuild the indexes are persisted in a transaction of their own, the
//    log synced, and only then version 2 written back.
#pragma once

#include "engine/result/result.h"
#include "engine/state/executor.h"
#include "types/value.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zok {

inline constexpr std::size_t kBulkChunkRows = 16384;

// Loads the rows into the schema (created on the fly like any insert).
// Answers Affected with the total, or the first failing chunk's answer; the
// chunks before it stay written.
StatementResult insert_rows(Executor& ex, const std::string& schema, std::vector<Row> rows, bool defer_secondary);

// Builds the schema's deferred trees from their pending entries merged with
// the trees' own entries; with no pending entry at all, outside a session
// transaction and with no other transaction open, from the rows an index
// build sees. Inside a session transaction the new entries are logged in its
// index log. Reports nothing.
void rebuild_deferred_indexes(Executor& ex, std::string_view schema);

// Called by every write of the running session to a schema before it
// changes anything: when the session's transaction defers the schema, the
// deferral ends here with its rebuild.
void end_deferral_for_write(Executor& ex, std::string_view schema);

// COMMIT's part, before it persists: every schema the transaction deferred
// is rebuilt into the transaction.
void rebuild_deferred_at_commit(Executor& ex, uint64_t txid);

// Test hook: runs before each insert_batch call of a load with the chunk's
// number (from 0) and row count. Empty by default.
using BulkChunkObserver = std::function<void(std::size_t chunk, std::size_t rows)>;
void set_bulk_chunk_observer(BulkChunkObserver observer);

}  // namespace zok
