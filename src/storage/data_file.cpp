/*
 * Stores a database as fixed-size pages in one file, sealing pages other than page 0 when a key is
 * set. Creating or opening the file yields a DataFile whose page count bounds later reads and
 * writes. Allocation and freeing are built on the page reads and writes, and keep their list
 * through page 0, which is read afresh each time. New pages are counted in a durability object
 * shared with the log writer, and a sync takes that count. Once a sync fails, page writes are
 * refused.
 */
#include "storage/data_file.h"

#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "types/fatal.h"

namespace zok {
namespace {

// Widened before multiplying: page 1048576 starts at byte 4294967296, which 32 bits cannot hold.
uint64_t page_offset(uint32_t n) { return static_cast<uint64_t>(n) * kPageSize; }

std::unexpected<EngineError> no_such_page(uint32_t n, uint32_t count) {
  return make_error(ErrorKind::InvalidInput, fmt::format("страница {} не существует (всего {})", n, count));
}

// Serves both directions: an allocated page gets link 0, a freed one gets the number of the next
// free page.
Bytes empty_page_image(uint32_t id, uint8_t page_type, uint32_t link) {
  SlottedPage p = new_slotted_page(id, page_type);
  p.link = link;
  return serialize_page(p);
}

}  // namespace

std::string HeaderError::display() const {
  switch (kind) {
    case Kind::Short: return "данные слишком короткие для заголовка";
    case Kind::BadMagic: return "неверная магическая сигнатура — не ZOK файл";
    case Kind::BadVersion: return fmt::format("неподдерживаемая версия формата: {}", version);
  }
  return {};
}

// The size check comes first because the loads below read fixed offsets without bounds checks.
// Magic precedes version, so a foreign file is reported as such and not as an unsupported version.
std::expected<FileHeader, HeaderError> decode_header(BytesView page0) {
  if (page0.size() < kPageSize) return std::unexpected(HeaderError{HeaderError::Kind::Short});
  if (page0.substr(0, kFileMagic.size()) != kFileMagic) {
    return std::unexpected(HeaderError{HeaderError::Kind::BadMagic});
  }
  const char* b = page0.data();
  FileHeader h;
  h.version = load_u16(b + kHeaderVersionOffset);
  if (h.version < kOldestFormatVersion || h.version > kFormatVersion) {
    return std::unexpected(HeaderError{HeaderError::Kind::BadVersion, h.version});
  }
  h.page_size = load_u32(b + kHeaderPageSizeOffset);
  h.free_list_head = load_u32(b + kHeaderFreeListOffset);
  h.next_txid = std::max<uint64_t>(1, load_u64(b + kHeaderNextTxidOffset));
  h.checkpoint_lsn = load_u64(b + kHeaderCheckpointLsnOffset);
  return h;
}

Bytes encode_header(const FileHeader& h) {
  Bytes page(kPageSize, '\0');
  std::memcpy(page.data(), kFileMagic.data(), kFileMagic.size());
  store_u16(page.data() + kHeaderVersionOffset, h.version);
  store_u32(page.data() + kHeaderPageSizeOffset, h.page_size);
  store_u32(page.data() + kHeaderFreeListOffset, h.free_list_head);
  store_u64(page.data() + kHeaderNextTxidOffset, h.next_txid);
  store_u64(page.data() + kHeaderCheckpointLsnOffset, h.checkpoint_lsn);
  return page;
}

// ---------------------------------------------------------------------------

namespace {

// Before any byte of the file or of its log is read or written: two engines
// on one file would replay the same log and hand out the same pages.
Result<void> lock_data_file(File& file, const std::string& path) {
  // Only WouldBlock means another holder; other lock errors pass through unchanged.
  auto locked = file.try_lock_exclusive();
  if (locked) return {};
  if (locked.error().kind == ErrorKind::WouldBlock) {
    return make_error(ErrorKind::ResourceBusy,
                      fmt::format("database file {} is already open (locked by this or another process)", path));
  }
  return locked;
}

}  // namespace

Result<DataFile> create_data_file(const std::string& path, std::optional<PageKey> key, FileLock lock) {
  ZOK_TRY(File file, File::open(path, OpenMode::CreateNew));
  if (lock == FileLock::Exclusive) ZOK_TRY_VOID(lock_data_file(file, path));
  const Bytes page0 = encode_header(FileHeader{});
  ZOK_TRY_VOID(file.write_at(0, page0.data(), page0.size()));
  // Durable before anything can be committed into the new database: a log
  // whose data file is missing or shorter than page 0 cannot be opened.
  ZOK_TRY_VOID(file.sync());
  // Syncing a file does not by itself make its directory entry durable, hence the second sync.
  ZOK_TRY_VOID(sync_directory(parent_directory(path)));
  // Only page 0 exists, so the first allocation appends page 1.
  return DataFile(std::move(file), 1, std::move(key));
}

Result<DataFile> open_data_file(const std::string& path, std::optional<PageKey> key, FileLock lock) {
  ZOK_TRY(File file, File::open(path, OpenMode::ReadWrite));
  if (lock == FileLock::Exclusive) ZOK_TRY_VOID(lock_data_file(file, path));
  ZOK_TRY(uint64_t size, file.size());
  if (size < kPageSize) return make_error(ErrorKind::InvalidData, "файл .zok слишком короткий (нет page 0)");
  Bytes page0(kPageSize, '\0');
  ZOK_TRY_VOID(file.read_at(0, page0.data(), page0.size()));
  // Decoded only as a check. The fields are dropped here and read again by read_header when
  // needed.
  if (auto h = decode_header(page0); !h) {
    return make_error(ErrorKind::InvalidData, fmt::format("заголовок .zok: {}", h.error().display()));
  }
  // A trailing partial page is ignored; the next append overwrites it.
  const uint64_t pages = size / kPageSize;
  // A 10000-byte file gives 2 pages, and the next append lands at byte 8192. The cap keeps the
  // highest page number at FFFFFFFE, so kNoFreePage can never pass as a page that exists.
  const uint32_t page_count = pages > kNoFreePage ? kNoFreePage : static_cast<uint32_t>(pages);
  return DataFile(std::move(file), page_count, std::move(key));
}

Result<void> remove_file_if_exists(const std::string& path) {
  if (!file_metadata(path)) return {};
  return remove_file(path);
}

// ---------------------------------------------------------------------------

Result<FileHeader> DataFile::read_header() {
  if (page_count_ == 0) return no_such_page(0, 0);
  Bytes page0(kPageSize, '\0');
  ZOK_TRY_VOID(file().read_at(0, page0.data(), page0.size()));
  auto h = decode_header(page0);
  if (!h) return make_error(ErrorKind::InvalidData, h.error().display());
  return *h;
}

Result<Bytes> DataFile::read_page(uint32_t n) {
  if (n >= page_count_) return no_such_page(n, page_count_);
  Bytes page(kPageSize, '\0');
  ZOK_TRY_VOID(file().read_at(page_offset(n), page.data(), page.size()));
  if (n != 0 && key_) {
    // A page that fails to open is dropped with the error, so its unspecified bytes never reach
    // the caller.
    if (auto r = open_page(page.data(), *key_, n); !r) return make_error(ErrorKind::InvalidData, r.error());
  }
  return page;
}

Result<void> DataFile::write_page(uint32_t n, BytesView image) {
  ZOK_ASSERT(image.size() == kPageSize);
  ZOK_TRY_VOID(durability_->check_usable());
  // With 5 pages, writing page 5 appends and page 6 is refused, since it would leave a hole at 5.
  if (n > page_count_) {
    return make_error(ErrorKind::InvalidInput,
                      fmt::format("нельзя записать страницу {} — пропуск (всего {})", n, page_count_));
  }
  if (n != 0 && key_) {
    // Sealing works in place, so only an encrypted write needs its own copy.
    Bytes sealed(image);
    if (auto r = seal_page(sealed.data(), *key_, n); !r) return other_error(r.error());
    ZOK_TRY_VOID(file().write_at(page_offset(n), sealed.data(), sealed.size()));
  } else {
    ZOK_TRY_VOID(file().write_at(page_offset(n), image.data(), image.size()));
  }
  // Counted only after the write succeeded: a failed append leaves page_count_ alone, and the next
  // one targets the same position. Noting the allocation after the write also means that a sync
  // which takes the count covers the written bytes.
  if (n == page_count_) {
    page_count_ = n + 1;
    durability_->note_allocation();
  }
  return {};
}

Result<void> DataFile::write_header(const FileHeader& header) { return write_page(0, encode_header(header)); }

Result<uint32_t> DataFile::allocate_page(uint8_t page_type) {
  ZOK_TRY(FileHeader header, read_header());
  if (header.free_list_head == kNoFreePage) {
    // Copied first because write_page raises page_count_ when it appends.
    const uint32_t id = page_count_;
    ZOK_TRY_VOID(write_page(id, empty_page_image(id, page_type, 0)));
    return id;
  }
  const uint32_t head = header.free_list_head;
  ZOK_TRY(Bytes page, read_page(head));
  const uint8_t type = load_u8(page.data() + kPageTypeOffset);
  if (type < kMinPageType || type > kMaxPageType) {
    return make_error(ErrorKind::InvalidData, PageError::unknown_page_type(type).display());
  }
  const uint32_t link = load_u32(page.data() + kLinkOffset);
  // The two end markers differ: a page's link ends the list with 0, page 0 with FFFFFFFF. If head
  // 7 links to 3, the list now starts at 3; if 3 holds link 0, taking it leaves the list empty.
  header.free_list_head = link != 0 ? link : kNoFreePage;
  // Page 0 goes first; neither write is synced here. Counted before the
  // writes, so that even a failed one is made durable (or refused) by the
  // next log write, and again after them, so that a barrier that took the
  // count in between cannot leave them uncovered.
  durability_->note_allocation();
  // If the second write fails, the page is merely on no list. In the opposite order a failure
  // could leave a page in use and still listed as free, to be handed out twice.
  ZOK_TRY_VOID(write_header(header));
  ZOK_TRY_VOID(write_page(head, empty_page_image(head, page_type, 0)));
  durability_->note_allocation();
  return head;
}

Result<void> DataFile::free_page(uint32_t n) {
  if (n == 0 || n >= page_count_) return {};
  ZOK_TRY(Bytes page, read_page(n));
  // Freeing a page twice would corrupt the list: if 5 is the head, its new link would be 5 and the
  // list would never end.
  if (load_u8(page.data() + kPageTypeOffset) == static_cast<uint8_t>(PageType::Free)) return {};
  ZOK_TRY(FileHeader header, read_header());
  // Reverses the translation in allocate_page. Freeing 3 and then 7 on an empty list gives head 7,
  // link 3, then link 0.
  const uint32_t link = header.free_list_head == kNoFreePage ? 0 : header.free_list_head;
  ZOK_TRY_VOID(write_page(n, empty_page_image(n, static_cast<uint8_t>(PageType::Free), link)));
  // The free image is durable before page 0 names it (see the header comment).
  ZOK_TRY_VOID(sync());
  header.free_list_head = n;
  return write_header(header);
}

Result<void> DataFile::set_format_version(uint16_t version) {
  if (page_count_ == 0) return no_such_page(0, 0);
  Bytes page0(kPageSize, '\0');
  ZOK_TRY_VOID(file().read_at(0, page0.data(), page0.size()));
  // Patches the stored bytes instead of decoding and encoding, so everything else in page 0 stays
  // as it was, even a next_txid stored as 0.
  store_u16(page0.data() + kHeaderVersionOffset, version);
  return write_page(0, page0);
}

Result<void> DataFile::sync() { return durability_->sync(); }

std::function<Result<void>(bool)> DataFile::allocation_barrier() const {
  // Holds its own reference to the shared state, so the callback stays valid after the DataFile is
  // moved or destroyed.
  return [d = durability_](bool shortening) -> Result<void> {
    // Needed because sync_allocations returns ok on a zero count without looking at an earlier
    // failure.
    if (shortening) ZOK_TRY_VOID(d->check_usable());
    return d->sync_allocations();
  };
}

// ---------------------------------------------------------------------------

Result<void> DataFileDurability::check_usable() const {
  std::lock_guard lock(mutex_);
  if (!failed_) return {};
  return make_error(failed_->kind,
                    fmt::format("файл базы данных недоступен для записи после ошибки fsync ({}); "
                                "откройте базу заново",
                                failed_->message));
}

bool DataFileDurability::sync_failed() const {
  std::lock_guard lock(mutex_);
  return failed_.has_value();
}

Result<void> DataFileDurability::sync() {
  ZOK_TRY_VOID(check_usable());
  std::lock_guard lock(mutex_);
  // Taken before the fsync: an allocation counted after this point may or
  // may not be covered and is synced by the next call.
  const uint64_t taken = unsynced_allocations_.exchange(0, std::memory_order_acq_rel);
  // Counts attempts, so a failed fsync is included.
  syncs_.fetch_add(1, std::memory_order_relaxed);
  if (auto s = file_.sync(); !s) {
    // Added back, not stored, to keep allocations noted during the fsync: 3 taken and 1 new give
    // 4. A count above zero sends the next sync_allocations into sync, which refuses.
    unsynced_allocations_.fetch_add(taken, std::memory_order_acq_rel);
    failed_ = s.error();
    return s;
  }
  return {};
}

Result<void> DataFileDurability::sync_allocations() {
  if (unsynced_allocations() == 0) return {};
  return sync();
}

}  // namespace zok
