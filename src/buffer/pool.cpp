#include "buffer/pool.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "fault/fault.h"
#include "platform/random.h"
#include "types/fatal.h"

namespace zok {
namespace {

constexpr std::string_view kAllPinned = "все кадры буферного пула закреплены (pin_count > 0)";

uint64_t mix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// The LSN up to which the log must be durable before the frame's page may
// be written: its page LSN (raised by every logged change), or rec_lsn if a
// caller marked it dirty with a higher one.
uint64_t wal_horizon(const Frame& f) {
  return std::max(f.page.lsn, f.rec_lsn.value_or(0));
}

}  // namespace

std::size_t BufferPool::PageIdHash::operator()(uint32_t id) const {
  return static_cast<std::size_t>(mix64(seed ^ id));
}

BufferPool::BufferPool(DataFile file, std::size_t capacity, uint64_t seed)
    : frames_(capacity),
      file_(std::move(file)),
      page_table_(capacity, PageIdHash{seed}),
      empty_(capacity, true) {
  empty_count_ = capacity;
}

Result<BufferPool> BufferPool::open_buffer_pool(const std::string& path, std::size_t capacity,
                                                std::optional<PageKey> key, FileLock lock) {
  ZOK_ASSERT(capacity > 0);
  uint64_t seed = 0;
  ZOK_TRY_VOID(random_bytes(&seed, sizeof seed));
  std::optional<DataFile> file;
  if (file_metadata(path)) {
    ZOK_TRY(DataFile f, open_data_file(path, std::move(key), lock));
    file.emplace(std::move(f));
  } else {
    ZOK_TRY(DataFile f, create_data_file(path, std::move(key), lock));
    file.emplace(std::move(f));
  }
  return BufferPool(std::move(*file), capacity, seed);
}

void BufferPool::check_index(std::size_t i) const {
  if (i >= frames_.size()) {
    fatal(fmt::format("buffer pool: frame {} out of range (capacity {})", i, frames_.size()));
  }
}

Frame& BufferPool::frame(std::size_t i) {
  check_index(i);
  return frames_[i];
}

const Frame& BufferPool::frame(std::size_t i) const {
  check_index(i);
  return frames_[i];
}

std::optional<std::size_t> BufferPool::cached_frame(uint32_t page_id) const {
  auto it = page_table_.find(page_id);
  if (it == page_table_.end()) return std::nullopt;
  check_index(it->second);
  if (!frames_[it->second].occupied) fatal("buffer pool: page table entry names an empty frame");
  return it->second;
}

void BufferPool::set_empty(std::size_t i, bool empty) {
  if (empty_[i] == empty) return;
  empty_[i] = empty;
  if (empty) {
    ++empty_count_;
    first_empty_ = std::min(first_empty_, i);
  } else {
    --empty_count_;
  }
}

void BufferPool::fill_frame(std::size_t i, SlottedPage page) {
  Frame& f = frames_[i];
  f.occupied = true;
  f.rec_lsn.reset();
  f.page = std::move(page);
  f.pin_count = 1;
  f.shared_latches = 0;
  f.dirty = false;
  f.exclusive_latch = false;
  f.referenced = true;
  set_empty(i, false);
  const bool inserted = page_table_.emplace(f.page.page_id, i).second;
  ZOK_ASSERT(inserted);  // no page is held by two frames
}

void BufferPool::empty_frame(std::size_t i) {
  Frame& f = frames_[i];
  page_table_.erase(f.page.page_id);
  f.occupied = false;
  f.rec_lsn.reset();
  f.pin_count = 0;
  f.shared_latches = 0;
  f.dirty = false;
  f.exclusive_latch = false;
  f.referenced = false;
  set_empty(i, true);
}

Result<std::size_t> BufferPool::pool_fetch(uint32_t page_id) {
  if (auto hit = cached_frame(page_id)) {
    Frame& f = frames_[*hit];
    ++f.pin_count;
    f.referenced = true;
    return *hit;
  }
  ZOK_TRY(const std::size_t i, choose_victim());
  // On any failure below the chosen frame simply stays empty.
  ZOK_TRY(Bytes image, file_.read_page(page_id));
  auto parsed = parse_page(image);
  if (!parsed) {
    return make_error(ErrorKind::InvalidData,
                      fmt::format("ошибка разбора страницы: {}", parsed.error().display()));
  }
  if (parsed->page_id != page_id) {
    return make_error(ErrorKind::InvalidData,
                      PageError::page_id_mismatch(page_id, parsed->page_id).display());
  }
  fill_frame(i, std::move(*parsed));
  return i;
}

Result<std::pair<uint32_t, std::size_t>> BufferPool::pool_new_page(uint8_t page_type) {
  ZOK_TRY(const uint32_t id, file_.allocate_page(page_type));
  if (auto stale = cached_frame(id)) {
    // A page freed in the file behind the pool's back and handed out again:
    // the cached copy is of the freed page. Nobody may still be using it.
    if (frames_[*stale].pin_count > 0) fatal("buffer pool: a pinned page was freed and reallocated");
    empty_frame(*stale);
  }
  // A failure here leaves the page allocated in the file and held nowhere.
  ZOK_TRY(const std::size_t i, choose_victim());
  fill_frame(i, new_slotted_page(id, page_type));
  return std::pair{id, i};
}

void BufferPool::unpin_frame(std::size_t i) {
  Frame& f = frame(i);
  if (f.occupied && f.pin_count > 0) --f.pin_count;
}

void BufferPool::mark_frame_dirty(std::size_t i, uint64_t lsn) {
  Frame& f = frame(i);
  // Only a caller holding a pin changes a page; an empty frame has no page.
  ZOK_ASSERT(f.occupied);
  // rec_lsn is where redo must start for this page. An unlogged change
  // (LSN 0) names no record, so the first logged change after it takes its
  // place; otherwise a checkpoint would leave that record out of its redo
  // range while the page is still unwritten.
  if (!f.dirty || (lsn != 0 && f.rec_lsn.value_or(0) == 0)) f.rec_lsn = lsn;
  f.dirty = true;
}

Result<void> BufferPool::latch_shared(std::size_t i) {
  Frame& f = frame(i);
  if (!f.occupied) return make_error(ErrorKind::NotFound, "frame empty");
  for (int attempt = 0;; ++attempt) {
    if (!f.exclusive_latch) {
      ++f.shared_latches;
      return {};
    }
    if (attempt == kLatchSpinTries) {
      return make_error(ErrorKind::WouldBlock, "страница занята exclusive latch");
    }
    std::this_thread::yield();
  }
}

Result<void> BufferPool::latch_exclusive(std::size_t i) {
  Frame& f = frame(i);
  if (!f.occupied) return make_error(ErrorKind::NotFound, "frame empty");
  for (int attempt = 0;; ++attempt) {
    if (!f.exclusive_latch && f.shared_latches == 0) {
      f.exclusive_latch = true;
      return {};
    }
    if (attempt == kLatchSpinTries) {
      return make_error(ErrorKind::WouldBlock, "страница занята latch");
    }
    std::this_thread::yield();
  }
}

void BufferPool::release_shared_latch(std::size_t i) {
  Frame& f = frame(i);
  if (f.shared_latches > 0) --f.shared_latches;
}

void BufferPool::release_exclusive_latch(std::size_t i) { frame(i).exclusive_latch = false; }

Result<Bytes> BufferPool::read_page_image(uint32_t page_id) {
  // A cached frame's header and slot directory bytes are only brought up to
  // date by serialising it; the raw image bytes can be stale or all zero.
  if (auto hit = cached_frame(page_id)) return serialize_page(frames_[*hit].page);
  return file_.read_page(page_id);
}

Result<void> BufferPool::install_index_page(uint32_t page_id, BytesView image) {
  if (image.size() != kPageSize) {
    return make_error(ErrorKind::InvalidInput,
                      fmt::format("page image of {} bytes, expected {}", image.size(), kPageSize));
  }
  constexpr uint8_t kIndex = static_cast<uint8_t>(PageType::Index);
  constexpr uint8_t kFree = static_cast<uint8_t>(PageType::Free);
  const auto cached = cached_frame(page_id);
  if (page_id > 1 && page_id < file_.page_count() && load_u8(image.data()) == kIndex) {
    std::optional<uint8_t> existing;
    if (cached) {
      // The header field, not image byte 0: a page made by pool_new_page
      // has a zero image until it is first written.
      existing = frames_[*cached].page.page_type;
    } else if (auto current = file_.read_page(page_id)) {
      existing = load_u8(current->data());
    }
    if (existing && *existing != kIndex && *existing != kFree) {
      return make_error(ErrorKind::InvalidData,
                        fmt::format("refusing Index write onto page {} (type 0x{:02X})", page_id,
                                    *existing));
    }
  }
  std::optional<SlottedPage> parsed;
  if (cached) {
    auto p = parse_page(image);
    if (p) {
      parsed.emplace(std::move(*p));
    } else if (frames_[*cached].pin_count > 0) {
      // A user holds the frame; it cannot be given a page that does not parse.
      return make_error(ErrorKind::InvalidData,
                        fmt::format("ошибка разбора страницы: {}", p.error().display()));
    }
  }
  // The file first: if the write fails, the cached copy is left as it was
  // instead of claiming, clean, an image the file does not hold.
  ZOK_TRY_VOID(file_.write_page(page_id, image));
  if (cached) {
    if (parsed) {
      Frame& f = frames_[*cached];
      f.page = std::move(*parsed);
      f.dirty = false;
      f.rec_lsn.reset();
    } else {
      // Unpinned and unparsable: the next fetch reports the parse error.
      empty_frame(*cached);
    }
  }
  return {};
}

Result<void> BufferPool::evict_page(uint32_t page_id) {
  if (auto hit = cached_frame(page_id)) {
    const Frame& f = frames_[*hit];
    if (f.pin_count > 0) {
      return make_error(ErrorKind::ResourceBusy,
                        fmt::format("страница {} закреплена (pin={})", page_id, f.pin_count));
    }
    empty_frame(*hit);
  }
  return file_.free_page(page_id);
}

Result<void> BufferPool::write_back(Frame& f) {
  serialize_page_into(f.page, scratch_.data());
  ZOK_TRY_VOID(file_.write_page(f.page.page_id, scratch_));
  f.dirty = false;
  f.rec_lsn.reset();
  return {};
}

Result<void> BufferPool::flush_dirty_frames() {
  for (Frame& f : frames_) {
    if (!f.occupied || !f.dirty) continue;
    crash_point(kFaultCheckpointMidFlush);
    ZOK_TRY_VOID(write_back(f));
  }
  return {};
}

Result<void> BufferPool::flush_pool_and_sync() {
  ZOK_TRY_VOID(flush_dirty_frames());
  return file_.sync();
}

std::vector<uint16_t> BufferPool::purgeable_slots(std::size_t i, uint64_t horizon) const {
  const Frame& f = frame(i);
  std::vector<uint16_t> out;
  if (!f.occupied) return out;
  const SlottedPage& p = f.page;
  for (std::size_t j = 0; j < p.slots.size(); ++j) {
    // Empty slots and records too short to carry a deleter id have none.
    const char* v = version_at(p, static_cast<uint16_t>(j));
    if (v == nullptr) continue;
    const uint64_t xmax = version_xmax(BytesView(v, kVersionHeaderSize));
    if (xmax != 0 && xmax < horizon) out.push_back(static_cast<uint16_t>(j));
  }
  return out;
}

Result<std::size_t> BufferPool::choose_victim() {
  if (empty_count_ > 0) {
    // Every frame below first_empty_ is occupied.
    for (std::size_t i = first_empty_; i < frames_.size(); ++i) {
      if (empty_[i]) {
        first_empty_ = i;
        return i;
      }
    }
    fatal("buffer pool: empty frame count out of step");
  }
  const std::size_t capacity = frames_.size();
  std::optional<EngineError> sync_error;
  // Once the log could not be made durable through some LSN, frames that
  // need it durable at least that far are passed over without asking again.
  uint64_t failed_from = UINT64_MAX;
  for (std::size_t step = 0; step < 2 * capacity; ++step) {
    const std::size_t i = clock_hand_;
    clock_hand_ = (i + 1) % capacity;
    Frame& f = frames_[i];
    if (!f.occupied) return i;
    if (f.pin_count > 0) continue;
    if (f.referenced) {
      f.referenced = false;
      continue;
    }
    if (f.dirty) {
      const uint64_t horizon = wal_horizon(f);
      if (wal_syncer_ && horizon > 0) {
        if (horizon >= failed_from) continue;
        if (auto s = wal_syncer_->sync_wal_through(horizon); !s) {
          failed_from = horizon;
          sync_error = std::move(s).error();
          continue;
        }
      }
      // A write error is returned at once; the frame keeps page and state.
      ZOK_TRY_VOID(write_back(f));
    }
    empty_frame(i);
    return i;
  }
  if (sync_error) return std::unexpected(std::move(*sync_error));
  return make_error(ErrorKind::OutOfMemory, std::string(kAllPinned));
}

Result<void> BufferPool::set_format_version(uint16_t version) {
  return file_.set_format_version(version);
}

Result<PinnedFrame> fetch_pinned(BufferPool& pool, uint32_t page_id) {
  ZOK_TRY(const std::size_t i, pool.pool_fetch(page_id));
  return PinnedFrame(pool, i);
}

Result<std::pair<uint32_t, PinnedFrame>> new_page_pinned(BufferPool& pool, uint8_t page_type) {
  ZOK_TRY(auto made, pool.pool_new_page(page_type));
  return std::pair<uint32_t, PinnedFrame>(made.first, PinnedFrame(pool, made.second));
}

Result<SharedLatch> SharedLatch::take(BufferPool& pool, std::size_t frame) {
  ZOK_TRY_VOID(pool.latch_shared(frame));
  return SharedLatch(pool, frame);
}

Result<ExclusiveLatch> ExclusiveLatch::take(BufferPool& pool, std::size_t frame) {
  ZOK_TRY_VOID(pool.latch_exclusive(frame));
  return ExclusiveLatch(pool, frame);
}

}  // namespace zok
