// Record reads by position and page access by frame.
//
// Each read takes the reader's snapshot once under the state mutex and
// releases it before taking the pool mutex, so readers never hold both. The
// shared latch of a frame is taken and released within one hold of the pool
// mutex; a latch that cannot be had is not waited for (the database lock
// already keeps writers out of a reading script).
#include <algorithm>
#include <unordered_map>

#include "tx/manager.h"
#include "types/fatal.h"

namespace zok {
namespace {

// A version's header when the slot holds a readable record.
struct VersionHeader {
  uint64_t xmin;
  uint64_t xmax;
};

std::optional<VersionHeader> readable(const SlottedPage& page, uint16_t slot) {
  if (slot >= page.slot_count) return std::nullopt;
  const Slot& s = page.slots[slot];
  if (s.length < kVersionHeaderSize) return std::nullopt;
  const char* rec = page.image.data() + s.offset;
  return VersionHeader{load_u64(rec), load_u64(rec + 8)};
}

// The checks of a single read, with the read's exact messages.
Result<VersionHeader> checked_version(const SlottedPage& page, uint16_t slot) {
  if (slot >= page.slot_count) {
    return other_error(MvccError::from_page(PageError::slot_not_found(slot)).display());
  }
  if (page.slots[slot].length == 0) {
    return other_error(MvccError::from_page(PageError::slot_deleted(slot)).display());
  }
  auto v = readable(page, slot);
  if (!v) return other_error(MvccError::corrupt_header().display());
  return *v;
}

// A latch that could not be had is dropped: the read goes on without it.
std::optional<SharedLatch> try_shared(BufferPool& pool, std::size_t frame) {
  auto latch = SharedLatch::take(pool, frame);
  if (!latch) return std::nullopt;
  return std::move(*latch);
}

}  // namespace

// The body of the three single reads: `answer` sees the page, the slot and
// the visibility, with the frame pinned and latched.
template <typename F>
static auto read_one(TransactionManager& tm, uint64_t reader, uint32_t page_id, uint16_t slot,
                     F&& answer) -> Result<decltype(answer(std::declval<const SlottedPage&>(), slot, true))> {
  Snapshot snapshot = [&] {
    auto st = tm.lock_state();
    return TransactionManager::snapshot_for(*st, reader);
  }();
  auto pool = tm.lock_pool();
  ZOK_TRY(PinnedFrame pin, fetch_pinned(*pool, page_id));
  ZOK_ASSERT(pin.frame().occupied);
  auto latch = try_shared(*pool, pin.index());
  const SlottedPage& page = pin.page();
  ZOK_TRY(const VersionHeader v, checked_version(page, slot));
  return answer(page, slot, is_visible(snapshot, v.xmin, v.xmax));
}

Result<bool> TransactionManager::is_version_closed(uint32_t page, uint16_t slot) {
  return read_one(*this, kNoTransaction, page, slot, [](const SlottedPage& p, uint16_t s, bool) {
    return readable(p, s)->xmax != 0;
  });
}

Result<std::optional<Bytes>> TransactionManager::read_record(uint64_t reader, uint32_t page,
                                                             uint16_t slot) {
  return read_one(*this, reader, page, slot,
                  [](const SlottedPage& p, uint16_t s, bool visible) -> std::optional<Bytes> {
                    if (!visible) return std::nullopt;
                    return Bytes(p.record(s).substr(kVersionHeaderSize));
                  });
}

Result<std::optional<Row>> TransactionManager::read_row(uint64_t reader, uint32_t page,
                                                        uint16_t slot) {
  return read_one(*this, reader, page, slot,
                  [](const SlottedPage& p, uint16_t s, bool visible) -> std::optional<Row> {
                    if (!visible) return std::nullopt;
                    // Decoded straight from the page bytes.
                    auto decoded = decode_value(p.record(s).substr(kVersionHeaderSize));
                    auto* value = std::get_if<DecodedValue>(&decoded);
                    if (value == nullptr) return std::nullopt;
                    auto* doc = value->value.get_if<Value::Document>();
                    if (doc == nullptr) return std::nullopt;
                    return std::move(*doc);
                  });
}

Result<std::optional<Bytes>> TransactionManager::read_key_holder(uint64_t reader, uint32_t page_id,
                                                                 uint16_t slot) {
  struct Views {
    Snapshot own;
    Snapshot fresh;
    std::vector<uint64_t> running;  // other than the reader
  };
  Views views = [&] {
    auto st = lock_state();
    Views out{snapshot_for(*st, reader), snapshot_for(*st, st->next_txid), {}};
    for (const auto& [txid, entry] : st->active) {
      if (txid != reader && entry.state == TxState::Active) out.running.push_back(txid);
    }
    return out;
  }();
  auto pool = lock_pool();
  ZOK_TRY(PinnedFrame pin, fetch_pinned(*pool, page_id));
  auto latch = try_shared(*pool, pin.index());
  const SlottedPage& page = pin.page();
  ZOK_TRY(const VersionHeader v, checked_version(page, slot));
  const bool open_writer = v.xmax == 0 && std::find(views.running.begin(), views.running.end(), v.xmin) != views.running.end();
  if (!is_visible(views.own, v.xmin, v.xmax) && !is_visible(views.fresh, v.xmin, v.xmax) && !open_writer) {
    return std::optional<Bytes>();
  }
  return std::optional<Bytes>(Bytes(page.record(slot).substr(kVersionHeaderSize)));
}

bool TransactionManager::is_open_transaction(uint64_t txid) {
  auto st = lock_state();
  auto it = st->active.find(txid);
  return it != st->active.end() && it->second.state == TxState::Active;
}

Result<bool> TransactionManager::is_row_visible(uint64_t reader, uint32_t page, uint16_t slot) {
  return read_one(*this, reader, page, slot,
                  [](const SlottedPage&, uint16_t, bool visible) { return visible; });
}

namespace {

// The flags of `ids` over the locked pool, each page fetched once: the
// positions are sorted by page (one allocation, not a map of lists). A page
// that cannot be fetched leaves its flags false, or, when `strict`, ends
// the call with its error.
Result<void> visible_flags(BufferPool& pool, const Snapshot& snapshot, const std::vector<RowId>& ids,
                           std::vector<bool>& flags, bool strict) {
  std::vector<uint32_t> order(ids.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return ids[a].page < ids[b].page; });
  for (std::size_t group = 0; group < order.size();) {
    const uint32_t page_id = ids[order[group]].page;
    std::size_t end = group;
    while (end < order.size() && ids[order[end]].page == page_id) ++end;
    auto pin = fetch_pinned(pool, page_id);
    if (!pin) {
      if (strict) return std::unexpected(std::move(pin).error());
      group = end;
      continue;
    }
    auto latch = try_shared(pool, pin->index());
    const SlottedPage& page = pin->page();
    for (; group < end; ++group) {
      const std::size_t i = order[group];
      auto v = readable(page, ids[i].slot);
      flags[i] = v && is_visible(snapshot, v->xmin, v->xmax);
    }
  }
  return {};
}

}  // namespace

