// Taking an empty page out of a heap chain.
//
// The predecessor's new link must be on disk before the page it skips is
// freed: a freed page can be handed out at once as an index page or another
// schema's heap page, and a chain that still reached it after a crash would
// walk into foreign content. So the link is written straight to the file and
// synced (after the log is synced up to the page's LSN, the write-ahead
// rule), the same durable-now road link_heap_page offers for new links.
#include <fmt/format.h>

#include "tx/manager.h"
#include "tx/toast.h"

namespace zok {

Result<void> TransactionManager::set_heap_link_durably(uint32_t page_id, uint32_t link) {
  if (page_id == 0) return make_error(ErrorKind::InvalidInput, "страница 0 не может быть в цепочке кучи");
  auto st = lock_state();
  auto pool = lock_pool();
  ZOK_TRY(PinnedFrame pin, fetch_pinned(*pool, page_id));
  SlottedPage& page = pin.page();
  if (page.page_type != static_cast<uint8_t>(PageType::Data) || is_toast_marker(page.link)) {
    return make_error(ErrorKind::InvalidData,
                      fmt::format("страница {} в цепочке кучи не является страницей данных", page_id));
  }
  if (page.lsn > 0) ZOK_TRY_VOID(st->wal->wal_sync_through(page.lsn));
  page.link = link;
  const Bytes image = serialize_page(page);
  if (auto w = pool->file().write_page(page_id, image); !w) {
    // The file may hold the new link or the old one; the cache keeps the
    // new one, to be written later.
    pool->mark_frame_dirty(pin.index(), 0);
    return std::unexpected(std::move(w).error());
  }
  Frame& frame = pin.frame();
  frame.dirty = false;
  frame.rec_lsn.reset();
  return pool->file().sync();
}

}  // namespace zok
