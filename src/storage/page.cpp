/*
 * Keeps a slotted page in memory as decoded header fields, a slot vector and a 4096-byte image,
 * and converts it to and from its on-disk form. parse_page validates raw bytes and derives
 * `upper`, which is not stored on disk; inserts and updates then place records downward from
 * `upper` while the directory grows up towards it. The mvcc functions add xmin/xmax handling on
 * top of the plain record operations. Operations that change records leave the page's `lsn` alone,
 * so logging and raising it belong to the caller. After a change, slot_count must equal
 * slots.size(), because serialising writes the count from one and the entries from the other.
 */
#include "storage/page.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace zok {
namespace {

// End of the slot directory for n slots.
constexpr int directory_end(int n) { return static_cast<int>(kPageHeaderSize + kSlotEntrySize * n); }

// Does no bounds check: callers have already proved the room. The record must not lie inside the
// page's own image, since memcpy does not allow overlap.
void put_record(SlottedPage& page, uint16_t offset, BytesView record) {
  std::memcpy(page.image.data() + offset, record.data(), record.size());
}

// Lays the record below `upper` into slot s (which exists).
void place_below_upper(SlottedPage& page, uint16_t s, BytesView record) {
  // `upper` moves first because it becomes the record's offset: with upper at 4068, a 100-byte
  // record lands at 3968 and the next one ends there.
  page.upper = static_cast<uint16_t>(page.upper - record.size());
  put_record(page, page.upper, record);
  page.slots[s] = Slot{page.upper, static_cast<uint16_t>(record.size())};
  // Uses slot_count as it stands now, so append_slot has to count the new slot before calling
  // here.
  page.free_space_start = static_cast<uint16_t>(directory_end(page.slot_count));
}

// Appends the record as a new last slot; the caller checked the space.
uint16_t append_slot(SlottedPage& page, BytesView record) {
  const uint16_t s = page.slot_count;
  page.slots.push_back(Slot{});
  ++page.slot_count;
  place_below_upper(page, s, record);
  return s;
}

// Room for the record plus one more directory entry. This also caps the slot count: `upper` is at
// most 4068 and directory_end(1012) is 4069, so a 1012th slot never fits. Callers bound `len` by
// kMaxRecordLen first, which keeps the cast to int exact.
bool append_fits(const SlottedPage& page, size_t len) {
  return static_cast<int>(page.upper) >= static_cast<int>(len) + directory_end(page.slot_count + 1);
}

std::string uppercase_hex_byte(uint8_t b) { return fmt::format("{:02X}", b); }

// Free bytes between the directory grown by one entry and `upper`, 0 when
// there are none.
int free_after_new_entry(const SlottedPage& page) {
  // The difference goes negative when the gap is narrower than one entry: with 2 slots and upper
  // at 30, directory_end(3) is 33, and the result is 0 rather than -3.
  return std::max(0, static_cast<int>(page.upper) - directory_end(page.slot_count + 1));
}

// Checks shared by delete and update: the slot holds a live version.
MvccResult<BytesView> live_version(const SlottedPage& page, uint16_t s) {
  if (s >= page.slot_count) return std::unexpected(MvccError::from_page(PageError::slot_not_found(s)));
  if (page.slots[s].length == 0) return std::unexpected(MvccError::from_page(PageError::slot_deleted(s)));
  BytesView rec = page.record(s);
  // Must come before version_xmax, which reads bytes 8 to 16 of the record without checking its
  // length. The returned view points into page.image and goes stale once the page is compacted.
  if (rec.size() < kVersionHeaderSize) return std::unexpected(MvccError::corrupt_header());
  if (version_xmax(rec) != 0) return std::unexpected(MvccError::already_deleted());
  return rec;
}

// Finds the record through the slot's current offset, so it stays correct after a compaction has
// moved records. The slot must already be known to hold at least 16 bytes.
void set_xmax_in_place(SlottedPage& page, uint16_t s, uint64_t xmax) {
  store_u64(page.image.data() + page.slots[s].offset + kVersionXmaxOffset, xmax);
}

}  // namespace

// ---------------------------------------------------------------------------
// Error texts

