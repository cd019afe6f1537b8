/*
 * Changes durability and cache settings and runs maintenance on the one shared executor. Functions
 * that take db hold the exclusive guard until they return, so these calls run one after another.
 * Failures of the operation underneath go back to the caller as its Result.
 */
#include "engine/database/settings.h"

#include "engine/executor/maintenance.h"
#include "engine/select/select_cache.h"

#include <algorithm>

namespace zok {

// No host value is rejected: 0, 3 and -1 all fall to the default branch.
uint8_t stored_sync_mode(int32_t host_mode) {
  switch (host_mode) {
    case 1: return static_cast<uint8_t>(SyncMode::FlushAndSync);
    case 2: return static_cast<uint8_t>(SyncMode::NoFlush);
    default: return static_cast<uint8_t>(SyncMode::FlushSyncEvery);
  }
}

void set_sync_mode(DatabaseShared& db, int32_t host_mode) {
  auto executor = db.executor_lock.lock();
  (*executor)->tx_manager->sync_mode.store(stored_sync_mode(host_mode));
}

uint32_t set_sync_every(DatabaseShared& db, uint32_t n) {
  // An interval of 0 is raised to 1, while 5 stays 5. Only the argument is read, so this needs no
  // lock.
  const uint32_t stored = std::max<uint32_t>(n, 1);
  auto executor = db.executor_lock.lock();
  (*executor)->tx_manager->sync_every.store(stored);
  return stored;
}

Result<void> sync_wal_locked(DatabaseShared& db) {
  auto executor = db.executor_lock.lock();
  return (*executor)->tx_manager->sync_wal();
}

Result<uint64_t> background_write_locked(DatabaseShared& db, uint32_t max_pages) {
  auto executor = db.executor_lock.lock();
  return (*executor)->tx_manager->background_write(max_pages);
}

void clear_query_caches_locked(DatabaseShared& db) {
  auto executor = db.executor_lock.lock();
  clear_query_caches(**executor);
}

void set_result_cache(DatabaseShared& db, bool enabled) {
  auto executor = db.executor_lock.lock();
  set_result_cache_enabled(**executor, enabled);
}

Result<void> checkpoint_locked(DatabaseShared& db) {
  auto executor = db.executor_lock.lock();
  return checkpoint(**executor);
}

Result<void> gc_locked(DatabaseShared& db) {
  auto executor = db.executor_lock.lock();
  auto report = gc(**executor);
  // The report of a successful gc is dropped and only its error is carried over into the
  // Result<void>.
  if (!report) return std::unexpected(report.error());
  return {};
}

Result<void> vacuum_locked(DatabaseShared& db) {
  auto executor = db.executor_lock.lock();
  return vacuum(**executor);
}

Result<void> vacuum_full_locked(DatabaseShared& db) {
  auto executor = db.executor_lock.lock();
  return vacuum_full(**executor);
}

Result<void> backup_locked(DatabaseShared& db, std::string destination) {
  // backup runs its own checkpoint under this guard, so a caller need not call checkpoint_locked
  // first.
  auto executor = db.executor_lock.lock();
  return backup(**executor, std::move(destination));
}

}  // namespace zok
