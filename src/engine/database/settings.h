// Run-time settings and whole-database maintenance reached from the host
// outside scripts. Each exclusive one waits for executor_lock, takes no
// session mutex and swaps no session in: it works on the resting state,
// for the whole database, whatever handle it came through.
#pragma once

#include "engine/database/database.h"
#include "types/error.h"

#include <cstdint>
#include <string>

namespace zok {

// The host's sync mode as stored: 1 -> 0 (sync every commit), 2 -> 2 (no
// flush at commit), anything else -> 1 (flush, sync every sync_every).
uint8_t stored_sync_mode(int32_t host_mode);
void set_sync_mode(DatabaseShared& db, int32_t host_mode);
// Stores max(n, 1) and answers it.
uint32_t set_sync_every(DatabaseShared& db, uint32_t n);
Result<void> sync_wal_locked(DatabaseShared& db);
// At most max_pages dirty pages written; the number written.
Result<uint64_t> background_write_locked(DatabaseShared& db, uint32_t max_pages);
void clear_query_caches_locked(DatabaseShared& db);
// Off also empties the select and aggregate caches.
void set_result_cache(DatabaseShared& db, bool enabled);

// The maintenance operations under the exclusive lock. Vacuum, vacuum_full
// and backup refuse while any transaction of the database is open.
Result<void> checkpoint_locked(DatabaseShared& db);
Result<void> gc_locked(DatabaseShared& db);
Result<void> vacuum_locked(DatabaseShared& db);
Result<void> vacuum_full_locked(DatabaseShared& db);
Result<void> backup_locked(DatabaseShared& db, std::string destination);

}  // namespace zok