std::string PageError::display() const {
  // There is no default case, so compilers that check enum switches can point out a newly added
  // kind. The return after the switch only serves a value outside the enumerators.
  switch (kind) {
    case Kind::TooShort: return "данные слишком короткие для страницы";
    case Kind::UnknownPageType: return "неизвестный тип страницы: 0x" + uppercase_hex_byte(type_byte);
    case Kind::CorruptedSlotArray: return "повреждён массив слотов";
    case Kind::SemanticCorruption: return fmt::format("семантическая ошибка страницы: {}", detail);
    case Kind::PageIdMismatch: return fmt::format("page_id не совпадает: ожидали {}, в заголовке {}", expected, got);
    case Kind::NotEnoughSpace: return "недостаточно места на странице";
    case Kind::SlotNotFound: return fmt::format("слот {} не найден", slot);
    case Kind::SlotDeleted: return fmt::format("слот {} помечен как удалённый", slot);
  }
  return {};
}

std::string PageError::debug() const {
  switch (kind) {
    case Kind::TooShort: return "TooShort";
    // The byte prints in decimal here but as two hex digits in display(): type 10 gives
    // UnknownPageType(10) and 0x0A.
    case Kind::UnknownPageType: return fmt::format("UnknownPageType({})", type_byte);
    case Kind::CorruptedSlotArray: return "CorruptedSlotArray";
    case Kind::SemanticCorruption: return fmt::format("SemanticCorruption(\"{}\")", detail);
    case Kind::PageIdMismatch: return fmt::format("PageIdMismatch {{ expected: {}, got: {} }}", expected, got);
    case Kind::NotEnoughSpace: return "NotEnoughSpace";
    case Kind::SlotNotFound: return fmt::format("SlotNotFound({})", slot);
    case Kind::SlotDeleted: return fmt::format("SlotDeleted({})", slot);
  }
  return {};
}

std::string MvccError::display() const {
  switch (kind) {
    case Kind::Page: return fmt::format("ошибка страницы: {}", page.display());
    case Kind::CorruptHeader: return "повреждён MVCC-заголовок записи";
    case Kind::AlreadyDeleted: return "запись уже удалена другой транзакцией";
  }
  return {};
}

std::string MvccError::debug() const {
  switch (kind) {
    case Kind::Page: return fmt::format("Page({})", page.debug());
    case Kind::CorruptHeader: return "CorruptHeader";
    case Kind::AlreadyDeleted: return "AlreadyDeleted";
  }
  return {};
}

// ---------------------------------------------------------------------------
// Parse and serialise

SlottedPage new_slotted_page(uint32_t page_id, uint8_t page_type) {
  SlottedPage p;
  p.page_type = page_type;
  p.page_id = page_id;
  // Records are written by offset, so the image needs its full size from the start. The default
  // field values already describe an empty page: directory end 21, upper 4068.
  p.image.assign(kPageSize, '\0');
  return p;
}

