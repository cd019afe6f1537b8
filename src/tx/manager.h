// The transaction manager: the single owner of one database's buffer pool
// (with its file), log writer and table of running transactions.
//
// Locks, always in this order, nothing else taken inside them:
//   state_  the log writer, the transaction table, next_txid, commit_counter
//           ("TransactionManager state mutex poisoned")
//   pool_   the BufferPool and its DataFile
//           ("TransactionManager pool mutex poisoned")
//   the log writer's own mutex, innermost (the pool's write-ahead syncs take
//   it with only pool_ held).
// sync_mode, sync_every and rebuild_pending are atomics outside both.
//
// Isolation: a transaction reads with the snapshot of its begin and sees its
// own writes. A reader outside a transaction passes kNoTransaction (what
// reader_id() gives without an open transaction): at every read call it gets
// a fresh snapshot and sees exactly the versions committed at that moment,
// never a running writer's, not even one begun since its last call.
// peek_next_txid() is not a reader id: a writer may receive it at any time.
//
// Durability: a commit appends its record, then by sync_mode writes the log
// buffer and syncs the log (0), writes it and syncs every sync_every commits
// (1), or leaves it in the buffer (2). No page reaches the database file
// before the log is synced up to the page's LSN, and no log write or sync
// happens before the page allocations made so far are synced in the
// database file (the log writer's barrier; data_file.h says what survives a
// power loss).
//
// Heap chains: a schema's rows live on a chain of data pages joined by their
// link field. Links are joined only through link_heap_page, which finds the
// chain's real end and makes the new link durable before any row on the new
// page can commit (see HeapLinkRoad).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "buffer/pool.h"
#include "buffer/wal_syncer.h"
#include "storage/cipher.h"
#include "tx/snapshot.h"
#include "tx/undo.h"
#include "types/error.h"
#include "types/poison_mutex.h"
#include "types/row_id.h"
#include "types/value.h"
#include "wal/recovery.h"
#include "wal/writer.h"

namespace zok {

enum class SyncMode : uint8_t {
  FlushAndSync = 0,
  FlushSyncEvery = 1,
  NoFlush = 2,
};

inline constexpr uint32_t kDefaultSyncEvery = 64;

inline constexpr std::string_view kStatePoisoned = "TransactionManager state mutex poisoned";
inline constexpr std::string_view kPoolPoisoned = "TransactionManager pool mutex poisoned";
inline constexpr std::string_view kManagerBusy = "transaction manager busy";

// How link_heap_page makes a new link survive a crash.
enum class HeapLinkRoad : uint8_t {
  // The linked page's image is logged as a DataPageImage in the given
  // running transaction, ahead of that transaction's rows on the new page.
  // An abort leaves the link: it joins an empty page, which is harmless.
  // Also after a power loss: the new page's allocation is durable before
  // the log sync that makes the link durable (whoever's commit it is), so
  // the link never names a page the file lost.
  InTransaction,
  // No transaction exists yet (the autocommit insert): a small transaction
  // of its own, Begin, the image, Commit, appended without a sync of its
  // own: the row's autocommit record comes later in the log, so whatever
  // makes that record durable makes the link durable too.
  OwnTransaction,
  // Log synced to the page's LSN, the page written, the database file
  // synced: for callers that write pages straight to the file afterwards.
  DurableNow,
};

// What update_record did.
struct UpdateOutcome {
  RowId row;  // the new version
  // When the version moved to a fresh page: that page, linked at the end of
  // the heap chain and so its new last page.
  std::optional<uint32_t> new_last_page;
};

// The data the state mutex guards.
struct ManagerState {
  std::unique_ptr<WalWriter> wal;
  std::unordered_map<uint64_t, TxEntry> active;
  uint64_t next_txid = 1;
  uint32_t commit_counter = 0;  // commits since the log was last synced, saturating

  // next_txid, used up; refused rather than ever handing out kNoTransaction.
  Result<uint64_t> take_txid();
};

using StateGuard = PoisonGuard<ManagerState>;
using PoolGuard = PoisonGuard<BufferPool>;

class TransactionManager {
 public:
  // Takes over an opened pool and log writer; `next_txid` is the first id
  // to hand out (at least 1). The opening with recovery wraps this.
  static std::unique_ptr<TransactionManager> from_parts(BufferPool pool,
                                                        std::unique_ptr<WalWriter> wal,
                                                        uint64_t next_txid);
  // A fresh database file at `path` and its log beside it, both created, for
  // tests and tools.
  static Result<std::unique_ptr<TransactionManager>> create_for_tests(
      const std::string& path, std::optional<PageKey> key,
      std::size_t pool_frames = kDefaultPoolFrames);

  TransactionManager(const TransactionManager&) = delete;
  TransactionManager& operator=(const TransactionManager&) = delete;
  ~TransactionManager();

