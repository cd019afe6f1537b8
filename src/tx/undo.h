// The transaction table's entries and the undo of one logged change.
//
// Every logged change of a transaction pushes one UndoEntry; abort undoes
// them newest first, writing one compensation record each (one per slot for
// a bulk group). Undo changes a slot only when the record there is the one
// the transaction left: emptying needs the record's xmin to be the
// transaction, putting back a deleted version needs its xmax to be the
// transaction. So an undo repeated after a failed abort, or one that meets a
// slot reused since, never touches another transaction's row.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "buffer/pool.h"
#include "storage/page.h"
#include "tx/snapshot.h"
#include "types/bytes.h"
#include "types/error.h"
#include "wal/record.h"

namespace zok {

enum class TxState : uint8_t {
  Active = 0,
  Committed = 1,  // commit under way
  Aborted = 2,    // abort under way
};

enum class UndoTag : uint8_t {
  Insert = 0,
  Update = 1,
  Delete = 2,
  GcPurge = 3,
  RawPage = 4,
};

struct UndoEntry {
  UndoTag tag = UndoTag::Insert;
  uint8_t raw_kind = 0;   // RawPage: 32 IndexPage, 33 CatalogPage, 34 DataPageImage
  uint16_t slot = 0;      // the version's slot (the old version's for Update)
  uint16_t new_slot = 0;  // Update: the new version's slot
  uint32_t page = 0;
  uint64_t lsn = 0;       // of the log record written for the change
  // Update, Delete, GcPurge: the record bytes before the change; RawPage 32
  // and 33: the page's previous image (empty for a new page).
  Bytes old_image;
  // RawPage 34 (a bulk group logged as one page image): the slots the group
  // added, in row order. Undo empties exactly these, never restoring the
  // before-image, which would wipe what others wrote to the page since.
  std::vector<uint16_t> added_slots;

  static UndoEntry insert(uint16_t slot, uint32_t page, uint64_t lsn) {
    return make(UndoTag::Insert, slot, page, lsn, {});
  }
  static UndoEntry update(uint16_t slot, uint16_t new_slot, uint32_t page, uint64_t lsn, Bytes old) {
    UndoEntry e = make(UndoTag::Update, slot, page, lsn, std::move(old));
    e.new_slot = new_slot;
    return e;
  }
  static UndoEntry remove(uint16_t slot, uint32_t page, uint64_t lsn, Bytes old) {
    return make(UndoTag::Delete, slot, page, lsn, std::move(old));
  }
  static UndoEntry gc_purge(uint16_t slot, uint32_t page, uint64_t lsn, Bytes old) {
    return make(UndoTag::GcPurge, slot, page, lsn, std::move(old));
  }
  static UndoEntry raw_page(WalKind kind, uint32_t page, uint64_t lsn, Bytes old) {
    UndoEntry e = make(UndoTag::RawPage, 0, page, lsn, std::move(old));
    e.raw_kind = static_cast<uint8_t>(kind);
    return e;
  }
  static UndoEntry bulk_group(uint32_t page, uint64_t lsn, std::vector<uint16_t> slots) {
    UndoEntry e = raw_page(WalKind::DataPageImage, page, lsn, {});
    e.added_slots = std::move(slots);
    return e;
  }
  static UndoEntry make(UndoTag tag, uint16_t slot, uint32_t page, uint64_t lsn, Bytes old) {
    UndoEntry e;
    e.tag = tag;
    e.slot = slot;
    e.page = page;
    e.lsn = lsn;
    e.old_image = std::move(old);
    return e;
  }

  // A bulk group undone slot by slot on the cached page.
  bool is_bulk_group() const {
    return tag == UndoTag::RawPage && raw_kind == static_cast<uint8_t>(WalKind::DataPageImage);
  }
};

struct TxEntry {
  uint64_t txid = 0;
  std::vector<UndoEntry> undo;  // oldest first
  uint64_t begin_lsn = 0;
  Snapshot snapshot;
  TxState state = TxState::Active;
  // Aborted: the undo-next LSN of the newest compensation record appended so
  // far (0 once every change is compensated); none before the first. Kept
  // by abort; a checkpoint lists it for the entry so that recovery resumes
  // the undo there instead of undoing compensated changes again.
  std::optional<uint64_t> undo_resume_lsn;
};

// Undoes a row change (Insert, Update, Delete, GcPurge) on the page in
// memory; page LSN and frame state are the caller's.
// A failure to put an old version back is kind Other with the page's text.
Result<void> undo_row_change(SlottedPage& page, uint64_t txid, const UndoEntry& entry);

// Undoes one entry through the pool (the caller holds the pool mutex):
// rows on the cached frame, which is marked dirty with LSN 0; a bulk group
// slot by slot the same way; index and catalog images through
// install_index_page. Writes no log record.
Result<void> apply_undo(BufferPool& pool, uint64_t txid, const UndoEntry& entry);

// The undone kind byte and image that the entry's compensation record carries.
uint8_t clr_undone_kind(const UndoEntry& entry);
Bytes clr_image(const UndoEntry& entry);

}  // namespace zok
