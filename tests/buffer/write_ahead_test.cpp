// The write-ahead rule at eviction: a dirty victim reaches the file only
// after the log is durable up to its page LSN, which eviction arranges itself
// through the pool's WalSyncer.
#include <gtest/gtest.h>

#include <map>

#include "buffer/pool.h"
#include "pool_test_util.h"
#include "support/temp_dir.h"

namespace zok {
namespace {

using test::kDataPage;
using test::no_pins_or_latches;
using test::raw_page_lsn;

const std::string kAllPinned = "все кадры буферного пула закреплены (pin_count > 0)";

// A log as the pool sees it: records are appended (LSNs handed out) and stay
// volatile until a sync, as in sync mode 2 before the commit. Each sync
// notes how many writes the database file had seen when it was asked.
class FakeLog : public WalSyncer {
 public:
  explicit FakeLog(std::string db_path) : db_path_(std::move(db_path)) {}

  uint64_t append() { return next_++; }
  uint64_t durable() const { return durable_; }
  std::size_t sync_count() const { return syncs_.size(); }

  Result<void> sync_wal_through(uint64_t lsn) override {
    ++calls_;
    if (failing_) return other_error("log device gone");
    if (lsn >= next_) return other_error("no such record yet");
    if (lsn >= durable_) {
      durable_ = next_;
      syncs_.push_back({durable_, file_fault_counts(db_path_).writes});
    }
    return {};
  }

  // How many database-file writes had happened when `lsn` became durable;
  // none when it never did.
  std::optional<uint64_t> writes_when_durable(uint64_t lsn) const {
    for (const auto& s : syncs_) {
      if (lsn < s.durable) return s.writes_before;
    }
    return std::nullopt;
  }

  int calls_ = 0;
  bool failing_ = false;

 private:
  struct Sync {
    uint64_t durable;
    uint64_t writes_before;
  };
  std::string db_path_;
  uint64_t next_ = 1;
  uint64_t durable_ = 1;
  std::vector<Sync> syncs_;
};

class WriteAheadTest : public ::testing::Test {
 protected:
  void SetUp() override { arm_file_faults(path_, FileFaultPlan{}); }  // counting only
  void TearDown() override { disarm_all_file_faults(); }

  BufferPool open(std::size_t capacity) {
    auto p = BufferPool::open_buffer_pool(path_, capacity, std::nullopt);
    EXPECT_TRUE(p);
    p->set_wal_syncer(&log_);
    return std::move(*p);
  }
  // A logged insert on a fresh page: the record's LSN is stamped into the
  // page before the frame is marked dirty and unpinned.
  uint32_t logged_insert_on_new_page(BufferPool& pool, std::size_t* frame = nullptr) {
    auto made = new_page_pinned(pool, kDataPage);
    EXPECT_TRUE(made) << (made ? "" : made.error().message);
    if (!made) return 0;
    auto& [id, pin] = *made;
    const uint64_t lsn = log_.append();
    EXPECT_TRUE(mvcc_insert_version(pin.page(), 1, "row on page " + std::to_string(id)));
    pin.page().lsn = lsn;
    pool.mark_frame_dirty(pin.index(), lsn);
    lsn_of_[id] = lsn;
    if (frame) *frame = pin.index();
    return id;
  }