// Accepts input longer than a page and keeps only the first 4096 bytes. The image is copied last,
// after validation has passed.
PageResult<SlottedPage> parse_page(BytesView image) {
  if (image.size() < kPageSize) return std::unexpected(PageError::too_short());
  const char* b = image.data();
  const uint8_t type = load_u8(b + kPageTypeOffset);
  if (type < kMinPageType || type > kMaxPageType) return std::unexpected(PageError::unknown_page_type(type));
  const uint16_t n = load_u16(b + kSlotCountOffset);
  // Bounds the directory before it is read: 1011 entries end at 4065, still within the usable
  // area.
  if (n > kMaxSlots) return std::unexpected(PageError::corrupted_slot_array());

  SlottedPage p;
  p.page_type = type;
  p.slot_count = n;
  p.free_space_start = load_u16(b + kFreeSpaceStartOffset);
  p.page_id = load_u32(b + kPageIdOffset);
  p.link = load_u32(b + kLinkOffset);
  p.lsn = load_u64(b + kLsnOffset);
  p.slots.resize(n);
  int upper = kPageUsableEnd;
  for (uint16_t j = 0; j < n; ++j) {
    const char* e = b + kPageHeaderSize + kSlotEntrySize * j;
    Slot s{load_u16(e), load_u16(e + 2)};
    p.slots[j] = s;
    // An empty slot's offset is kept but not validated, and it does not count towards `upper`.
    if (s.length == 0) continue;
    if (s.offset < kPageHeaderSize || static_cast<size_t>(s.offset) + s.length > kPageUsableEnd) {
      return std::unexpected(PageError::corrupted_slot_array());
    }
    // Catches offsets past the header but inside the directory: with 3 slots the directory ends at
    // 33, so an offset of 30 passes the check above and fails here.
    if (s.offset < directory_end(n)) return std::unexpected(PageError::semantic("payload overlaps slot directory"));
    upper = std::min<int>(upper, s.offset);
  }
  p.upper = static_cast<uint16_t>(upper);

  // Only data pages get the stricter checks on free_space_start and on records overlapping each
  // other; other types have passed just the per-slot bounds.
  if (type == static_cast<uint8_t>(PageType::Data)) {
    if (p.free_space_start > kPageUsableEnd || p.free_space_start < directory_end(n)) {
      return std::unexpected(PageError::semantic("free_space_start out of range"));
    }
    if (upper < p.free_space_start) return std::unexpected(PageError::semantic("free_space_start past first payload"));
    std::vector<std::pair<uint16_t, uint32_t>> ranges;  // (start, end)
    ranges.reserve(n);
    for (const Slot& s : p.slots) {
      if (s.length != 0) ranges.emplace_back(s.offset, static_cast<uint32_t>(s.offset) + s.length);
    }
    // Once sorted by start, comparing neighbours is enough, because disjoint neighbours make the
    // ends increase too. Ranges 3950..4001 and 4000..4068 fail since 4000 < 4001. Equal starts
    // would also count as overlap, so they are tested first to get their own message.
    std::sort(ranges.begin(), ranges.end());
    for (size_t i = 1; i < ranges.size(); ++i) {
      if (ranges[i].first == ranges[i - 1].first) return std::unexpected(PageError::semantic("duplicate slot offset"));
      if (ranges[i].first < ranges[i - 1].second) return std::unexpected(PageError::semantic("overlapping records"));
    }
  }
  p.image.assign(image.substr(0, kPageSize));
  return p;
}

// `out` must have room for 4096 bytes. The image goes first because its header and directory bytes
// may be stale; the fields and slots then overwrite them.
void serialize_page_into(const SlottedPage& page, char* out) {
  std::memcpy(out, page.image.data(), kPageSize);
  out[kPageTypeOffset] = static_cast<char>(page.page_type);
  store_u16(out + kSlotCountOffset, page.slot_count);
  store_u16(out + kFreeSpaceStartOffset, page.free_space_start);
  store_u32(out + kPageIdOffset, page.page_id);
  store_u32(out + kLinkOffset, page.link);
  store_u64(out + kLsnOffset, page.lsn);
  char* e = out + kPageHeaderSize;
  for (const Slot& s : page.slots) {
    store_u16(e, s.offset);
    store_u16(e + 2, s.length);
    e += kSlotEntrySize;
  }
}

Bytes serialize_page(const SlottedPage& page) {
  Bytes out(kPageSize, '\0');
  serialize_page_into(page, out.data());
  return out;
}

// ---------------------------------------------------------------------------
// Record operations

void compact_page(SlottedPage& page) {
  // Packs into a separate buffer, so no record is overwritten before it has been copied. Only
  // slot-owned bytes survive: content a page keeps outside its slots would be lost, and pointers
  // or views into the old image become stale.
  Bytes fresh(kPageSize, '\0');
  int top = kPageUsableEnd;
  // Goes from the last slot to the first, without renumbering. Lengths 10, 0 and 20 put slot 2 at
  // 4048 and slot 0 at 4038, leaving upper at 4038; the empty slot 1 keeps its old offset.
  for (size_t j = page.slots.size(); j-- > 0;) {
    Slot& s = page.slots[j];
    if (s.length == 0) continue;
    top -= s.length;
    std::memcpy(fresh.data() + top, page.image.data() + s.offset, s.length);
    s.offset = static_cast<uint16_t>(top);
  }
  page.image = std::move(fresh);
  page.upper = static_cast<uint16_t>(top);
  page.free_space_start = static_cast<uint16_t>(directory_end(page.slot_count));
}

