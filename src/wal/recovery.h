// Crash recovery: rebuilds a consistent database from the database file and
// its write-ahead log when a database is opened and its log file exists.
//
// recover reads every record of the log, analyses it from the last
// checkpoint that decodes, redoes from the checkpoint's redo LSN every change
// the pages do not hold yet, then undoes the changes of the transactions that
// never finished (the losers), writing one compensation record (CLR) per
// undone change and an Abort record per loser, and at the end syncs the log
// and writes and syncs every dirty page. Page 0 and the log file itself are
// left to the caller.
//
// Order of the undo. All losers are undone together in one pass, newest
// change first over the whole log, not one transaction after another: with
// whole-page records, undoing an older loser before a younger loser's page
// image on the same page would put the older loser's change back.
//
// Idempotence. Recovery writes pages before its own compensation records are
// synced (its CLRs carry LSNs above every record read, so a page written
// early is simply skipped by the next redo), so a crash inside recovery (the
// crash points "wal_append" and "checkpoint_mid_flush") leaves a file that
// the next open recovers again to the same state. For that, every row undo
// is guarded like the transaction manager's: a slot is emptied only when the
// record there was created by the loser, and an old version is put back only
// where the loser's own change still stands. A bulk group logged as one page
// image (DataPageImage) is undone slot by slot: exactly the slots the group
// added, one kind-1 CLR each; every CLR of a group but the last points its
// undo-next at the group's own record, so a crash midway undoes the group
// again, which the guard makes harmless.
//
// A version that cannot be put back during undo (the page has no room for
// it) fails recovery and with it the open, unless the version was itself
// created by the loser (an older change of the same loser removes the slot's
// content anyway): continuing would leave the loser's change readable as
// committed.
//
// Recovery runs single-threaded at open, before any other user of the pool;
// the pool must have no log syncer (records read from the file are durable).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "buffer/pool.h"
#include "storage/cipher.h"
#include "types/bytes.h"
#include "types/error.h"
#include "wal/record.h"
#include "wal/writer.h"

namespace zok {

struct RecoveryOutcome {
  uint64_t redone = 0;       // records whose redo changed a page
  uint64_t undone_txs = 0;   // losers of which at least one change was undone
  uint64_t next_lsn = 0;     // the recovery writer's next_lsn after its last record
  uint64_t next_txid = 1;    // largest txid of any record + 1 (saturating)
  // The log holds a row committed after the newest index page image of a
  // committed transaction (redone or not): the index pages lack it.
  bool rebuild_pending = false;

  friend bool operator==(const RecoveryOutcome&, const RecoveryOutcome&) = default;
};

Result<RecoveryOutcome> recover(const std::string& log_path, const std::optional<PageKey>& key,
                                BufferPool& pool);

// ---- The page-level steps of redo and undo (recovery_apply.cpp) ----
// Each answers whether it changed the page ("applied").

// True for the kinds that undo can reverse (1, 2, 3, 4, 32, 33, 34).
bool is_change_kind(WalKind kind);

// Redo of Insert, Update and AutocommitInsert.
Result<bool> redo_row_insert(BufferPool& pool, const WalRecord& r);
// Redo of Delete.
Result<bool> redo_row_delete(BufferPool& pool, const WalRecord& r);
// Redo of GcPurge.
Result<bool> redo_gc_purge(BufferPool& pool, const WalRecord& r);
// The before-image with its deleter (bytes 8..16) set to txid when it was 0.
Result<Bytes> closed_version(BytesView bytes, uint64_t txid);

enum class ImageDirection : uint8_t { Redo, Undo };
// Writes a whole page image (IndexPage, CatalogPage, DataPageImage): blob_b
// for redo, blob_a for undo. Redo is skipped when the page already carries
// an LSN at or above the record's.
Result<bool> apply_page_image(BufferPool& pool, const WalRecord& r, ImageDirection dir);
// Redo of a compensation record.
Result<bool> redo_clr(BufferPool& pool, const WalRecord& clr);
// Recovery undo of a row change, on the cached page; the page LSN is raised
// to the record's.
Result<void> undo_row_record(BufferPool& pool, const WalRecord& m);
// The undo image a CLR carries for the undone record.
Bytes clr_image(const WalRecord& m);
// Raises the page's LSN to the CLR's: catalog and index pages through
// install_index_page, other pages on their cached frame.
Result<void> stamp_clr_lsn(BufferPool& pool, uint32_t page, uint64_t clr_lsn);
// The slots a bulk group logged as a DataPageImage added: in use in the
// after-image with the group's transaction as creator, and empty or absent
// in the before-image. Ascending (the group's row order).
Result<std::vector<uint16_t>> bulk_group_added_slots(const WalRecord& m);
// Grows the file with empty data pages until it holds `page_count` pages.
Result<void> grow_file_to(BufferPool& pool, uint32_t page_count);

}  // namespace zok