  // ---- Transactions (manager.cpp) ----
  Result<uint64_t> begin_transaction();
  Result<void> commit_transaction(uint64_t txid);
  Result<void> abort_transaction(uint64_t txid);
  uint64_t gc_horizon();
  bool tx_has_writes(uint64_t txid);
  // The id the next transaction will receive (not a reader id, see above).
  uint64_t peek_next_txid();
  // Whether a transaction other than `own` is running (begun, not yet
  // committing or aborting). Pass 0 to ask about any transaction.
  bool has_other_active(uint64_t own);
  // Writes the log buffer and syncs the log file; restarts commit_counter.
  Result<void> sync_wal();

  StateGuard lock_state() { return state_.lock(); }
  PoolGuard lock_pool() { return pool_.lock(); }
  // Never waits: WouldBlock "transaction manager busy" when the pool mutex
  // is held or poisoned, or when a test armed the I/O fault point
  // kFaultTryLockPool on this thread (blocking locks go on working).
  Result<PoolGuard> try_lock_pool();

  // With the state mutex held. A running transaction's own snapshot; for any
  // other id (kNoTransaction above all) a fresh one of this moment.
  static Snapshot snapshot_for(const ManagerState& state, uint64_t txid);
  static Result<void> require_active(const ManagerState& state, uint64_t txid);
  // With the pool mutex held; writes no log record.
  static Result<void> apply_undo(BufferPool& pool, uint64_t txid, const UndoEntry& entry) {
    return zok::apply_undo(pool, txid, entry);
  }

  std::atomic<uint8_t> sync_mode{static_cast<uint8_t>(SyncMode::FlushSyncEvery)};
  std::atomic<uint32_t> sync_every{kDefaultSyncEvery};
  // Indexes in the file may be older than the rows; read and cleared above.
  std::atomic<bool> rebuild_pending{false};
  // Set when a garbage pass purged versions and then could not commit: the
  // purge is in memory and may or may not be in the log.
  std::atomic<bool> purge_commit_unsettled{false};
  // What recovery did at open (none when there was no log): the vector
  // indexes, which the log does not cover, are rebuilt from the rows when it
  // redid or undid anything. Set once by the open, before anyone shares the
  // manager; read-only afterwards.
  std::optional<RecoveryOutcome> recovery_outcome;

  // ---- Record reads and page access (record_read.cpp) ----
  Result<std::optional<Bytes>> read_record(uint64_t reader, uint32_t page, uint16_t slot);
  Result<std::optional<Row>> read_row(uint64_t reader, uint32_t page, uint16_t slot);
  Result<bool> is_row_visible(uint64_t reader, uint32_t page, uint16_t slot);
  std::vector<bool> fetch_rows(uint64_t reader, const std::vector<RowId>& ids);
  // The two halves of fetch_rows, for a walk over index pages that holds the
  // pool mutex throughout and so cannot call fetch_rows: the reader's
  // snapshot, taken before the pool guard (the lock order), then the flags
  // over the locked pool with that snapshot. Unlike fetch_rows, a page that
  // cannot be read is an error, so the walk can step aside.
  Snapshot reader_snapshot(uint64_t reader);
  static Result<std::vector<bool>> fetch_rows_locked(BufferPool& pool, const Snapshot& snapshot,
                                                     const std::vector<RowId>& ids);
  // The version's payload when it holds its unique key against `reader`:
  // the reader sees it, a fresh reader sees it, or another transaction that
  // is still running wrote it and nobody deleted it. A key two open
  // transactions both hold would otherwise commit twice.
  Result<std::optional<Bytes>> read_key_holder(uint64_t reader, uint32_t page, uint16_t slot);
  // Whether the version's deleter is set, whoever set it: a delete or
  // update of it then meets a write conflict.
  Result<bool> is_version_closed(uint32_t page, uint16_t slot);
  // Whether `txid` is a running transaction (begun, not ended).
  bool is_open_transaction(uint64_t txid);
  Result<std::pair<std::vector<uint16_t>, uint32_t>> scan_page_visible(uint64_t reader, uint32_t page);

  // The frame holding the page, pinned once more; balance with unpin_page.
  Result<std::size_t> fetch_page(uint32_t page);
  void unpin_page(std::size_t frame);
  uint16_t frame_slot_count(std::size_t frame);
  uint32_t frame_link(std::size_t frame);
  uint64_t frame_free_space(std::size_t frame);
  bool slot_in_use(std::size_t frame, uint16_t slot);
  Result<std::pair<uint16_t, uint32_t>> page_slots_and_link(uint32_t page);
  // Sets the link field unlogged (dirty, LSN 0). Joining heap chains goes
  // through link_heap_page instead.
  Result<void> set_frame_link(uint32_t page, uint32_t link);
  Result<uint32_t> new_data_page();

