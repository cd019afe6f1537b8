#include "tx/manager.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "fault/fault.h"
#include "types/fatal.h"
#include "wal/reader.h"

namespace zok {
namespace {

Result<void> not_found(uint64_t txid) {
  return make_error(ErrorKind::NotFound, fmt::format("транзакция {} не найдена", txid));
}

uint32_t saturating_inc(uint32_t n) {
  return n == std::numeric_limits<uint32_t>::max() ? n : n + 1;
}

WalRecord marker(uint64_t txid, WalKind kind) { return WalRecord{.txid = txid, .kind = kind}; }

}  // namespace

TransactionManager::TransactionManager(BufferPool pool, std::unique_ptr<WalWriter> wal,
                                       uint64_t next_txid)
    : state_(kStatePoisoned),
      syncer_(std::make_unique<PoolSyncer>(wal.get())),
      pool_(kPoolPoisoned, std::move(pool)) {
  auto st = state_.lock();
  st->wal = std::move(wal);
  st->next_txid = std::max<uint64_t>(next_txid, 1);
  auto pool_guard = pool_.lock();
  pool_guard->set_wal_syncer(syncer_.get());
  // Every road to a durable log (commit, eviction, sync_wal, checkpoint)
  // first makes the data file's page allocations durable.
  st->wal->set_sync_barrier(pool_guard->file().allocation_barrier());
}

TransactionManager::~TransactionManager() = default;

std::unique_ptr<TransactionManager> TransactionManager::from_parts(BufferPool pool,
                                                                   std::unique_ptr<WalWriter> wal,
                                                                   uint64_t next_txid) {
  ZOK_ASSERT(wal != nullptr);
  return std::unique_ptr<TransactionManager>(
      new TransactionManager(std::move(pool), std::move(wal), next_txid));
}

Result<std::unique_ptr<TransactionManager>> TransactionManager::create_for_tests(
    const std::string& path, std::optional<PageKey> key, std::size_t pool_frames) {
  if (file_exists(path)) {
    return make_error(ErrorKind::InvalidInput, fmt::format("файл {} уже существует", path));
  }
  ZOK_TRY(BufferPool pool, BufferPool::open_buffer_pool(path, pool_frames, key));
  ZOK_TRY(FileHeader header, pool.file().read_header());
  const std::string log = wal_path_for_database(path);
  ZOK_TRY_VOID(remove_file_if_exists(log));
  ZOK_TRY(auto wal, open_wal_writer(log, 1, std::move(key)));
  return from_parts(std::move(pool), std::move(wal), header.next_txid);
}

// ---------------------------------------------------------------------------
// Snapshots and the table

Result<uint64_t> ManagerState::take_txid() {
  if (next_txid >= kNoTransaction) {
    return make_error(ErrorKind::Other, "идентификаторы транзакций исчерпаны");
  }
  return next_txid++;
}

Snapshot TransactionManager::snapshot_for(const ManagerState& state, uint64_t txid) {
  if (txid != kNoTransaction) {
    if (auto it = state.active.find(txid); it != state.active.end()) return it->second.snapshot;
  }
  std::vector<uint64_t> ids;
  ids.reserve(state.active.size());
  for (const auto& [id, entry] : state.active) ids.push_back(id);
  return build_snapshot(txid, ids, state.next_txid);
}

Result<void> TransactionManager::require_active(const ManagerState& state, uint64_t txid) {
  auto it = state.active.find(txid);
  if (it == state.active.end()) return not_found(txid);
  if (it->second.state != TxState::Active) {
    return make_error(ErrorKind::InvalidInput, fmt::format("транзакция {} не активна", txid));
  }
  return {};
}

TxEntry& TransactionManager::active_entry(ManagerState& state, uint64_t txid) {
  auto it = state.active.find(txid);
  // Callers passed require_active under the same hold of the state mutex.
  if (it == state.active.end()) fatal(fmt::format("transaction {} vanished from the table", txid));
  return it->second;
}

uint64_t TransactionManager::gc_horizon() {
  auto st = lock_state();
  uint64_t horizon = st->next_txid;
  for (const auto& [id, entry] : st->active) {
    horizon = std::min({horizon, id, entry.snapshot.oldest_active});
  }
  return horizon;
}

bool TransactionManager::tx_has_writes(uint64_t txid) {
  auto st = lock_state();
  auto it = st->active.find(txid);
  return it != st->active.end() && !it->second.undo.empty();
}

uint64_t TransactionManager::peek_next_txid() { return lock_state()->next_txid; }

bool TransactionManager::has_other_active(uint64_t own) {
  auto st = lock_state();
  // An entry whose commit or abort failed half-way stays in the table; it
  // no longer runs, so it does not count.
  for (const auto& [id, entry] : st->active) {
    if (id != own && entry.state == TxState::Active) return true;
  }
  return false;
}

std::optional<TxEntry> TransactionManager::tx_entry(uint64_t txid) {
  auto st = lock_state();
  auto it = st->active.find(txid);
  if (it == st->active.end()) return std::nullopt;
  return it->second;
}

uint32_t TransactionManager::commit_counter() { return lock_state()->commit_counter; }

std::string TransactionManager::wal_path() { return lock_state()->wal->path(); }

Result<PoolGuard> TransactionManager::try_lock_pool() {
  if (!io_fault_point(kFaultTryLockPool)) return make_error(ErrorKind::WouldBlock, std::string(kManagerBusy));
  auto guard = pool_.try_lock();
  if (!guard) return make_error(ErrorKind::WouldBlock, std::string(kManagerBusy));
  return std::move(*guard);
}

// ---------------------------------------------------------------------------
// Begin, commit, abort

Result<uint64_t> TransactionManager::begin_transaction() {
  auto st = lock_state();
  // The id is used up even when the Begin record cannot be appended.
  ZOK_TRY(const uint64_t id, st->take_txid());
  Snapshot snapshot = snapshot_for(*st, id);
  ZOK_TRY(const uint64_t lsn, st->wal->wal_append(marker(id, WalKind::Begin)));
  st->active.emplace(id, TxEntry{.txid = id,
                                 .undo = {},
                                 .begin_lsn = lsn,
                                 .snapshot = std::move(snapshot),
                                 .state = TxState::Active,
                                 .undo_resume_lsn = std::nullopt});
  return id;
}

Result<void> TransactionManager::commit_durability(ManagerState& st) {
  WalWriter& wal = *st.wal;
  switch (static_cast<SyncMode>(sync_mode.load(std::memory_order_relaxed))) {
    case SyncMode::FlushAndSync:
      ZOK_TRY_VOID(wal.wal_sync());
      st.commit_counter = 0;
      return {};
    case SyncMode::NoFlush:
      st.commit_counter = saturating_inc(st.commit_counter);
      return {};
    case SyncMode::FlushSyncEvery:
      break;
  }
  ZOK_TRY_VOID(wal.wal_flush());
  st.commit_counter = saturating_inc(st.commit_counter);
  if (st.commit_counter >= std::max<uint32_t>(sync_every.load(std::memory_order_relaxed), 1)) {
    ZOK_TRY_VOID(wal.wal_sync_file());
    st.commit_counter = 0;
  }
  return {};
}

Result<void> TransactionManager::commit_transaction(uint64_t txid) {
  auto st = lock_state();
  auto it = st->active.find(txid);
  if (it == st->active.end()) return not_found(txid);
  if (it->second.state != TxState::Active) {
    return make_error(ErrorKind::InvalidInput, fmt::format("транзакция {} уже завершена", txid));
  }
  it->second.state = TxState::Committed;
  ZOK_TRY_VOID(st->wal->wal_append(marker(txid, WalKind::Commit)));
  ZOK_TRY_VOID(commit_durability(*st));
  st->active.erase(txid);
  return {};
}

// Undoes one entry on its page and logs the compensation: one record per
// change, one per slot for a bulk group. Each compensated page gets the
// record's LSN and is dirtied with it.
Result<void> TransactionManager::undo_entry_logged(ManagerState& st, BufferPool& pool,
                                                   uint64_t txid, const UndoEntry& e,
                                                   uint64_t undo_next) {
  WalWriter& wal = *st.wal;
  if (e.tag == UndoTag::RawPage && !e.is_bulk_group()) {
    ZOK_TRY_VOID(apply_undo(pool, txid, e));
    ZOK_TRY_VOID(wal.wal_append(make_clr(txid, e.page, 0, undo_next, e.raw_kind, e.old_image)));
    return {};
  }
  ZOK_TRY(PinnedFrame pin, fetch_pinned(pool, e.page));
  ZOK_ASSERT(pin.frame().occupied);
  auto stamp = [&](uint64_t lsn) {
    SlottedPage& page = pin.page();
    page.lsn = std::max(page.lsn, lsn);
    pool.mark_frame_dirty(pin.index(), lsn);
  };
  // A page change whose compensation record cannot be appended is taken
  // back, so the page holds exactly the compensations the log holds.
  if (e.is_bulk_group()) {
    // Newest slot first. A crash between these records undoes the group
    // again from its own record, which is harmless: an emptied slot is not
    // the transaction's any more and is left alone.
    const auto& slots = e.added_slots;
    for (std::size_t k = slots.size(); k-- > 0;) {
      SlottedPage& page = pin.page();
      const uint16_t slot = slots[k];
      const bool in_range = slot < page.slot_count;
      const Slot kept = in_range ? page.slots[slot] : Slot{};
      const uint16_t kept_upper = page.upper;
      empty_slot_written_by(page, slot, txid);
      const uint64_t next = k == 0 ? undo_next : e.lsn;
      auto lsn = wal.wal_append(make_clr(txid, e.page, slot, next, clr_undone_kind(e), {}));
      if (!lsn) {
        if (in_range) page.slots[slot] = kept;
        page.upper = kept_upper;
        return std::unexpected(std::move(lsn).error());
      }
      stamp(*lsn);
    }
    return {};
  }
  // Emptying a slot is taken back by its directory entry alone; putting an
  // old version back may compact the page, so the page is kept whole.
  std::optional<SlottedPage> kept_page;
  const bool in_range = e.slot < pin.page().slot_count;
  const Slot kept_slot = in_range ? pin.page().slots[e.slot] : Slot{};
  const uint16_t kept_upper = pin.page().upper;
  if (e.tag != UndoTag::Insert) kept_page = pin.page();
  if (auto r = undo_row_change(pin.page(), txid, e); !r) {
    if (kept_page) pin.page() = std::move(*kept_page);
    return r;
  }
  auto lsn = wal.wal_append(make_clr(txid, e.page, e.slot, undo_next, clr_undone_kind(e), clr_image(e)));
  if (!lsn) {
    if (kept_page) {
      pin.page() = std::move(*kept_page);
    } else {
      if (in_range) pin.page().slots[e.slot] = kept_slot;
      pin.page().upper = kept_upper;
    }
    return std::unexpected(std::move(lsn).error());
  }
  stamp(*lsn);
  return {};
}

Result<void> TransactionManager::abort_transaction(uint64_t txid) {
  auto st = lock_state();
  auto it = st->active.find(txid);
  if (it == st->active.end()) return not_found(txid);
  if (it->second.state != TxState::Active) {
    return make_error(ErrorKind::InvalidInput, fmt::format("транзакция {} уже завершена", txid));
  }
  TxEntry& entry = it->second;
  entry.state = TxState::Aborted;
  {
    auto pool = lock_pool();
    // The entry stays in place while the state mutex is held; nothing else
    // touches its undo list, so it is walked without a copy.
    const std::vector<UndoEntry>& undo = entry.undo;
    for (std::size_t i = undo.size(); i-- > 0;) {
      const uint64_t undo_next = i == 0 ? 0 : undo[i - 1].lsn;
      ZOK_TRY_VOID(undo_entry_logged(*st, *pool, txid, undo[i], undo_next));
      // Where recovery resumes should this abort stop before its end.
      entry.undo_resume_lsn = undo_next;
    }
    // Write-ahead rule before the pages go to the file.
    ZOK_TRY_VOID(st->wal->wal_sync());
    ZOK_TRY_VOID(pool->flush_pool_and_sync());
  }
  ZOK_TRY_VOID(st->wal->wal_append(marker(txid, WalKind::Abort)));
  ZOK_TRY_VOID(st->wal->wal_sync());
  st->active.erase(txid);
  return {};
}

Result<void> TransactionManager::sync_wal() {
  auto st = lock_state();
  ZOK_TRY_VOID(st->wal->wal_sync());
  st->commit_counter = 0;
  return {};
}

}  // namespace zok
