// A redo pass over a log, for tests that show what a replay after a crash
// makes of the logged forms: row records are put back at their slot, page
// images installed, compensations applied, each only when the page's LSN is
// below the record's (the page-LSN test). Losers are not undone: the tests
// replay logs whose transactions all finished.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "buffer/pool.h"
#include "storage/page.h"
#include "wal/record.h"

namespace zok::test {

inline void replay_log(BufferPool& pool, const std::vector<WalRecord>& records) {
  constexpr uint8_t kData = static_cast<uint8_t>(PageType::Data);
  for (const WalRecord& r : records) {
    switch (r.kind) {
      case WalKind::Insert:
      case WalKind::AutocommitInsert:
      case WalKind::Update:
      case WalKind::Delete:
      case WalKind::DataPageImage:
      case WalKind::Clr:
        break;
      default:
        continue;
    }
    while (pool.file().page_count() <= r.page) ASSERT_TRUE(pool.file().allocate_page(kData));
    auto pin = fetch_pinned(pool, r.page);
    ASSERT_TRUE(pin) << pin.error().message;
    SlottedPage& page = pin->page();
    if (page.lsn >= r.lsn) continue;
    switch (r.kind) {
      case WalKind::Insert:
      case WalKind::AutocommitInsert:
      case WalKind::Delete:
        ASSERT_TRUE(put_record_at_slot(page, r.slot, r.blob_b));
        break;
      case WalKind::Update: {
        Bytes closed = r.blob_a;
        if (load_u64(closed.data() + 8) == 0) store_u64(closed.data() + 8, r.txid);
        ASSERT_TRUE(put_record_at_slot(page, r.slot, closed));
        ASSERT_TRUE(put_record_at_slot(page, load_u16(r.blob_b.data()), BytesView(r.blob_b).substr(2)));
        break;
      }
      case WalKind::DataPageImage: {
        auto parsed = parse_page(r.blob_b);
        ASSERT_TRUE(parsed);
        page = std::move(*parsed);
        break;
      }
      case WalKind::Clr: {
        const uint8_t undone = load_u8(r.blob_b.data());
        const BytesView image = BytesView(r.blob_b).substr(1);
        if (undone == static_cast<uint8_t>(WalKind::Insert)) {
          // Only the transaction's own record is emptied.
          if (r.slot < page.slot_count && page.slots[r.slot].length >= kVersionHeaderSize &&
              version_xmin(page.record(r.slot)) == r.txid) {
            page.slots[r.slot].length = 0;
          }
        } else if (undone == static_cast<uint8_t>(WalKind::Update)) {
          const uint16_t new_slot = load_u16(image.data());
          if (new_slot < page.slot_count) page.slots[new_slot].length = 0;
          if (image.size() > 2) {
            ASSERT_TRUE(put_record_at_slot(page, r.slot, image.substr(2)));
          }
        } else if (undone == static_cast<uint8_t>(WalKind::Delete)) {
          ASSERT_TRUE(put_record_at_slot(page, r.slot, image));
        } else {
          FAIL() << "unexpected compensation of kind " << int(undone);
        }
        break;
      }
      default:
        break;
    }
    page.lsn = r.lsn;
    pool.mark_frame_dirty(pin->index(), r.lsn);
  }
  ASSERT_TRUE(pool.flush_pool_and_sync());
}

}  // namespace zok::test