  // ---- Heap chains (heap_link.cpp) ----
  // Links `new_page` behind the real end of the chain that `chain_page` is
  // on (the catalog's last page may lag behind the chain after a crash, so
  // the links are followed to the page whose link is 0), durably by `road`.
  // `txid` names the running transaction for InTransaction. Returns the page
  // now linked to `new_page`; when `new_page` is already on the chain,
  // nothing changes and its predecessor is returned (0 when it is
  // `chain_page` itself).
  Result<uint32_t> link_heap_page(uint32_t chain_page, uint32_t new_page, HeapLinkRoad road,
                                  uint64_t txid = 0);
  // Sets a heap page's link and makes it durable at once (log synced to the
  // page's LSN, page written, data file synced): the road for unlinking a
  // page that is about to be freed.
  Result<void> set_heap_link_durably(uint32_t page, uint32_t link);

  // ---- Record writes (record_write.cpp) ----
  Result<uint16_t> insert_record(uint64_t txid, uint32_t page, BytesView payload);
  Result<std::pair<uint64_t, uint16_t>> autocommit_insert(uint32_t page, BytesView payload);
  Result<std::vector<uint16_t>> bulk_insert(uint64_t txid,
                                            const std::vector<std::pair<uint32_t, Bytes>>& rows);
  Result<void> delete_record(uint64_t txid, uint32_t page, uint16_t slot);
  // When the page cannot hold the new version, it moves to `chain_tail` (the
  // schema's last page as the caller knows it) when that page has room, else
  // to a fresh page linked behind the heap chain through `chain_tail` (0:
  // follow the chain from `page`). A relocation that cannot write the new
  // version takes its delete back: the old version stays live.
  Result<UpdateOutcome> update_record(uint64_t txid, uint32_t page, uint16_t slot,
                                      BytesView payload, uint32_t chain_tail);

  // ---- Checkpoint, page flushes, raw page writes, garbage collection ----
  // (checkpoint.cpp, raw_page.cpp, gc.cpp)
  // Checkpoint record, page 0, every dirty page written and synced, then the
  // log cut to what recovery may still need (emptied when nothing runs and
  // nothing is dirty).
  Result<void> write_checkpoint();
  // Every dirty page written, then the database file synced.
  Result<void> flush_pages();
  // Writes at most n dirty pages in frame order; the number written.
  Result<uint64_t> background_write(uint64_t n);
  // A whole index (kind 32) or catalog (kind 33) page image, logged with its
  // previous image and written to the file at once; bytes 13..21 of the
  // image become the record's LSN.
  Result<void> durable_write_raw_page(uint64_t txid, uint8_t kind, uint32_t page, Bytes image);
  // The same for a list of images written together: every record appended
  // (`before_each` runs before each append), then one log sync, then every
  // image installed. One sync per list instead of one per page; the
  // write-ahead rule holds, since no image reaches the file before the sync.
  Result<void> durable_write_raw_pages(uint64_t txid, uint8_t kind, std::vector<std::pair<uint32_t, Bytes>> images,
                                       const std::function<void()>& before_each);
  // One pass over every data page in a transaction of its own, purging the
  // versions deleted below the horizon: (pages seen, versions removed).
  Result<std::pair<uint64_t, uint64_t>> collect_garbage();

  // ---- For tests and diagnostics ----
  std::optional<TxEntry> tx_entry(uint64_t txid);
  uint32_t commit_counter();
  std::string wal_path();

 private:
  class PoolSyncer final : public WalSyncer {
   public:
    explicit PoolSyncer(WalWriter* wal) : wal_(wal) {}
    Result<void> sync_wal_through(uint64_t lsn) override { return wal_->wal_sync_through(lsn); }

   private:
    WalWriter* wal_;
  };

  TransactionManager(BufferPool pool, std::unique_ptr<WalWriter> wal, uint64_t next_txid);

  // Applies sync_mode after a commit record (or an autocommit record).
  Result<void> commit_durability(ManagerState& state);
  static TxEntry& active_entry(ManagerState& state, uint64_t txid);
  Result<void> undo_entry_logged(ManagerState& state, BufferPool& pool, uint64_t txid,
                                 const UndoEntry& entry, uint64_t undo_next);
  Result<uint32_t> find_chain_end(BufferPool& pool, uint32_t chain_page, uint32_t new_page,
                                  bool& already_linked);
  // Undoes the transaction's newest change as its abort would (one
  // compensation record pointing at the change before it) and forgets it,
  // so the transaction goes on as if the change had never been made.
  Result<void> take_back_newest_change(uint64_t txid);
  Result<uint32_t> link_logged(ManagerState& state, BufferPool& pool, uint64_t txid,
                               uint32_t chain_page, uint32_t new_page);

  // Declared so that the pool goes first and the log writer last.
  PoisonMutex<ManagerState> state_;
  std::unique_ptr<PoolSyncer> syncer_;  // handed to the pool
  PoisonMutex<BufferPool> pool_;
};

}  // namespace zok
