#include "tx/raw_page.h"

#include <fmt/format.h>

#include "storage/data_file.h"
#include "tx/manager.h"
#include "types/fatal.h"

namespace zok {
namespace {

constexpr uint8_t kFreePageType = static_cast<uint8_t>(PageType::Free);

bool is_raw_kind(uint8_t kind) {
  return kind == static_cast<uint8_t>(WalKind::IndexPage) || kind == static_cast<uint8_t>(WalKind::CatalogPage);
}

// The page as it stands: the cached copy serialised (its image bytes alone
// may hold a stale header and slot directory), else the file's image.
Result<Bytes> current_image(BufferPool& pool, uint32_t page) {
  if (auto cached = pool.cached_frame(page)) return serialize_page(pool.frame(*cached).page);
  return pool.file().read_page(page);
}

}  // namespace

Result<void> free_new_raw_page(BufferPool& pool, uint32_t page) {
  DataFile& file = pool.file();
  if (page == 0 || page >= file.page_count()) return {};
  uint8_t type = 0;
  if (auto cached = pool.cached_frame(page)) {
    type = pool.frame(*cached).page.page_type;
  } else {
    ZOK_TRY(Bytes image, file.read_page(page));
    type = load_u8(image.data() + kPageTypeOffset);
  }
  // Already freed by an earlier undo: linking it again would loop the list.
  if (type == kFreePageType) return {};
  ZOK_TRY(FileHeader header, file.read_header());
  SlottedPage freed = new_slotted_page(page, kFreePageType);
  freed.link = header.free_list_head == kNoFreePage ? 0 : header.free_list_head;
  // The page first, synced: a crash or power loss before page 0 names it
  // leaves an unlisted free page, never a list head that is not free.
  ZOK_TRY_VOID(pool.install_index_page(page, serialize_page(freed)));
  ZOK_TRY_VOID(file.sync());
  ZOK_TRY(Bytes page0, file.read_page(0));
  store_u32(page0.data() + kHeaderFreeListOffset, page);
  return file.write_page(0, page0);
}

Result<void> TransactionManager::durable_write_raw_page(uint64_t txid, uint8_t kind, uint32_t page,
                                                        Bytes image) {
  std::vector<std::pair<uint32_t, Bytes>> one;
  one.emplace_back(page, std::move(image));
  return durable_write_raw_pages(txid, kind, std::move(one), [] {});
}

Result<void> TransactionManager::durable_write_raw_pages(uint64_t txid, uint8_t kind,
                                                         std::vector<std::pair<uint32_t, Bytes>> images,
                                                         const std::function<void()>& before_each) {
  auto st = lock_state();
  ZOK_TRY_VOID(require_active(*st, txid));
  if (!is_raw_kind(kind)) {
    return make_error(ErrorKind::InvalidInput, "durable_write_raw_page ожидает IndexPage или CatalogPage");
  }
  for (const auto& [page, image] : images) {
    if (image.size() != kPageSize) {
      return make_error(ErrorKind::InvalidInput,
                        fmt::format("page image of {} bytes, expected {}", image.size(), kPageSize));
    }
  }
  auto pool = lock_pool();
  // A page at the end of the file is appended by its install: the next
  // image may follow it.
  uint32_t count = pool->file().page_count();
  WalWriter& wal = *st->wal;
  for (auto& [page, image] : images) {
    before_each();
    // Refused before this image is logged: page 0 is the file header, and
    // an image past the end would leave a gap the file cannot hold.
    if (page == 0) {
      return make_error(ErrorKind::InvalidInput, "durable_write_raw_page: страница 0 — заголовок файла");
    }
    if (page > count) {
      return make_error(ErrorKind::InvalidInput,
                        fmt::format("нельзя записать страницу {} — пропуск (всего {})", page, count));
    }
    // A page inside the file whose image cannot be read fails the write: an
    // empty before-image would make its undo free a page that is in use.
    Bytes before;
    if (page < pool->file().page_count()) {
      ZOK_TRY(before, current_image(*pool, page));
    }
    if (page == count) ++count;
    const uint64_t stamped = wal.next_lsn();
    store_u64(image.data() + kLsnOffset, stamped);
    ZOK_TRY(const uint64_t lsn, wal.wal_append(WalRecord{.txid = txid,
                                                         .page = page,
                                                         .slot = 0,
                                                         .kind = static_cast<WalKind>(kind),
                                                         .blob_a = before,
                                                         .blob_b = image}));
    ZOK_ASSERT(lsn == stamped);  // the writer hands out next_lsn
    // Every logged change gets its undo entry, even when an install below
    // fails: the record is in the log, and an abort must compensate it.
    active_entry(*st, txid).undo.push_back(
        UndoEntry::raw_page(static_cast<WalKind>(kind), page, lsn, std::move(before)));
  }
  ZOK_TRY_VOID(wal.wal_sync());
  for (const auto& [page, image] : images) ZOK_TRY_VOID(pool->install_index_page(page, image));
  return {};
}

}  // namespace zok
