// Maintenance of the whole database: checkpoint, garbage collection, vacuum
// and backup. Each runs with the exclusive executor lock held and no session
// fields swapped in (the statements refuse inside a session transaction;
// the exports and background threads call these directly).
//
// Who may run beside an open transaction:
//  - checkpoint and gc: yes. Pruning removes only entries whose version is
//    gone or was deleted below the GC horizon, which no open snapshot can
//    still see.
//  - vacuum, vacuum_full and backup: no. Compaction and the full rebuild
//    would cut pages and entries from under an open transaction, and a
//    backup would copy its uncommitted pages as committed; they are refused
//    before anything changes.
#pragma once

#include "engine/state/executor.h"
#include "types/error.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace zok {

// What the transaction manager's purge pass reported.
struct GcReport {
  uint64_t pages_examined = 0;
  uint64_t versions_removed = 0;
};

// The dirty indexes persisted, the vector side files saved (errors
// dropped), then the manager's checkpoint.
Result<void> checkpoint(Executor& ex);

// Purges dead versions, then the index entries that pointed at them. Does
// no per-schema work when nothing was purged.
Result<GcReport> gc(Executor& ex);

// Purge, heap compaction, prune, covering rebuild (or the full index rebuild
// when the file asked for one), statistics dropped, checkpoint.
Result<void> vacuum(Executor& ex);
// The same with every index rebuilt from the rows, and format version 2.
Result<void> vacuum_full(Executor& ex);

// A consistent copy of the database file at `destination`, replacing what
// is there, with the destination's stale log and vector side files removed.
Result<void> backup(Executor& ex, std::string destination);
// The temporary file beside a (canonical) destination that backup copies to
// before renaming it over the destination.
std::string backup_temp_path(const std::string& destination);

// ---- The parts vacuum is made of (also for tests) ----

// Frees the empty heap pages of every schema (never a chain's first page)
// and returns how many were freed. Durable in this order: new chain ends
// committed in the catalog, new links written and synced, then the pages
// freed; a crash leaves at most empty pages unlinked and not freed.
Result<uint64_t> compact_heap(Executor& ex);

// Removes the schema's tree entries whose version is gone or was deleted
// below the GC horizon, with their covering values, in memory (the trees
// stay dirty until persisted). Returns the number removed.
uint64_t prune_index_entries(Executor& ex, std::string_view schema);

}  // namespace zok