std::vector<bool> TransactionManager::fetch_rows(uint64_t reader, const std::vector<RowId>& ids) {
  if (ids.empty()) return {};
  std::vector<bool> flags(ids.size(), false);
  const Snapshot snapshot = reader_snapshot(reader);
  auto pool = lock_pool();
  (void)visible_flags(*pool, snapshot, ids, flags, false);
  return flags;
}

Snapshot TransactionManager::reader_snapshot(uint64_t reader) {
  auto st = lock_state();
  return snapshot_for(*st, reader);
}

Result<std::vector<bool>> TransactionManager::fetch_rows_locked(BufferPool& pool, const Snapshot& snapshot,
                                                                const std::vector<RowId>& ids) {
  std::vector<bool> flags(ids.size(), false);
  ZOK_TRY_VOID(visible_flags(pool, snapshot, ids, flags, true));
  return flags;
}

Result<std::pair<std::vector<uint16_t>, uint32_t>> TransactionManager::scan_page_visible(
    uint64_t reader, uint32_t page_id) {
  Snapshot snapshot = [&] {
    auto st = lock_state();
    return snapshot_for(*st, reader);
  }();
  auto pool = lock_pool();
  ZOK_TRY(PinnedFrame pin, fetch_pinned(*pool, page_id));
  auto latch = try_shared(*pool, pin.index());
  const SlottedPage& page = pin.page();
  std::vector<uint16_t> slots;
  slots.reserve(page.slot_count);
  for (uint16_t s = 0; s < page.slot_count; ++s) {
    auto v = readable(page, s);
    if (v && is_visible(snapshot, v->xmin, v->xmax)) slots.push_back(s);
  }
  return std::pair{std::move(slots), page.link};
}

// ---------------------------------------------------------------------------
// Page access by frame

Result<std::size_t> TransactionManager::fetch_page(uint32_t page) {
  auto pool = lock_pool();
  return pool->pool_fetch(page);
}

void TransactionManager::unpin_page(std::size_t frame) { lock_pool()->unpin_frame(frame); }

uint16_t TransactionManager::frame_slot_count(std::size_t frame) {
  auto pool = lock_pool();
  const Frame& f = pool->frame(frame);
  return f.occupied ? f.page.slot_count : 0;
}

uint32_t TransactionManager::frame_link(std::size_t frame) {
  auto pool = lock_pool();
  const Frame& f = pool->frame(frame);
  return f.occupied ? f.page.link : 0;
}

uint64_t TransactionManager::frame_free_space(std::size_t frame) {
  auto pool = lock_pool();
  const Frame& f = pool->frame(frame);
  if (!f.occupied) return 0;
  // Room for one more record together with its new directory entry.
  const uint64_t used = kPageHeaderSize + uint64_t{kSlotEntrySize} * (f.page.slot_count + 1u);
  return f.page.upper > used ? f.page.upper - used : 0;
}

bool TransactionManager::slot_in_use(std::size_t frame, uint16_t slot) {
  auto pool = lock_pool();
  const Frame& f = pool->frame(frame);
  return f.occupied && slot < f.page.slot_count && f.page.slots[slot].length > 0;
}

Result<std::pair<uint16_t, uint32_t>> TransactionManager::page_slots_and_link(uint32_t page) {
  auto pool = lock_pool();
  ZOK_TRY(PinnedFrame pin, fetch_pinned(*pool, page));
  return std::pair{pin.page().slot_count, pin.page().link};
}

Result<void> TransactionManager::set_frame_link(uint32_t page, uint32_t link) {
  auto pool = lock_pool();
  ZOK_TRY(PinnedFrame pin, fetch_pinned(*pool, page));
  pin.page().link = link;
  pool->mark_frame_dirty(pin.index(), 0);
  return {};
}

Result<uint32_t> TransactionManager::new_data_page() {
  auto pool = lock_pool();
  ZOK_TRY(auto made, new_page_pinned(*pool, static_cast<uint8_t>(PageType::Data)));
  return made.first;
}

}  // namespace zok
