// Slotted pages and record versions.
//
// Every page of the database file but page 0 is 4096 bytes and starts with
// the same 21-byte header (integers little-endian):
//
//   0        u8   page type (1..6 accepted; 2 catalog, 3 data, 4 index, 6 free)
//   1 .. 3   u16  slot count n
//   3 .. 5   u16  free_space_start = 21 + 4n, the end of the slot directory
//   5 .. 9   u32  page id, the page's own position in the file
//   9 .. 13  u32  link: next page of the chain the page is on (heap chain,
//                 free list, catalog chain), 0 for none
//   13 .. 21 u64  LSN of the last logged change applied to the page
//   21 ..    slot directory, per slot u16 offset, u16 length; length 0 is an
//            empty slot (its offset is kept as found)
//   .. 4068  record bytes, packed downward from 4068
//   4068 .. 4096  reserved for the nonce and tag of a sealed page
//
// A record keeps its slot number for its whole life, so (page id, slot) is
// its address. Records lie within [free_space_start, 4068) and never
// overlap; bytes between records that no slot owns are garbage until the
// next compaction. At most 1011 slots fit: 1012 directory entries would
// reach past 4068. Catalog and index pages carry no slots and put their own
// content right after the header.
//
// A row version on a data page is a record of
//
//   0 .. 8   u64  xmin, the transaction that created the version
//   8 .. 16  u64  xmax, the transaction that deleted it, 0 while live
//   16 ..         the row's Document encoding
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types/bytes.h"
#include "types/error.h"

namespace zok {

inline constexpr size_t kPageSize = 4096;
// The last 28 bytes of a page hold a sealed page's nonce and tag.
inline constexpr size_t kSealReserve = 28;
// End of the area records may use.
inline constexpr size_t kPageUsableEnd = kPageSize - kSealReserve;  // 4068
inline constexpr size_t kPageHeaderSize = 21;
inline constexpr size_t kSlotEntrySize = 4;
// 21 + 4 * 1012 > 4068.
inline constexpr uint16_t kMaxSlots = 1011;
inline constexpr size_t kMaxRecordLen = 65535;
inline constexpr size_t kVersionHeaderSize = 16;
// A version record opens with xmin (u64 at 0) and xmax (u64 at 8).
inline constexpr size_t kVersionXmaxOffset = 8;
// Free room beyond the payload that an update of another transaction's
// version demands before it adds the new version beside the old one.
inline constexpr int kForeignUpdateReserve = 24;

// Byte offsets of the header fields.
inline constexpr size_t kPageTypeOffset = 0;
inline constexpr size_t kSlotCountOffset = 1;
inline constexpr size_t kFreeSpaceStartOffset = 3;
inline constexpr size_t kPageIdOffset = 5;
inline constexpr size_t kLinkOffset = 9;
inline constexpr size_t kLsnOffset = 13;

enum class PageType : uint8_t {
  Catalog = 2,
  Data = 3,
  Index = 4,
  Free = 6,
};
inline constexpr uint8_t kMinPageType = 1;
inline constexpr uint8_t kMaxPageType = 6;

struct PageError {
  // Variants in their defined order.
  enum class Kind : uint8_t {
    TooShort,
    UnknownPageType,
    CorruptedSlotArray,
    SemanticCorruption,
    PageIdMismatch,
    NotEnoughSpace,
    SlotNotFound,
    SlotDeleted,
  };

  Kind kind = Kind::TooShort;
  uint8_t type_byte = 0;   // UnknownPageType
  std::string detail;      // SemanticCorruption
  uint32_t expected = 0;   // PageIdMismatch
  uint32_t got = 0;        // PageIdMismatch
  uint16_t slot = 0;       // SlotNotFound, SlotDeleted

  static PageError too_short() { return of(Kind::TooShort); }
  static PageError unknown_page_type(uint8_t b) {
    PageError e = of(Kind::UnknownPageType);
    e.type_byte = b;
    return e;
  }
  static PageError corrupted_slot_array() { return of(Kind::CorruptedSlotArray); }
  static PageError semantic(std::string text) {
    PageError e = of(Kind::SemanticCorruption);
    e.detail = std::move(text);
    return e;
  }
  static PageError page_id_mismatch(uint32_t expected, uint32_t got) {
    PageError e = of(Kind::PageIdMismatch);
    e.expected = expected;
    e.got = got;
    return e;
  }
  static PageError not_enough_space() { return of(Kind::NotEnoughSpace); }
  static PageError slot_not_found(uint16_t s) {
    PageError e = of(Kind::SlotNotFound);
    e.slot = s;
    return e;
  }
  static PageError slot_deleted(uint16_t s) {
    PageError e = of(Kind::SlotDeleted);
    e.slot = s;
    return e;
  }
  static PageError of(Kind k) {
    PageError e;
    e.kind = k;
    return e;
  }