// Reuses the lowest empty slot before growing the directory, so the returned number need not be
// the highest on the page.
PageResult<uint16_t> page_insert(SlottedPage& page, BytesView record) {
  const size_t len = record.size();
  if (len > kMaxRecordLen) return std::unexpected(PageError::not_enough_space());
  const auto empty = std::find_if(page.slots.begin(), page.slots.end(), [](const Slot& s) { return s.length == 0; });
  if (empty != page.slots.end()) {
    const auto s = static_cast<uint16_t>(empty - page.slots.begin());
    // The directory does not grow when a slot is reused, so the test uses slot_count and not
    // slot_count + 1.
    auto fits = [&] { return static_cast<int>(page.upper) >= static_cast<int>(len) + directory_end(page.slot_count); };
    if (!fits()) {
      compact_page(page);
      if (!fits()) return std::unexpected(PageError::not_enough_space());
    }
    place_below_upper(page, s, record);
    return s;
  }
  if (!append_fits(page, len)) return std::unexpected(PageError::not_enough_space());
  return append_slot(page, record);
}

// Also accepts an empty slot and fills it, unlike the mvcc functions, which report it as deleted.
PageResult<void> page_update(SlottedPage& page, uint16_t s, BytesView record) {
  if (s >= page.slot_count) return std::unexpected(PageError::slot_not_found(s));
  const size_t len = record.size();
  Slot& slot = page.slots[s];
  if (slot.length != 0 && slot.length >= len) {
    // A record that is no longer than the old one keeps its offset. Replacing 40 bytes with 30
    // zeroes the last 10, which then belong to no slot until a compaction.
    put_record(page, slot.offset, record);
    std::memset(page.image.data() + slot.offset + len, 0, slot.length - len);
    slot.length = static_cast<uint16_t>(len);
    return {};
  }
  size_t others = 0;
  for (uint16_t j = 0; j < page.slot_count; ++j) {
    if (j != s) others += page.slots[j].length;
  }
  // Measures the space as it will be after compaction, without the old record, and before anything
  // changes, so a failure leaves the page intact. With 2 slots and 2000 bytes in the other one, up
  // to 2039 bytes fit. Records do not overlap, so `others` stays below kPageUsableEnd and the
  // subtraction cannot wrap.
  if (len + directory_end(page.slot_count) > kPageUsableEnd - others) {
    return std::unexpected(PageError::not_enough_space());
  }
  // Length 0 makes the compaction drop the old record and free its bytes. The image is replaced
  // before the new record is copied, so `record` must not be a view into this page.
  page.slots[s].length = 0;
  compact_page(page);
  place_below_upper(page, s, record);
  return {};
}

Result<void> put_record_at_slot(SlottedPage& page, uint16_t s, BytesView record) {
  auto no_space = [] { return make_error(ErrorKind::InvalidData, PageError::not_enough_space().display()); };
  // An existing slot is overwritten, so applying the same record again ends with the same slot
  // contents.
  if (s < page.slot_count) {
    auto r = page_update(page, s, record);
    if (!r) return make_error(ErrorKind::InvalidData, r.error().display());
    return {};
  }
  // Asking for slot 5 on a page with 3 slots adds fillers 3 and 4, after which append_slot hands
  // out 5.
  while (page.slot_count < s) {
    // A filler costs its directory entry and the one byte it points at.
    auto filler_fits = [&] {
      return static_cast<int>(page.upper) >= directory_end(page.slot_count + 1) + 1;
    };
    if (!filler_fits()) {
      // Fillers have length 0, so compaction also reclaims the single bytes set aside for earlier
      // ones.
      compact_page(page);
      if (!filler_fits()) return no_space();
    }
    // One zero byte keeps the filler's offset inside the record area.
    page.upper = static_cast<uint16_t>(page.upper - 1);
    page.image[page.upper] = '\0';
    page.slots.push_back(Slot{page.upper, 0});
    ++page.slot_count;
    page.free_space_start = static_cast<uint16_t>(directory_end(page.slot_count));
  }
  if (record.size() > kMaxRecordLen) return no_space();
  if (!append_fits(page, record.size())) {
    compact_page(page);
    if (!append_fits(page, record.size())) return no_space();
  }
  const uint16_t got = append_slot(page, record);
  if (got != s) return make_error(ErrorKind::InvalidData, fmt::format("WAL redo: ожидали slot {}, получили {}", s, got));
  return {};
}

// ---------------------------------------------------------------------------
// Versions

