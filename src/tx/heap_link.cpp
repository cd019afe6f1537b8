// Joining a page to a schema's heap chain.
//
// A link lives in the linked page's header and is not covered by any row's
// log record. Set unlogged, a crash could leave a committed row on a page
// that no heap walk reaches (and an index rebuild would then drop it). So
// every new link is made durable before a row on the new page can commit,
// without a new record kind: as a DataPageImage of the linked page (its
// before- and after-image differ in the link only), redone under the
// page-LSN test like any page image, and harmless when its transaction is
// undone, since an undo removes only slots the image added (none here).
//
// The chain is followed from the page the caller names to its real end: the
// catalog's last page can lag behind the chain after a crash, and linking
// behind a page that already has a successor would cut the chain.
#include <fmt/format.h>

#include "tx/manager.h"
#include "types/fatal.h"

namespace zok {
namespace {

constexpr uint8_t kDataPageType = static_cast<uint8_t>(PageType::Data);

}  // namespace

Result<uint32_t> TransactionManager::find_chain_end(BufferPool& pool, uint32_t chain_page,
                                                    uint32_t new_page, bool& already_linked) {
  already_linked = false;
  // A chain visits each page once, so a longer walk is a cycle.
  const uint32_t limit = pool.file().page_count();
  uint32_t previous = 0;
  uint32_t current = chain_page;
  for (uint32_t steps = 0;; ++steps) {
    if (current == new_page) {
      already_linked = true;
      return previous;
    }
    if (steps >= limit) {
      return make_error(ErrorKind::InvalidData,
                        fmt::format("цепочка страниц кучи от страницы {} зациклена", chain_page));
    }
    ZOK_TRY(PinnedFrame pin, fetch_pinned(pool, current));
    if (pin.page().page_type != kDataPageType) {
      return make_error(ErrorKind::InvalidData,
                        fmt::format("страница {} в цепочке кучи не является страницей данных",
                                    current));
    }
    const uint32_t next = pin.page().link;
    if (next == 0) return current;
    previous = current;
    current = next;
  }
}

// Sets end's link to new_page and logs the page's image in `txid`.
Result<uint32_t> TransactionManager::link_logged(ManagerState& st, BufferPool& pool, uint64_t txid,
                                                 uint32_t end, uint32_t new_page) {
  ZOK_TRY(PinnedFrame pin, fetch_pinned(pool, end));
  SlottedPage& page = pin.page();
  Bytes before = serialize_page(page);
  const uint32_t old_link = page.link;
  const uint64_t old_lsn = page.lsn;
  // The image carries the LSN its record gets: the writer's next one (all
  // appends happen under the state mutex, which is held).
  const uint64_t lsn = st.wal->next_lsn();
  page.link = new_page;
  page.lsn = std::max(page.lsn, lsn);
  Bytes after = serialize_page(page);
  auto got = st.wal->wal_append(WalRecord{.txid = txid,
                                          .page = end,
                                          .slot = 0,
                                          .kind = WalKind::DataPageImage,
                                          .blob_a = std::move(before),
                                          .blob_b = std::move(after)});
  if (!got) {
    page.link = old_link;
    page.lsn = old_lsn;
    return std::unexpected(std::move(got).error());
  }
  ZOK_ASSERT(*got == lsn);
  pool.mark_frame_dirty(pin.index(), lsn);
  return end;
}

Result<uint32_t> TransactionManager::link_heap_page(uint32_t chain_page, uint32_t new_page,
                                                    HeapLinkRoad road, uint64_t txid) {
  if (chain_page == 0 || new_page == 0) {
    return make_error(ErrorKind::InvalidInput, "страница 0 не может быть в цепочке кучи");
  }
  auto st = lock_state();
  if (road == HeapLinkRoad::InTransaction) ZOK_TRY_VOID(require_active(*st, txid));
  auto pool = lock_pool();
  bool already_linked = false;
  ZOK_TRY(const uint32_t end, find_chain_end(*pool, chain_page, new_page, already_linked));
  if (already_linked) return end;

  switch (road) {
    case HeapLinkRoad::InTransaction:
      return link_logged(*st, *pool, txid, end, new_page);
    case HeapLinkRoad::OwnTransaction: {
      // Never in the table: nothing reads or waits for it between its
      // records, which are all appended under this hold of the state mutex.
      // A crash between them leaves a Begin without a Commit, which
      // recovery finishes like any loser (the image undoes to nothing).
      ZOK_TRY(const uint64_t id, st->take_txid());
      ZOK_TRY_VOID(st->wal->wal_append(WalRecord{.txid = id, .kind = WalKind::Begin}));
      ZOK_TRY_VOID(link_logged(*st, *pool, id, end, new_page));
      ZOK_TRY_VOID(st->wal->wal_append(WalRecord{.txid = id, .kind = WalKind::Commit}));
      return end;
    }
    case HeapLinkRoad::DurableNow:
      break;
  }

  ZOK_TRY(PinnedFrame pin, fetch_pinned(*pool, end));
  SlottedPage& page = pin.page();
  // Write-ahead rule: the page goes to the file with every change it holds.
  if (page.lsn > 0) ZOK_TRY_VOID(st->wal->wal_sync_through(page.lsn));
  page.link = new_page;
  const Bytes image = serialize_page(page);
  if (auto w = pool->file().write_page(end, image); !w) {
    // The file may hold the link or not; the cache keeps it, to be written.
    pool->mark_frame_dirty(pin.index(), 0);
    return std::unexpected(std::move(w).error());
  }
  Frame& frame = pin.frame();
  frame.dirty = false;
  frame.rec_lsn.reset();
  ZOK_TRY_VOID(pool->file().sync());
  return end;
}

}  // namespace zok
