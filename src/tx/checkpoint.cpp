// Checkpoints and page flushes.
//
// A checkpoint syncs the log (write-ahead rule), stores next_txid and the
// LSN after its record in page 0, writes every dirty page and syncs the
// database file, and only then appends its Checkpoint record (payload in
// wal/record.cpp) and syncs the log; then it shortens the log: to the
// records from redo_lsn on while any transaction is in the table, to
// nothing when none is and no page is dirty. The payload is taken before
// the flush; nothing can append in between, since the state mutex is held.
// Once the data file has failed a sync, checkpoints are refused.
//
// Every entry of the table counts, whatever its state: a transaction whose
// commit or abort failed midway stays there until the next open, and its
// early records must survive the rewrite so that recovery can finish it.
// For an entry whose abort stopped midway the payload names where its undo
// stands (the undo-next LSN of its newest compensation record, 0 when all
// is compensated): records before the checkpoint are not analysed again,
// and undoing an already compensated change could empty a slot another
// transaction has reused since.
#include <algorithm>

#include "storage/data_file.h"
#include "tx/manager.h"
#include "types/fatal.h"

namespace zok {
namespace {

// The LSN recovery starts this transaction's undo from.
uint64_t undo_start_lsn(const TxEntry& e) {
  if (e.state == TxState::Aborted && e.undo_resume_lsn) return *e.undo_resume_lsn;
  return e.undo.empty() ? 0 : e.undo.back().lsn;
}

std::vector<CheckpointDirtyPage> dirty_pages_of(const BufferPool& pool) {
  std::vector<CheckpointDirtyPage> out;
  for (std::size_t i = 0; i < pool.capacity(); ++i) {
    const Frame& f = pool.frame(i);
    if (f.occupied && f.dirty) out.push_back({f.page.page_id, f.rec_lsn.value_or(0)});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.page < b.page; });
  return out;
}

bool any_dirty(const BufferPool& pool) {
  for (std::size_t i = 0; i < pool.capacity(); ++i) {
    const Frame& f = pool.frame(i);
    if (f.occupied && f.dirty) return true;
  }
  return false;
}

// Page 0 is never sealed and never cached: a plain read, change and write.
Result<void> store_checkpoint_header(DataFile& file, uint64_t next_txid, uint64_t checkpoint_lsn) {
  ZOK_TRY(Bytes page0, file.read_page(0));
  store_u64(page0.data() + kHeaderNextTxidOffset, next_txid);
  store_u64(page0.data() + kHeaderCheckpointLsnOffset, checkpoint_lsn);
  return file.write_page(0, page0);
}

// Write-ahead rule before pages go to the file.
Result<void> sync_log_if_behind(WalWriter& wal) {
  if (wal.synced_lsn() < wal.next_lsn()) return wal.wal_sync();
  return {};
}

}  // namespace

Result<void> TransactionManager::write_checkpoint() {
  auto st = lock_state();
  WalWriter& wal = *st->wal;
  const uint64_t record_lsn = wal.next_lsn();
  const uint64_t next_txid = st->next_txid;

  CheckpointPayload payload;
  payload.active.reserve(st->active.size());
  uint64_t lowest_tx_lsn = UINT64_MAX;
  auto lower = [&](uint64_t lsn) {
    if (lsn != 0) lowest_tx_lsn = std::min(lowest_tx_lsn, lsn);
  };
  for (const auto& [id, entry] : st->active) {
    payload.active.push_back({id, undo_start_lsn(entry)});
    lower(entry.begin_lsn);
    for (const UndoEntry& u : entry.undo) lower(u.lsn);
  }
  std::sort(payload.active.begin(), payload.active.end(),
            [](const auto& a, const auto& b) { return a.txid < b.txid; });

  auto pool = lock_pool();
  // After a failed sync of the data file nothing may shorten the log.
  ZOK_TRY_VOID(pool->file().durability().check_usable());
  payload.dirty_pages = dirty_pages_of(*pool);
  uint64_t redo = UINT64_MAX;
  for (const auto& d : payload.dirty_pages) {
    if (d.rec_lsn != 0) redo = std::min(redo, d.rec_lsn);
  }
  if (redo == UINT64_MAX) redo = record_lsn;
  payload.redo_lsn = std::min(redo, lowest_tx_lsn);

  // The pages first, the record after them. Recovery trusts a checkpoint
  // record to mean that every change below its redo LSN is on stable
  // storage, including pages written back earlier without a sync (eviction,
  // background writes); a record synced before the data file would break
  // that across a power loss. Page 0 goes with the pages, carrying the LSN
  // after the record, so that the ids and LSNs it names are durable before
  // the log can be emptied.
  ZOK_TRY_VOID(sync_log_if_behind(wal));
  ZOK_TRY_VOID(store_checkpoint_header(pool->file(), next_txid, wal.lsn_after(record_lsn)));
  ZOK_TRY_VOID(pool->flush_pool_and_sync());
  ZOK_TRY(const uint64_t lsn, wal.wal_append(WalRecord{.txid = 0,
                                                        .page = 0,
                                                        .slot = 0,
                                                        .kind = WalKind::Checkpoint,
                                                        .blob_a = {},
                                                        .blob_b = encode_checkpoint(payload)}));
  ZOK_ASSERT(lsn == record_lsn);  // nothing else appends while the state mutex is held
  ZOK_TRY_VOID(wal.wal_sync());

  if (!st->active.empty()) return wal.rewrite_wal(payload.redo_lsn);
  if (!any_dirty(*pool)) return wal.reset_wal();
  return {};
}

Result<void> TransactionManager::flush_pages() {
  // The state mutex stays held so that no record can raise a page's LSN
  // past the synced log while the pages are written.
  auto st = lock_state();
  ZOK_TRY_VOID(sync_log_if_behind(*st->wal));
  auto pool = lock_pool();
  return pool->flush_pool_and_sync();
}

Result<uint64_t> TransactionManager::background_write(uint64_t n) {
  auto st = lock_state();
  if (n == 0) return 0;
  ZOK_TRY_VOID(sync_log_if_behind(*st->wal));
  auto pool = lock_pool();
  Bytes scratch(kPageSize, '\0');
  uint64_t written = 0;
  for (std::size_t i = 0; i < pool->capacity() && written < n; ++i) {
    Frame& f = pool->frame(i);
    if (!f.occupied || !f.dirty) continue;
    serialize_page_into(f.page, scratch.data());
    ZOK_TRY_VOID(pool->file().write_page(f.page.page_id, scratch));
    f.dirty = false;
    f.rec_lsn.reset();
    ++written;
  }
  return written;
}

}  // namespace zok
