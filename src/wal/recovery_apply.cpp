// The page-level steps of crash recovery: redo of row records, page images
// and compensation records, and the guarded undo of row changes.
//
// Every row undo here follows one rule (shared by recovery's undo and the
// redo of compensation records, which must reproduce what the undo did):
// a slot is emptied only when it holds a version the loser created (xmin),
// and a before-image goes back only where the loser's own change still
// stands (its deleter mark, or the slot the loser emptied). Repeating an undo
// is therefore harmless, and an undo never touches another transaction's row
// in a slot reused since.
#include <algorithm>

#include <fmt/format.h>

#include "storage/data_file.h"
#include "wal/recovery.h"

namespace zok {
namespace {

constexpr uint8_t kDataType = static_cast<uint8_t>(PageType::Data);
constexpr uint8_t kCatalogType = static_cast<uint8_t>(PageType::Catalog);
constexpr uint8_t kIndexType = static_cast<uint8_t>(PageType::Index);
constexpr uint8_t kFreeType = static_cast<uint8_t>(PageType::Free);
// Magics that catalog and index pages carry right after the page header.
constexpr std::string_view kIndexMagic = "INDX";
constexpr std::string_view kCatalogMagic = "CTLG";
constexpr std::size_t kMagicOffset = kPageHeaderSize;
// A page-image CLR: the undone kind byte, then the 4096-byte image.
constexpr std::size_t kClrPageImageSize = 1 + kPageSize;
// An Update CLR's image: u16 new slot, then the old version.
constexpr std::size_t kSlotFieldSize = 2;

uint8_t kind_byte(WalKind k) { return static_cast<uint8_t>(k); }

uint64_t image_lsn(BytesView image) { return load_u64(image.data() + kLsnOffset); }

// A page now on the free list was freed after any image logged for it
// (every allocation rewrites the page with its new type), by an abort's
// undo or a vacuum. Installing an old image there would replace the free
// list's link with the image's and hand a live page out again. After a
// power loss too: the allocation that took the page off the list is durable
// before the log is synced past any record naming the page (the data file's
// allocation barrier), so a durable record's page cannot have fallen back to
// its free image; and a free image reaches the disk before page 0 names it.
bool is_free_page(BytesView image) { return load_u8(image.data() + kPageTypeOffset) == kFreeType; }

// An index image over a page of another kind, which the pool refuses: the
// page was freed and taken for other content after the image was logged (or
// the logged write was itself refused). The page's present content is the
// newer one, so the image is passed over rather than failing the open. After
// a power loss the page cannot instead be a stand-in that redo's growth made
// (an empty data page where the file lost an appended index page): every
// append is an allocation, durable before a record naming the page or any
// later page is synced, so the file is never shorter than a durable record
// needs when redo reaches it.
bool index_image_refused(uint32_t page, BytesView image, BytesView current) {
  return page > 1 && load_u8(image.data() + kPageTypeOffset) == kIndexType &&
         load_u8(current.data() + kPageTypeOffset) != kIndexType;
}

bool slot_empty_or_absent(const SlottedPage& page, uint16_t slot) {
  return slot >= page.slot_count || page.slots[slot].length == 0;
}

// Puts a before-image back. When it does not fit, the open fails, unless
// the version is the loser's own (an older change of the loser clears the
// slot in any case): leaving the loser's change in place would make it read
// as committed.
Result<void> put_back(SlottedPage& page, uint32_t page_id, uint16_t slot, BytesView image,
                      uint64_t txid) {
  auto put = put_record_at_slot(page, slot, image);
  if (put) return {};
  if (image.size() >= kVersionHeaderSize && version_xmin(image) == txid) return {};
  return make_error(ErrorKind::InvalidData,
                    fmt::format("восстановление: не удалось вернуть версию записи на страницу {}, "
                                "слот {}: {}",
                                page_id, slot, put.error().message));
}

// The guarded undo of one row change on a page: `undone` is the kind of the
// change, `new_slot` an update's new version, `old` the before-image.
Result<void> undo_row_on_page(SlottedPage& page, uint32_t page_id, uint64_t txid, uint8_t undone,
                              uint16_t slot, std::optional<uint16_t> new_slot, BytesView old) {
  switch (static_cast<WalKind>(undone)) {
    case WalKind::Insert:
    case WalKind::AutocommitInsert:
      empty_slot_written_by(page, slot, txid);
      return {};
    case WalKind::Update:
      if (new_slot && *new_slot == slot) {
        // The loser's own version rewritten at its slot.
        empty_slot_written_by(page, slot, txid);
        if (!old.empty() && slot_empty_or_absent(page, slot)) return put_back(page, page_id, slot, old, txid);
        return {};
      }
      if (new_slot) empty_slot_written_by(page, *new_slot, txid);
      if (!old.empty() && version_deleted_by(page, slot, txid)) return put_back(page, page_id, slot, old, txid);
      return {};
    case WalKind::Delete:
      if (!old.empty() && version_deleted_by(page, slot, txid)) return put_back(page, page_id, slot, old, txid);
      return {};
    case WalKind::GcPurge:
      if (!old.empty() && slot_empty_or_absent(page, slot)) return put_back(page, page_id, slot, old, txid);
      return {};
    default:
      return {};
  }
}

// Raises the page LSN and marks the frame dirty with it.
void stamp_frame(BufferPool& pool, const PinnedFrame& pin, uint64_t lsn) {
  SlottedPage& page = pin.page();
  page.lsn = std::max(page.lsn, lsn);
  pool.mark_frame_dirty(pin.index(), lsn);
}

// Whether the page already holds the record's change: its LSN is at or
// above the record's.
bool page_has(const PinnedFrame& pin, uint64_t lsn) { return pin.page().lsn >= lsn; }

Result<void> check_image_size(BytesView image) {
  if (image.size() != kPageSize) {
    return make_error(ErrorKind::InvalidData,
                      fmt::format("WAL page image: ожидался размер {}, получен {}", kPageSize,
                                  image.size()));
  }
  return {};
}

// Makes page `page` writable by install_index_page: the pages below it are
// added as empty data pages; the page itself is appended by the install.
Result<void> reach_page(BufferPool& pool, uint32_t page) { return grow_file_to(pool, page); }

}  // namespace

bool is_change_kind(WalKind kind) {
  switch (kind) {
    case WalKind::Insert:
    case WalKind::Update:
    case WalKind::Delete:
    case WalKind::GcPurge:
    case WalKind::IndexPage:
    case WalKind::CatalogPage:
    case WalKind::DataPageImage:
      return true;
    default:
      return false;
  }
}

Result<void> grow_file_to(BufferPool& pool, uint32_t page_count) {
  DataFile& file = pool.file();
  // Appended directly rather than allocated: taking pages off the free list
  // to reach a logged id would leave them empty on no chain and no list.
  while (file.page_count() < page_count) {
    const uint32_t id = file.page_count();
    ZOK_TRY_VOID(file.write_page(id, serialize_page(new_slotted_page(id, kDataType))));
  }
  return {};
}

Result<Bytes> closed_version(BytesView bytes, uint64_t txid) {
  if (bytes.size() < kVersionHeaderSize) {
    return make_error(ErrorKind::InvalidData, "повреждён MVCC-заголовок в WAL");
  }
  Bytes out(bytes);
  if (version_xmax(out) == 0) store_u64(out.data() + kVersionXmaxOffset, txid);
  return out;
}

Result<bool> redo_row_insert(BufferPool& pool, const WalRecord& r) {
  ZOK_TRY_VOID(grow_file_to(pool, r.page + 1));
  ZOK_TRY(PinnedFrame pin, fetch_pinned(pool, r.page));
  if (page_has(pin, r.lsn)) return false;
  SlottedPage& page = pin.page();
  if (r.kind == WalKind::Update && r.blob_a.size() >= kVersionHeaderSize &&
      r.blob_b.size() >= kSlotFieldSize) {
    ZOK_TRY(Bytes closed, closed_version(r.blob_a, r.txid));
    ZOK_TRY_VOID(put_record_at_slot(page, r.slot, closed));
    const uint16_t new_slot = load_u16(r.blob_b.data());
    ZOK_TRY_VOID(put_record_at_slot(page, new_slot, BytesView(r.blob_b).substr(kSlotFieldSize)));
  } else {
    ZOK_TRY_VOID(put_record_at_slot(page, r.slot, r.blob_b));
  }
  stamp_frame(pool, pin, r.lsn);
  return true;
}

Result<bool> redo_row_delete(BufferPool& pool, const WalRecord& r) {
  if (r.page >= pool.file().page_count()) return false;
  ZOK_TRY(PinnedFrame pin, fetch_pinned(pool, r.page));
  if (page_has(pin, r.lsn)) return false;
  SlottedPage& page = pin.page();
  if (!r.blob_b.empty()) {
    ZOK_TRY_VOID(put_record_at_slot(page, r.slot, r.blob_b));
  } else if (r.blob_a.size() >= kVersionHeaderSize) {
    ZOK_TRY(Bytes closed, closed_version(r.blob_a, r.txid));
    ZOK_TRY_VOID(put_record_at_slot(page, r.slot, closed));
  } else {
    empty_slot(page, r.slot);
  }
  stamp_frame(pool, pin, r.lsn);
  return true;
}

Result<bool> redo_gc_purge(BufferPool& pool, const WalRecord& r) {
  if (r.page >= pool.file().page_count()) return false;
  ZOK_TRY(PinnedFrame pin, fetch_pinned(pool, r.page));
  if (page_has(pin, r.lsn)) return false;
  empty_slot(pin.page(), r.slot);
  stamp_frame(pool, pin, r.lsn);
  return true;
}

Result<bool> apply_page_image(BufferPool& pool, const WalRecord& r, ImageDirection dir) {
  const Bytes& image = dir == ImageDirection::Redo ? r.blob_b : r.blob_a;
  if (dir == ImageDirection::Undo && image.empty()) return false;
  ZOK_TRY_VOID(check_image_size(image));
  ZOK_TRY_VOID(reach_page(pool, r.page));
  if (dir == ImageDirection::Undo) {
    ZOK_TRY_VOID(pool.install_index_page(r.page, image));
    return true;
  }
  if (r.page < pool.file().page_count()) {
    if (auto current = pool.read_page_image(r.page)) {
      const BytesView magic = BytesView(*current).substr(kMagicOffset, kIndexMagic.size());
      const bool index_or_catalog = magic == kIndexMagic || magic == kCatalogMagic;
      // A data page image is tested like every other data page change: an
      // older image must never overwrite a newer page (it would reset the
      // heap link and cut committed rows out of the chain).
      const bool tested = index_or_catalog || r.kind == WalKind::DataPageImage;
      if (tested && image_lsn(*current) >= r.lsn) return false;
      if (is_free_page(*current)) return false;
      if (index_image_refused(r.page, image, *current)) return false;
    }
  }
  Bytes stamped = image;
  store_u64(stamped.data() + kLsnOffset, r.lsn);
  ZOK_TRY_VOID(pool.install_index_page(r.page, stamped));
  return true;
}

Result<bool> redo_clr(BufferPool& pool, const WalRecord& clr) {
  if (clr.blob_b.empty()) return false;
  const uint8_t undone = load_u8(clr.blob_b.data());
  if (!is_valid_wal_kind(undone)) return false;
  const auto kind = static_cast<WalKind>(undone);
  switch (kind) {
    case WalKind::IndexPage:
    case WalKind::CatalogPage:
    case WalKind::DataPageImage: {
      if (clr.blob_b.size() == 1) return false;
      if (clr.blob_b.size() != kClrPageImageSize) {
        return make_error(ErrorKind::InvalidData, "CLR page image: неверный размер");
      }
      ZOK_TRY_VOID(reach_page(pool, clr.page));
      if (clr.page < pool.file().page_count()) {
        if (auto current = pool.read_page_image(clr.page);
            current && (image_lsn(*current) >= clr.lsn || is_free_page(*current) ||
                        index_image_refused(clr.page, BytesView(clr.blob_b).substr(1), *current))) {
          return false;
        }
      }
      Bytes image = clr.blob_b.substr(1);
      store_u64(image.data() + kLsnOffset, clr.lsn);
      ZOK_TRY_VOID(pool.install_index_page(clr.page, image));
      return true;
    }
    case WalKind::Insert:
    case WalKind::Update:
    case WalKind::Delete:
    case WalKind::GcPurge:
    case WalKind::AutocommitInsert:
      break;
    default:
      return false;
  }
  if (clr.page >= pool.file().page_count()) return false;
  ZOK_TRY(PinnedFrame pin, fetch_pinned(pool, clr.page));
  if (page_has(pin, clr.lsn)) return false;
  const BytesView image = BytesView(clr.blob_b).substr(1);
  std::optional<uint16_t> new_slot;
  BytesView old = image;
  if (kind == WalKind::Update) {
    if (image.size() < kSlotFieldSize) {
      old = {};
    } else {
      new_slot = load_u16(image.data());
      old = image.substr(kSlotFieldSize);
    }
  }
  // The same guarded step as the undo that wrote this record: the page
  // holds what it held then, so the outcome is the same.
  ZOK_TRY_VOID(undo_row_on_page(pin.page(), clr.page, clr.txid, undone, clr.slot, new_slot, old));
  stamp_frame(pool, pin, clr.lsn);
  return true;
}

Result<void> undo_row_record(BufferPool& pool, const WalRecord& m) {
  if (m.page >= pool.file().page_count()) return {};
  ZOK_TRY(PinnedFrame pin, fetch_pinned(pool, m.page));
  std::optional<uint16_t> new_slot;
  if (m.kind == WalKind::Update && m.blob_a.size() >= kVersionHeaderSize &&
      m.blob_b.size() >= kSlotFieldSize) {
    new_slot = load_u16(m.blob_b.data());
  }
  ZOK_TRY_VOID(undo_row_on_page(pin.page(), m.page, m.txid, kind_byte(m.kind), m.slot, new_slot, m.blob_a));
  stamp_frame(pool, pin, m.lsn);
  return {};
}

Bytes clr_image(const WalRecord& m) {
  switch (m.kind) {
    case WalKind::Update: {
      Bytes out;
      out.reserve(kSlotFieldSize + m.blob_a.size());
      put_u16(out, m.blob_b.size() >= kSlotFieldSize ? load_u16(m.blob_b.data()) : 0);
      out.append(m.blob_a);
      return out;
    }
    case WalKind::Delete:
    case WalKind::GcPurge:
    case WalKind::IndexPage:
    case WalKind::CatalogPage:
    case WalKind::DataPageImage:
      return m.blob_a;
    default:
      return {};
  }
}

Result<void> stamp_clr_lsn(BufferPool& pool, uint32_t page, uint64_t clr_lsn) {
  if (page >= pool.file().page_count()) return {};
  // A cached row page (the usual case: its undo has just fetched it) is
  // stamped on its frame without composing its image.
  if (auto cached = pool.cached_frame(page)) {
    const uint8_t type = pool.frame(*cached).page.page_type;
    if (type != kCatalogType && type != kIndexType) {
      ZOK_TRY(PinnedFrame pin, fetch_pinned(pool, page));
      stamp_frame(pool, pin, clr_lsn);
      return {};
    }
  }
  if (auto current = pool.read_page_image(page)) {
    const uint8_t type = load_u8(current->data() + kPageTypeOffset);
    if (type == kCatalogType || type == kIndexType) {
      store_u64(current->data() + kLsnOffset, clr_lsn);
      return pool.install_index_page(page, *current);
    }
  }
  ZOK_TRY(PinnedFrame pin, fetch_pinned(pool, page));
  stamp_frame(pool, pin, clr_lsn);
  return {};
}

Result<std::vector<uint16_t>> bulk_group_added_slots(const WalRecord& m) {
  ZOK_TRY_VOID(check_image_size(m.blob_b));
  auto after = parse_page(m.blob_b);
  if (!after) {
    return make_error(ErrorKind::InvalidData,
                      fmt::format("ошибка разбора страницы: {}", after.error().display()));
  }
  std::optional<SlottedPage> before;
  if (!m.blob_a.empty()) {
    ZOK_TRY_VOID(check_image_size(m.blob_a));
    auto parsed = parse_page(m.blob_a);
    if (!parsed) {
      return make_error(ErrorKind::InvalidData,
                        fmt::format("ошибка разбора страницы: {}", parsed.error().display()));
    }
    before = std::move(*parsed);
  }
  std::vector<uint16_t> added;
  for (uint16_t s = 0; s < after->slot_count; ++s) {
    const char* rec = version_at(*after, s);
    if (rec == nullptr || load_u64(rec) != m.txid) continue;
    if (before && !slot_empty_or_absent(*before, s)) continue;
    added.push_back(s);
  }
  return added;
}

}  // namespace zok