  // The message ("недостаточно места на странице").
  std::string display() const;
  // Variant name with payload ("SlotNotFound(3)").
  std::string debug() const;

  friend bool operator==(const PageError&, const PageError&) = default;
};

struct MvccError {
  enum class Kind : uint8_t { Page, CorruptHeader, AlreadyDeleted };

  Kind kind = Kind::Page;
  PageError page;  // Kind::Page

  static MvccError from_page(PageError e) { return {Kind::Page, std::move(e)}; }
  static MvccError corrupt_header() { return {Kind::CorruptHeader, {}}; }
  static MvccError already_deleted() { return {Kind::AlreadyDeleted, {}}; }

  std::string display() const;
  std::string debug() const;

  friend bool operator==(const MvccError&, const MvccError&) = default;
};

template <typename T>
using PageResult = std::expected<T, PageError>;
template <typename T>
using MvccResult = std::expected<T, MvccError>;

struct Slot {
  uint16_t offset = 0;
  uint16_t length = 0;  // 0: empty
  friend bool operator==(const Slot&, const Slot&) = default;
};

struct SlottedPage {
  uint8_t page_type = 0;
  uint16_t slot_count = 0;
  uint16_t free_space_start = kPageHeaderSize;
  uint32_t page_id = 0;
  uint32_t link = 0;
  uint64_t lsn = 0;
  std::vector<Slot> slots;
  // The 4096 bytes, holding records at their offsets. Header and directory
  // bytes are only rewritten by serialize_page.
  Bytes image;
  // Lowest offset of a non-empty record; kPageUsableEnd when none.
  uint16_t upper = kPageUsableEnd;

  // Bytes of a non-empty slot's record.
  BytesView record(uint16_t slot) const {
    return BytesView(image).substr(slots[slot].offset, slots[slot].length);
  }
};

SlottedPage new_slotted_page(uint32_t page_id, uint8_t page_type);
PageResult<SlottedPage> parse_page(BytesView image);
Bytes serialize_page(const SlottedPage& page);
// Writes the page's image into out[0 .. 4096).
void serialize_page_into(const SlottedPage& page, char* out);

// The record at the slot when it is in use and long enough for a version
// header; null otherwise.
const char* version_at(const SlottedPage& page, uint16_t slot);
// True when the slot holds a version whose xmax is `txid`.
bool version_deleted_by(const SlottedPage& page, uint16_t slot, uint64_t txid);
// Empties a slot (length 0) and keeps the lowest record offset exact; a slot
// beyond the directory is left alone.
void empty_slot(SlottedPage& page, uint16_t slot);
// Empties the slot when it holds a version created by `txid` (the guard of
// every undo that removes a row, so a reused slot is never wiped); true if
// it did.
bool empty_slot_written_by(SlottedPage& page, uint16_t slot, uint64_t txid);

PageResult<uint16_t> page_insert(SlottedPage& page, BytesView record);
PageResult<void> page_update(SlottedPage& page, uint16_t slot, BytesView record);
void compact_page(SlottedPage& page);
// Places a record at exactly `slot`, adding empty filler slots below it when
// needed (redo of a logged insert). Failures are invalid data.
Result<void> put_record_at_slot(SlottedPage& page, uint16_t slot, BytesView record);

// Version header of a record; the record must be at least 16 bytes.
inline uint64_t version_xmin(BytesView record) { return load_u64(record.data()); }
inline uint64_t version_xmax(BytesView record) { return load_u64(record.data() + kVersionXmaxOffset); }
Bytes make_version_record(uint64_t xmin, uint64_t xmax, BytesView payload);

PageResult<uint16_t> mvcc_insert_version(SlottedPage& page, uint64_t txid, BytesView payload);
MvccResult<void> mvcc_delete(SlottedPage& page, uint16_t slot, uint64_t txid);
// Answers the slot of the version now current: the same slot for the
// transaction's own version, a new one otherwise.
MvccResult<uint16_t> mvcc_update(SlottedPage& page, uint16_t slot, uint64_t txid, BytesView payload);

}  // namespace zok