  test::TempDir dir_;
  std::string path_ = dir_.file("db.zok");
  FakeLog log_{path_};
  std::map<uint32_t, uint64_t> lsn_of_;
};

// 3,000 pages changed by one transaction whose records all stay in the log
// buffer, through 2,048 frames: every eviction makes the log durable first.
TEST_F(WriteAheadTest, OneTransactionDirtiesMorePagesThanTheFrames) {
  BufferPool pool = open(kDefaultPoolFrames);
  constexpr int kPages = 3000;
  std::vector<uint32_t> owner(kDefaultPoolFrames, 0);  // page held by each frame
  for (int k = 0; k < kPages; ++k) {
    std::size_t f = 0;
    const uint64_t writes_before = file_fault_counts(path_).writes;
    const uint32_t id = logged_insert_on_new_page(pool, &f);
    ASSERT_NE(id, 0u) << "page " << k;
    const uint64_t writes_after = file_fault_counts(path_).writes;
    if (const uint32_t victim = owner[f]; victim != 0) {
      // The victim reached the file with its LSN...
      const uint64_t lsn = lsn_of_[victim];
      ASSERT_EQ(raw_page_lsn(path_, victim), lsn) << "victim " << victim;
      // ...and the log was durable through it before that write, the last
      // one of this step.
      const auto durable_at = log_.writes_when_durable(lsn);
      ASSERT_TRUE(durable_at) << "victim " << victim;
      ASSERT_LT(*durable_at, writes_after) << "victim " << victim;
      ASSERT_GT(writes_after, writes_before);
    }
    owner[f] = id;
  }
  EXPECT_TRUE(no_pins_or_latches(pool));
  // A sync makes everything appended durable, so the older victims after
  // it need none: the log is synced once, not once per evicted page.
  EXPECT_EQ(log_.calls_, kPages - static_cast<int>(kDefaultPoolFrames));
  EXPECT_EQ(log_.sync_count(), 1u);

  // Commit, then every page reads back with its row.
  log_.append();
  ASSERT_TRUE(pool.flush_pool_and_sync());
  for (const auto& [id, lsn] : lsn_of_) {
    auto pin = fetch_pinned(pool, id);
    ASSERT_TRUE(pin) << id;
    EXPECT_EQ(pin->page().lsn, lsn);
    EXPECT_EQ(pin->page().record(0).substr(16), "row on page " + std::to_string(id));
  }
  EXPECT_TRUE(no_pins_or_latches(pool));
}

TEST_F(WriteAheadTest, FailedSyncPassesOverDirtyFramesAndIsReported) {
  BufferPool pool = open(3);
  std::size_t f0 = 0;
  std::vector<uint32_t> dirty_pages = {logged_insert_on_new_page(pool, &f0),
                                       logged_insert_on_new_page(pool),
                                       logged_insert_on_new_page(pool)};
  log_.failing_ = true;
  const uint32_t pages = pool.file().page_count();

  // Every unpinned frame is dirty and the log cannot be synced: the sync's
  // error, not "all frames pinned".
  auto made = pool.pool_new_page(kDataPage);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message, "log device gone");
  // The new page was allocated, but no dirty page reached the file.
  EXPECT_EQ(pool.file().page_count(), pages + 1);
  for (uint32_t id : dirty_pages) EXPECT_EQ(raw_page_lsn(path_, id), 0u) << id;
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(pool.frame(i).dirty) << i;
  // One failed sync is enough to pass over the frames that need it.
  EXPECT_EQ(log_.calls_, 1);

  // A clean unpinned frame is taken instead of a dirty one.
  pool.frame(f0).dirty = false;
  pool.frame(f0).rec_lsn.reset();
  auto next = pool.pool_new_page(kDataPage);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->second, f0);
  pool.unpin_frame(next->second);

  // Everything pinned is still reported as such.
  log_.failing_ = false;
  std::vector<PinnedFrame> pins;
  for (std::size_t i = 0; i < 3; ++i) {
    pins.push_back(fetch_pinned(pool, pool.frame(i).page.page_id).value());
  }
  auto none = pool.pool_new_page(kDataPage);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), (EngineError{ErrorKind::OutOfMemory, kAllPinned}));
  pins.clear();
  EXPECT_TRUE(no_pins_or_latches(pool));
}

TEST_F(WriteAheadTest, PageStampedBeyondTheLogIsNotWritten) {
  BufferPool pool = open(1);
  auto [id, f] = pool.pool_new_page(kDataPage).value();
  ASSERT_TRUE(mvcc_insert_version(pool.frame(f).page, 1, "x"));
  pool.frame(f).page.lsn = 50;  // no record 50 in the log
  pool.mark_frame_dirty(f, 50);
  pool.unpin_frame(f);
  auto made = pool.pool_new_page(kDataPage);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message, "no such record yet");
  EXPECT_EQ(pool.cached_frame(id), std::optional<std::size_t>(f));
  EXPECT_NE(raw_page_lsn(path_, id), 50u);
}

// Recovery's pool has no syncer: its page writes are not held back.
TEST_F(WriteAheadTest, WithoutASyncerVictimsAreWrittenAtOnce) {
  BufferPool pool = open(1);
  pool.set_wal_syncer(nullptr);
  std::size_t f = 0;
  const uint32_t id = logged_insert_on_new_page(pool, &f);
  pool.unpin_frame(f);
  ASSERT_TRUE(pool.pool_new_page(kDataPage));
  EXPECT_EQ(raw_page_lsn(path_, id), lsn_of_[id]);
  EXPECT_EQ(log_.calls_, 0);
}

// Changes without a log record (LSN 0) need no sync.
TEST_F(WriteAheadTest, UnloggedChangesDoNotAskTheLog) {
  BufferPool pool = open(1);
  auto [id, f] = pool.pool_new_page(kDataPage).value();
  ASSERT_TRUE(page_insert(pool.frame(f).page, "toast chunk"));
  pool.mark_frame_dirty(f, 0);
  pool.unpin_frame(f);
  ASSERT_TRUE(pool.pool_new_page(kDataPage));
  EXPECT_EQ(log_.calls_, 0);
  EXPECT_FALSE(pool.cached_frame(id));
}

}  // namespace
}  // namespace zok
