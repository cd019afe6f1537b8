// The buffer pool: the page cache of one open database.
//
// A fixed array of frames holds parsed slotted pages. A missing page is read
// from the database file into an empty or reclaimed frame; frames are
// reclaimed by the CLOCK rule; changed pages are written back on reclaim and
// on flush. Callers borrow frames under a pin count: a pinned frame is never
// reclaimed or evicted. Hold pins through PinnedFrame so that every path,
// failures included, unpins.
//
// Locking: the pool takes no lock of its own. Every operation needs the
// caller to hold the transaction manager's pool mutex. Frame latches are
// flags for code that works on one frame over several steps; they are taken
// and released within one hold of the pool mutex (use the latch guards).
//
// Write-ahead rule: a dirty victim is written only once the log is durable up
// to its page LSN. The pool asks its WalSyncer for that, which takes only the
// log writer's own innermost lock, so eviction never fails merely because
// records are still in the log buffer. A victim whose sync fails is passed
// over; when no frame could be taken because of that, the sync error is
// returned. Without a syncer (crash recovery, whose records read from the
// file are already durable and whose own page writes are not held back),
// victims are written at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "buffer/wal_syncer.h"
#include "storage/cipher.h"
#include "storage/data_file.h"
#include "storage/page.h"
#include "types/error.h"

namespace zok {

// Frames of the pool the transaction manager opens.
inline constexpr std::size_t kDefaultPoolFrames = 2048;
// Latch attempts, each followed by a yield, before the last try.
inline constexpr int kLatchSpinTries = 64;

struct Frame {
  bool occupied = false;             // holds a page; all below is meaningless otherwise
  std::optional<uint64_t> rec_lsn;   // LSN of the first change since the last write-back
  SlottedPage page;
  uint32_t pin_count = 0;
  uint32_t shared_latches = 0;
  bool dirty = false;
  bool exclusive_latch = false;
  bool referenced = false;           // the CLOCK bit
};

class BufferPool {
 public:
  // Opens the database file when the path exists, else creates it; the
  // engine's open takes the file's lock (FileLock::Exclusive).
  static Result<BufferPool> open_buffer_pool(const std::string& path, std::size_t capacity,
                                             std::optional<PageKey> key, FileLock lock = FileLock::None);

  BufferPool(BufferPool&&) noexcept = default;
  BufferPool& operator=(BufferPool&&) noexcept = default;

  // The frame holding the page, pinned once more and referenced.
  Result<std::size_t> pool_fetch(uint32_t page_id);
  // A page newly allocated in the file, held empty in a pinned frame.
  Result<std::pair<uint32_t, std::size_t>> pool_new_page(uint8_t page_type);
  void unpin_frame(std::size_t frame);
  void mark_frame_dirty(std::size_t frame, uint64_t lsn);

  Result<void> latch_shared(std::size_t frame);
  Result<void> latch_exclusive(std::size_t frame);
  void release_shared_latch(std::size_t frame);
  void release_exclusive_latch(std::size_t frame);

  // The cached page as it would be stored (serialised), else the page read
  // from the file (not cached). Pins are not touched.
  Result<Bytes> read_page_image(uint32_t page_id);
  // Writes a whole page image through the pool to the file; a cached copy
  // becomes the image, clean.
  Result<void> install_index_page(uint32_t page_id, BytesView image);
  // Drops the page unless pinned (changes discarded) and frees it in the file.
  Result<void> evict_page(uint32_t page_id);
  // Writes every dirty frame, in frame order. Callers sync the log first.
  Result<void> flush_dirty_frames();
  // flush_dirty_frames, then the database file to stable storage.
  Result<void> flush_pool_and_sync();
  // Slots whose version was deleted by a transaction below the horizon.
  std::vector<uint16_t> purgeable_slots(std::size_t frame, uint64_t horizon) const;
  // An empty frame, reclaiming one by the CLOCK rule when none is free.
  Result<std::size_t> choose_victim();
  // Rewrites the format version in the file's header page.
  Result<void> set_format_version(uint16_t version);

  // The log the pool waits for before writing a dirty page; null for none
  // (recovery). Not owned: it must outlive its use by the pool.
  void set_wal_syncer(WalSyncer* syncer) { wal_syncer_ = syncer; }

