#include "tx/undo.h"

#include <algorithm>

#include <fmt/format.h>

#include "tx/raw_page.h"
#include "types/fatal.h"

namespace zok {
namespace {

bool slot_is_empty(const SlottedPage& page, uint16_t slot) {
  return slot < page.slot_count && page.slots[slot].length == 0;
}

Result<void> put_back(SlottedPage& page, uint16_t slot, BytesView image) {
  if (auto r = page_update(page, slot, image); !r) return other_error(r.error().display());
  return {};
}

}  // namespace

Result<void> undo_row_change(SlottedPage& page, uint64_t txid, const UndoEntry& e) {
  switch (e.tag) {
    case UndoTag::Insert:
      empty_slot_written_by(page, e.slot, txid);
      return {};
    case UndoTag::Update:
      if (e.new_slot == e.slot) {
        // The transaction's own version rewritten at its slot: the slot
        // goes back to the version before, unless someone else's is there.
        // That version is the transaction's own too (only one's own version
        // is rewritten in place), so an older entry of this undo removes it
        // anyway: when the page has no room left for it (the update shrank
        // the row and others took the space), the slot simply stays empty.
        empty_slot_written_by(page, e.slot, txid);
        if (!slot_is_empty(page, e.slot)) return {};
        if (auto r = put_back(page, e.slot, e.old_image); !r) {
          const bool own = e.old_image.size() >= kVersionHeaderSize && version_xmin(e.old_image) == txid;
          if (!own) return r;
        }
        return {};
      }
      empty_slot_written_by(page, e.new_slot, txid);
      if (version_deleted_by(page, e.slot, txid)) return put_back(page, e.slot, e.old_image);
      return {};
    case UndoTag::Delete:
      if (version_deleted_by(page, e.slot, txid)) return put_back(page, e.slot, e.old_image);
      return {};
    case UndoTag::GcPurge:
      if (slot_is_empty(page, e.slot)) return put_back(page, e.slot, e.old_image);
      return {};
    case UndoTag::RawPage:
      break;
  }
  fatal("undo_row_change: a page image is not a row change");
}

Result<void> apply_undo(BufferPool& pool, uint64_t txid, const UndoEntry& e) {
  if (e.tag == UndoTag::RawPage && !e.is_bulk_group()) {
    if (e.old_image.size() == kPageSize) return pool.install_index_page(e.page, e.old_image);
    if (!e.old_image.empty()) return {};
    // The page was new in the transaction: it becomes a free page.
    return free_new_raw_page(pool, e.page);
  }
  ZOK_TRY(PinnedFrame pin, fetch_pinned(pool, e.page));
  Result<void> done;
  if (e.is_bulk_group()) {
    for (auto it = e.added_slots.rbegin(); it != e.added_slots.rend(); ++it) {
      empty_slot_written_by(pin.page(), *it, txid);
    }
  } else {
    done = undo_row_change(pin.page(), txid, e);
  }
  pool.mark_frame_dirty(pin.index(), 0);
  return done;
}

uint8_t clr_undone_kind(const UndoEntry& e) {
  switch (e.tag) {
    case UndoTag::Insert: return static_cast<uint8_t>(WalKind::Insert);
    case UndoTag::Update: return static_cast<uint8_t>(WalKind::Update);
    case UndoTag::Delete: return static_cast<uint8_t>(WalKind::Delete);
    case UndoTag::GcPurge: return static_cast<uint8_t>(WalKind::GcPurge);
    case UndoTag::RawPage:
      // The slots of a bulk group are compensated as inserts, one by one.
      return e.is_bulk_group() ? static_cast<uint8_t>(WalKind::Insert) : e.raw_kind;
  }
  return 0;
}

Bytes clr_image(const UndoEntry& e) {
  switch (e.tag) {
    case UndoTag::Insert: return {};
    case UndoTag::Update: {
      Bytes out;
      out.reserve(2 + e.old_image.size());
      put_u16(out, e.new_slot);
      out.append(e.old_image);
      return out;
    }
    case UndoTag::Delete:
    case UndoTag::GcPurge: return e.old_image;
    case UndoTag::RawPage: return e.is_bulk_group() ? Bytes{} : e.old_image;
  }
  return {};
}

}  // namespace zok
