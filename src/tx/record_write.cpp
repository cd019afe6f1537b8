// Record writes: one page change in the pool, one log record, one undo entry.
//
// Every write takes state, then pool, and holds both to its end. The page
// is changed first and the record appended after; a failed append undoes
// the page change at once, so a failed write leaves its page as it found it.
// A logged change raises the page LSN to its record's and dirties the frame
// with that LSN. Nothing is written to the database file here.
#include <fmt/format.h>

#include "tx/manager.h"
#include "types/fatal.h"

namespace zok {
namespace {

// Page errors of writes carry their own text, without the read's prefix.
std::unexpected<EngineError> write_error(const MvccError& e) {
  return other_error(e.kind == MvccError::Kind::Page ? e.page.display() : e.display());
}

std::unexpected<EngineError> page_error(const PageError& e) { return other_error(e.display()); }

// The slot checks of delete and update, before the version is copied.
Result<void> check_slot(const SlottedPage& page, uint16_t slot) {
  if (slot >= page.slot_count) return page_error(PageError::slot_not_found(slot));
  if (page.slots[slot].length == 0) return page_error(PageError::slot_deleted(slot));
  return {};
}

void stamp(BufferPool& pool, PinnedFrame& pin, uint64_t lsn) {
  SlottedPage& page = pin.page();
  page.lsn = std::max(page.lsn, lsn);
  pool.mark_frame_dirty(pin.index(), lsn);
}

Result<PinnedFrame> fetch_for_write(BufferPool& pool, uint32_t page) {
  ZOK_TRY(PinnedFrame pin, fetch_pinned(pool, page));
  // A successful fetch always yields a page.
  ZOK_ASSERT(pin.frame().occupied);
  return pin;
}

// Takes back inserts that were never logged: the slots are emptied newest
// first and directory entries appended for them dropped again, so the page
// is as the write found it. Its frame is left as it was too: a clean frame
// marked dirty here, without an LSN, would keep rec_lsn 0 through its next
// logged change, which a checkpoint's redo LSN would then not cover.
void trim_directory(SlottedPage& page, uint16_t slot_count_before) {
  while (page.slot_count > slot_count_before && page.slots.back().length == 0) {
    page.slots.pop_back();
    --page.slot_count;
  }
  page.free_space_start = static_cast<uint16_t>(kPageHeaderSize + kSlotEntrySize * page.slot_count);
}

void take_back(SlottedPage& page, const std::vector<uint16_t>& slots, uint16_t slot_count_before) {
  for (auto it = slots.rbegin(); it != slots.rend(); ++it) empty_slot(page, *it);
  trim_directory(page, slot_count_before);
}

}  // namespace

Result<uint16_t> TransactionManager::insert_record(uint64_t txid, uint32_t page_id,
                                                   BytesView payload) {
  auto st = lock_state();
  ZOK_TRY_VOID(require_active(*st, txid));
  TxEntry& tx = active_entry(*st, txid);
  auto pool = lock_pool();
  ZOK_TRY(PinnedFrame pin, fetch_for_write(*pool, page_id));
  const uint16_t slot_count_before = pin.page().slot_count;
  Bytes record = make_version_record(txid, 0, payload);
  auto slot = page_insert(pin.page(), record);
  if (!slot) return page_error(slot.error());
  auto lsn = st->wal->wal_append(WalRecord{.txid = txid,
                                           .page = page_id,
                                           .slot = *slot,
                                           .kind = WalKind::Insert,
                                           .blob_b = std::move(record)});
  if (!lsn) {
    take_back(pin.page(), {*slot}, slot_count_before);
    return std::unexpected(std::move(lsn).error());
  }
  stamp(*pool, pin, *lsn);
  tx.undo.push_back(UndoEntry::insert(*slot, page_id, *lsn));
  return *slot;
}

Result<std::pair<uint64_t, uint16_t>> TransactionManager::autocommit_insert(uint32_t page_id,
                                                                             BytesView payload) {
  auto st = lock_state();
  // Used up whatever happens next.
  ZOK_TRY(const uint64_t id, st->take_txid());
  auto pool = lock_pool();
  ZOK_TRY(PinnedFrame pin, fetch_for_write(*pool, page_id));
  const uint16_t slot_count_before = pin.page().slot_count;
  Bytes record = make_version_record(id, 0, payload);
  auto slot = page_insert(pin.page(), record);
  if (!slot) return page_error(slot.error());
  WalRecord logged{.txid = id,
                   .page = page_id,
                   .slot = *slot,
                   .kind = WalKind::AutocommitInsert,
                   .blob_b = std::move(record)};
  auto lsn = st->wal->wal_append(std::move(logged));
  if (!lsn) {
    take_back(pin.page(), {*slot}, slot_count_before);
    return std::unexpected(std::move(lsn).error());
  }
  stamp(*pool, pin, *lsn);
  // The record is its own commit.
  if (auto durable = commit_durability(*st); !durable) {
    // The row is undone, so its record must neither reach the file later
    // nor stay there: it is the last one appended and is taken back alone,
    // leaving the other transactions' records in place. (Should the file
    // not be cut, the writer refuses every later write.)
    take_back(pin.page(), {*slot}, slot_count_before);
    (void)st->wal->wal_retract_last(*lsn);
    return std::unexpected(std::move(durable).error());
  }
  return std::pair{id, *slot};
}

Result<std::vector<uint16_t>> TransactionManager::bulk_insert(
    uint64_t txid, const std::vector<std::pair<uint32_t, Bytes>>& rows) {
  if (rows.empty()) return std::vector<uint16_t>{};
  // One log form for the whole call.
  const auto mode = static_cast<SyncMode>(sync_mode.load(std::memory_order_relaxed));
  const bool page_images = mode == SyncMode::NoFlush;
  auto st = lock_state();
  ZOK_TRY_VOID(require_active(*st, txid));
  TxEntry& tx = active_entry(*st, txid);
  auto pool = lock_pool();
  WalWriter& wal = *st->wal;

  std::vector<uint16_t> result;
  result.reserve(rows.size());
  std::vector<uint16_t> group;
  std::vector<WalRecord> records;
  for (std::size_t first = 0; first < rows.size();) {
    const uint32_t page_id = rows[first].first;
    std::size_t end = first;
    while (end < rows.size() && rows[end].first == page_id) ++end;

    ZOK_TRY(PinnedFrame pin, fetch_for_write(*pool, page_id));
    SlottedPage& page = pin.page();
    const uint16_t slot_count_before = page.slot_count;
    Bytes before = page_images ? serialize_page(page) : Bytes{};
    group.clear();
    records.clear();
    for (std::size_t k = first; k < end; ++k) {
      Bytes record = make_version_record(txid, 0, rows[k].second);
      auto slot = page_insert(page, record);
      if (!slot) {
        take_back(page, group, slot_count_before);
        return page_error(slot.error());
      }
      group.push_back(*slot);
      if (!page_images) {
        records.push_back(WalRecord{.txid = txid,
                                    .page = page_id,
                                    .slot = *slot,
                                    .kind = WalKind::Insert,
                                    .blob_b = std::move(record)});
      }
    }

    if (!page_images) {
      auto lsns = wal.wal_append_batch(records);
      if (!lsns) {
        take_back(page, group, slot_count_before);
        return std::unexpected(std::move(lsns).error());
      }
      for (std::size_t j = 0; j < group.size(); ++j) {
        tx.undo.push_back(UndoEntry::insert(group[j], page_id, (*lsns)[j]));
      }
      page.lsn = std::max(page.lsn, lsns->back());
      pool->mark_frame_dirty(pin.index(), lsns->front());
    } else {
      // The after-image carries the LSN its record gets.
      const uint64_t lsn = wal.next_lsn();
      const uint64_t old_lsn = page.lsn;
      page.lsn = std::max(page.lsn, lsn);
      auto got = wal.wal_append(WalRecord{.txid = txid,
                                          .page = page_id,
                                          .slot = 0,
                                          .kind = WalKind::DataPageImage,
                                          .blob_a = std::move(before),
                                          .blob_b = serialize_page(page)});
      if (!got) {
        page.lsn = old_lsn;
        take_back(page, group, slot_count_before);
        return std::unexpected(std::move(got).error());
      }
      ZOK_ASSERT(*got == lsn);
      pool->mark_frame_dirty(pin.index(), lsn);
      // Undone slot by slot, from this list, never from the page's current
      // contents, which may hold later rows of other transactions.
      tx.undo.push_back(UndoEntry::bulk_group(page_id, lsn, group));
    }
    result.insert(result.end(), group.begin(), group.end());
    first = end;
  }
  return result;
}

Result<void> TransactionManager::delete_record(uint64_t txid, uint32_t page_id, uint16_t slot) {
  auto st = lock_state();
  ZOK_TRY_VOID(require_active(*st, txid));
  TxEntry& tx = active_entry(*st, txid);
  auto pool = lock_pool();
  ZOK_TRY(PinnedFrame pin, fetch_for_write(*pool, page_id));
  SlottedPage& page = pin.page();
  ZOK_TRY_VOID(check_slot(page, slot));
  Bytes before(page.record(slot));
  if (auto d = mvcc_delete(page, slot, txid); !d) return write_error(d.error());
  auto lsn = st->wal->wal_append(WalRecord{.txid = txid,
                                           .page = page_id,
                                           .slot = slot,
                                           .kind = WalKind::Delete,
                                           .blob_a = before,
                                           .blob_b = Bytes(page.record(slot))});
  if (!lsn) {
    // Same length: written back in place.
    (void)page_update(page, slot, before);
    return std::unexpected(std::move(lsn).error());
  }
  stamp(*pool, pin, *lsn);
  tx.undo.push_back(UndoEntry::remove(slot, page_id, *lsn, std::move(before)));
  return {};
}

Result<UpdateOutcome> TransactionManager::update_record(uint64_t txid, uint32_t page_id,
                                                        uint16_t slot, BytesView payload,
                                                        uint32_t chain_tail) {
  {
    auto st = lock_state();
    ZOK_TRY_VOID(require_active(*st, txid));
    TxEntry& tx = active_entry(*st, txid);
    auto pool = lock_pool();
    ZOK_TRY(PinnedFrame pin, fetch_for_write(*pool, page_id));
    SlottedPage& page = pin.page();
    ZOK_TRY_VOID(check_slot(page, slot));
    Bytes old(page.record(slot));
    const uint16_t slot_count_before = page.slot_count;
    auto updated = mvcc_update(page, slot, txid, payload);
    if (updated) {
      const uint16_t new_slot = *updated;
      Bytes blob_b;
      const BytesView fresh = page.record(new_slot);
      blob_b.reserve(2 + fresh.size());
      put_u16(blob_b, new_slot);
      blob_b.append(fresh);
      auto lsn = st->wal->wal_append(WalRecord{.txid = txid,
                                               .page = page_id,
                                               .slot = slot,
                                               .kind = WalKind::Update,
                                               .blob_a = old,
                                               .blob_b = std::move(blob_b)});
      if (!lsn) {
        (void)undo_row_change(page, txid, UndoEntry::update(slot, new_slot, page_id, 0, std::move(old)));
        trim_directory(page, slot_count_before);
        return std::unexpected(std::move(lsn).error());
      }
      stamp(*pool, pin, *lsn);
      tx.undo.push_back(UndoEntry::update(slot, new_slot, page_id, *lsn, std::move(old)));
      return UpdateOutcome{.row = RowId{page_id, new_slot}, .new_last_page = std::nullopt};
    }
    const MvccError& e = updated.error();
    if (e.kind != MvccError::Kind::Page || e.page.kind != PageError::Kind::NotEnoughSpace) {
      return write_error(e);
    }
  }
  // Relocation: the page cannot hold the new version. Separate writes, each
  // with its own locks; the database lock keeps other writers out between.
  // All or nothing: when the new version cannot be written the delete is
  // taken back, so a failed relocation never loses the row.
  ZOK_TRY_VOID(delete_record(txid, page_id, slot));
  uint32_t relocation_page = 0;
  bool fresh_page = false;
  auto relocated = [&]() -> Result<uint16_t> {
    // The chain's tail, already linked, takes the version when it has
    // room, so a relocation costs a page only when the tail is full.
    if (chain_tail != 0 && chain_tail != page_id) {
      if (auto slot = insert_record(txid, chain_tail, payload)) {
        relocation_page = chain_tail;
        return *slot;
      }
    }
    ZOK_TRY(const uint32_t fresh, new_data_page());
    // Linked ahead of the row's insert, so a committed row is always
    // reachable by a heap walk. A fresh page left empty in the chain when
    // the insert fails is harmless.
    ZOK_TRY_VOID(link_heap_page(chain_tail != 0 ? chain_tail : page_id, fresh,
                                HeapLinkRoad::InTransaction, txid));
    relocation_page = fresh;
    fresh_page = true;
    return insert_record(txid, fresh, payload);
  };
  auto new_slot = relocated();
  if (!new_slot) {
    // The link keeps no undo entry, so the delete is still the newest one.
    if (auto back = take_back_newest_change(txid); !back) return std::unexpected(back.error());
    return std::unexpected(std::move(new_slot).error());
  }
  return UpdateOutcome{.row = RowId{relocation_page, *new_slot},
                       .new_last_page = fresh_page ? std::optional<uint32_t>(relocation_page) : std::nullopt};
}

Result<void> TransactionManager::take_back_newest_change(uint64_t txid) {
  auto st = lock_state();
  ZOK_TRY_VOID(require_active(*st, txid));
  TxEntry& tx = active_entry(*st, txid);
  ZOK_ASSERT(!tx.undo.empty());
  auto pool = lock_pool();
  const uint64_t undo_next = tx.undo.size() >= 2 ? tx.undo[tx.undo.size() - 2].lsn : 0;
  ZOK_TRY_VOID(undo_entry_logged(*st, *pool, txid, tx.undo.back(), undo_next));
  tx.undo.pop_back();
  return {};
}

}  // namespace zok