  std::size_t capacity() const { return frames_.size(); }
  std::size_t clock_hand() const { return clock_hand_; }
  Frame& frame(std::size_t i);
  const Frame& frame(std::size_t i) const;
  // The frame holding the page, if cached; pins are not touched.
  std::optional<std::size_t> cached_frame(uint32_t page_id) const;
  DataFile& file() { return file_; }
  const DataFile& file() const { return file_; }

 private:
  struct PageIdHash {
    uint64_t seed = 0;
    std::size_t operator()(uint32_t id) const;
  };
  using PageTable = std::unordered_map<uint32_t, std::size_t, PageIdHash>;

  BufferPool(DataFile file, std::size_t capacity, uint64_t seed);

  Result<void> write_back(Frame& f);
  void check_index(std::size_t i) const;
  void fill_frame(std::size_t i, SlottedPage page);
  void empty_frame(std::size_t i);
  void set_empty(std::size_t i, bool empty);

  std::vector<Frame> frames_;
  DataFile file_;
  PageTable page_table_;
  std::size_t clock_hand_ = 0;
  WalSyncer* wal_syncer_ = nullptr;
  // Which frames are empty, how many, and the lowest index that may be, so
  // that finding the first empty frame costs no scan of the occupied ones.
  std::vector<bool> empty_;
  std::size_t empty_count_ = 0;
  std::size_t first_empty_ = 0;
  // Serialisation buffer of write-backs, allocated once.
  Bytes scratch_ = Bytes(kPageSize, '\0');
};

// One pin on a frame, released when the guard goes (the pool must not be
// moved while guards point at it). release() hands the pin
// to the caller (for the page handles whose pin outlives the call).
class PinnedFrame {
 public:
  PinnedFrame(BufferPool& pool, std::size_t frame) : pool_(&pool), frame_(frame) {}
  ~PinnedFrame() { reset(); }
  PinnedFrame(PinnedFrame&& other) noexcept
      : pool_(std::exchange(other.pool_, nullptr)), frame_(other.frame_) {}
  PinnedFrame& operator=(PinnedFrame&& other) noexcept {
    if (this != &other) {
      reset();
      pool_ = std::exchange(other.pool_, nullptr);
      frame_ = other.frame_;
    }
    return *this;
  }
  PinnedFrame(const PinnedFrame&) = delete;
  PinnedFrame& operator=(const PinnedFrame&) = delete;

  std::size_t index() const { return frame_; }
  Frame& frame() const { return pool_->frame(frame_); }
  SlottedPage& page() const { return pool_->frame(frame_).page; }
  std::size_t release() {
    pool_ = nullptr;
    return frame_;
  }
  void reset() {
    if (pool_) std::exchange(pool_, nullptr)->unpin_frame(frame_);
  }

 private:
  BufferPool* pool_;
  std::size_t frame_;
};

Result<PinnedFrame> fetch_pinned(BufferPool& pool, uint32_t page_id);
// The new page's id and its pinned frame.
Result<std::pair<uint32_t, PinnedFrame>> new_page_pinned(BufferPool& pool, uint8_t page_type);

// A latch held for the guard's life.
class SharedLatch {
 public:
  static Result<SharedLatch> take(BufferPool& pool, std::size_t frame);
  ~SharedLatch() {
    if (pool_) pool_->release_shared_latch(frame_);
  }
  SharedLatch(SharedLatch&& o) noexcept : pool_(std::exchange(o.pool_, nullptr)), frame_(o.frame_) {}
  SharedLatch& operator=(SharedLatch&&) = delete;
  SharedLatch(const SharedLatch&) = delete;

 private:
  SharedLatch(BufferPool& pool, std::size_t frame) : pool_(&pool), frame_(frame) {}
  BufferPool* pool_;
  std::size_t frame_;
};

class ExclusiveLatch {
 public:
  static Result<ExclusiveLatch> take(BufferPool& pool, std::size_t frame);
  ~ExclusiveLatch() {
    if (pool_) pool_->release_exclusive_latch(frame_);
  }
  ExclusiveLatch(ExclusiveLatch&& o) noexcept
      : pool_(std::exchange(o.pool_, nullptr)), frame_(o.frame_) {}
  ExclusiveLatch& operator=(ExclusiveLatch&&) = delete;
  ExclusiveLatch(const ExclusiveLatch&) = delete;

 private:
  ExclusiveLatch(BufferPool& pool, std::size_t frame) : pool_(&pool), frame_(frame) {}
  BufferPool* pool_;
  std::size_t frame_;
};

}  // namespace zok