Bytes make_version_record(uint64_t xmin, uint64_t xmax, BytesView payload) {
  Bytes rec;
  rec.reserve(kVersionHeaderSize + payload.size());
  // The write order is the layout that version_xmin and version_xmax read. Even an empty payload
  // gives 16 bytes, so a version never looks like an empty slot.
  put_u64(rec, xmin);
  put_u64(rec, xmax);
  rec.append(payload);
  return rec;
}

PageResult<uint16_t> mvcc_insert_version(SlottedPage& page, uint64_t txid, BytesView payload) {
  return page_insert(page, make_version_record(txid, 0, payload));
}

MvccResult<void> mvcc_delete(SlottedPage& page, uint16_t s, uint64_t txid) {
  auto live = live_version(page, s);
  if (!live) return std::unexpected(live.error());
  // Same length, same offset: the in-place form of page_update.
  set_xmax_in_place(page, s, txid);
  return {};
}

// A version created by another transaction is stamped and kept while the new one goes to a
// different slot; the transaction's own version is replaced in its slot, and its former contents
// are gone.
MvccResult<uint16_t> mvcc_update(SlottedPage& page, uint16_t s, uint64_t txid, BytesView payload) {
  auto live = live_version(page, s);
  if (!live) return std::unexpected(live.error());
  const int len = static_cast<int>(payload.size());
  const int old = static_cast<int>(live->size() - kVersionHeaderSize);

  if (version_xmin(*live) != txid) {
    // The old version stays for readers whose snapshot still sees it.
    if (free_after_new_entry(page) < len + kForeignUpdateReserve) {
      return std::unexpected(MvccError::from_page(PageError::not_enough_space()));
    }
    set_xmax_in_place(page, s, txid);
    auto slot = mvcc_insert_version(page, txid, payload);
    if (!slot) {
      // live_version found xmax at 0, so writing 0 restores the old version exactly.
      set_xmax_in_place(page, s, 0);
      return std::unexpected(MvccError::from_page(slot.error()));
    }
    return *slot;
  }

  // Growth has to fit in the present gap: going from 50 to 80 payload bytes needs 30 free. An
  // equal or shorter payload skips the test, since page_update then writes in place.
  if (old < len && free_after_new_entry(page) < len - old) {
    return std::unexpected(MvccError::from_page(PageError::not_enough_space()));
  }
  auto r = page_update(page, s, make_version_record(txid, 0, payload));
  if (!r) return std::unexpected(MvccError::from_page(r.error()));
  return s;
}

const char* version_at(const SlottedPage& page, uint16_t slot) {
  if (slot >= page.slot_count) return nullptr;
  const Slot& s = page.slots[slot];
  // Covers empty slots as well, so callers can read both header fields from a non-null result.
  // Deleted versions are returned too.
  if (s.length < kVersionHeaderSize) return nullptr;
  return page.image.data() + s.offset;
}

bool version_deleted_by(const SlottedPage& page, uint16_t slot, uint64_t txid) {
  const char* rec = version_at(page, slot);
  // A live version has xmax 0 and would match a `txid` of 0.
  return rec != nullptr && load_u64(rec + kVersionXmaxOffset) == txid;
}

void empty_slot(SlottedPage& page, uint16_t slot) {
  if (slot >= page.slot_count) return;
  Slot& s = page.slots[slot];
  if (s.length == 0) return;
  // Only removing the record at `upper` can move it. With records at 4000, 3950 and 3900, emptying
  // 3900 raises upper to 3950, while emptying 3950 leaves it at 3900 and the freed bytes wait for
  // a compaction.
  const bool was_lowest = s.offset == page.upper;
  s.length = 0;
  if (!was_lowest) return;
  uint16_t upper = kPageUsableEnd;
  for (const Slot& other : page.slots) {
    if (other.length != 0) upper = std::min(upper, other.offset);
  }
  page.upper = upper;
}

bool empty_slot_written_by(SlottedPage& page, uint16_t slot, uint64_t txid) {
  const char* rec = version_at(page, slot);
  // xmin sits at offset 0 of the record. A version from another transaction, an empty slot or a
  // record too short for the header leaves the page unchanged.
  if (rec == nullptr || load_u64(rec) != txid) return false;
  empty_slot(page, slot);
  return true;
}

}  // namespace zok
