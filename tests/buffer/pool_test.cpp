/*
 * Exercises a page cache over a file: which frame gives way to a new page, when changed pages
 * reach the file, and what stays unchanged after an error. The fixture gives a test its own
 * temporary file, and seed_pages fills it through a pool that is closed again, so the pool under
 * test starts cold. Tests compare two views, the pool's frames and the file's bytes, which
 * raw_page reads past the pool. Faults armed on the path make a chosen write fail. Pins have to be
 * released before no_pins_or_latches is checked at the end of a test.
 */
#include "buffer/pool.h"

#include <gtest/gtest.h>

#include "fault/fault.h"
#include "pool_test_util.h"
#include "support/temp_dir.h"

namespace zok {
namespace {

using test::kDataPage;
using test::kFreePage;
using test::kIndexPage;
using test::make_written_data_page;
using test::no_pins_or_latches;
using test::raw_page;

// Compared in full, for a failed fetch as well as for a failed new page.
const std::string kAllPinned = "все кадры буферного пула закреплены (pin_count > 0)";

class PoolTest : public ::testing::Test {
 protected:
  // A failing ASSERT leaves the test body at once, perhaps between arming a fault and disarming
  // it. Clearing here keeps the fault from reaching the next test.
  void TearDown() override {
    disarm_all_file_faults();
    clear_thread_crash_override();
  }
  // Opening uses the same path each time, so a second pool in a test sees what the first one left
  // in the file.
  BufferPool open(std::size_t capacity) {
    auto p = BufferPool::open_buffer_pool(path_, capacity, std::nullopt);
    EXPECT_TRUE(p) << (p ? "" : p.error().message);
    return std::move(*p);
  }
  // Pages 1..n in the file, each holding one version, none cached.
  std::vector<uint32_t> seed_pages(std::size_t n) {
    std::vector<uint32_t> ids;
    {
      // The inner scope destroys this pool before the ids are returned. Page 0 is the file header,
      // so the ids start at 1.
      BufferPool pool = open(4);
      for (std::size_t i = 0; i < n; ++i) {
        ids.push_back(make_written_data_page(pool, "row " + std::to_string(i)));
      }
    }
    return ids;
  }
  // Must stay declared before path_, whose initializer calls it; members are initialized in
  // declaration order.
  test::TempDir dir_;
  std::string path_ = dir_.file("db.zok");
};

TEST_F(PoolTest, OpenCreatesTheFileWhenMissingAndOpensItOtherwise) {
  {
    BufferPool pool = open(8);
    EXPECT_EQ(pool.capacity(), 8u);
    EXPECT_EQ(pool.clock_hand(), 0u);
    // A fresh file holds just the header page. The new page makes it two, and finding two after
    // reopening shows that the existing file was not created anew.
    EXPECT_EQ(pool.file().page_count(), 1u);
    ASSERT_TRUE(pool.pool_new_page(kDataPage));
  }
  BufferPool again = open(8);
  EXPECT_EQ(again.file().page_count(), 2u);
}

TEST_F(PoolTest, CachedFetchPinsAgainAndReadsNothing) {
  const uint32_t id = seed_pages(1)[0];
  BufferPool pool = open(4);
  const std::size_t i = pool.pool_fetch(id).value();
  // Damage the file copy: a second fetch that read it would fail.
  test::write_raw_page(path_, id, Bytes(kPageSize, '\x07'));
  // Success at the same index shows the cached frame was used, and the pin count goes from 1 to 2.
  ASSERT_EQ(pool.pool_fetch(id).value(), i);
  EXPECT_EQ(pool.frame(i).pin_count, 2u);
  EXPECT_TRUE(pool.frame(i).referenced);
  pool.unpin_frame(i);
  pool.unpin_frame(i);
  EXPECT_EQ(pool.frame(i).pin_count, 0u);
  // One unpin more than there were pins: the count has to stay at 0 and not wrap around.
  pool.unpin_frame(i);
  EXPECT_EQ(pool.frame(i).pin_count, 0u);
  pool.unpin_frame(3);  // an empty frame is left alone
  EXPECT_FALSE(pool.frame(3).occupied);
}

TEST_F(PoolTest, AllFramesPinnedFailsUntilOneIsUnpinned) {
  const auto ids = seed_pages(4);
  BufferPool pool = open(3);
  std::vector<PinnedFrame> pins;
  // Three pins fill the three frames, so the fourth seeded page has nowhere to go.
  for (int k = 0; k < 3; ++k) pins.push_back(fetch_pinned(pool, ids[k]).value());

  auto fetch = pool.pool_fetch(ids[3]);
  ASSERT_FALSE(fetch);
  EXPECT_EQ(fetch.error(), (EngineError{ErrorKind::OutOfMemory, kAllPinned}));
  EXPECT_FALSE(pool.cached_frame(ids[3]));
  // Four seeded pages and the header make five here, so the failed pool_new_page leaves six.
  const uint32_t pages_before = pool.file().page_count();
  auto made = pool.pool_new_page(kDataPage);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), (EngineError{ErrorKind::OutOfMemory, kAllPinned}));
  // The page allocated before the failure stays allocated.
  EXPECT_EQ(pool.file().page_count(), pages_before + 1);

  // The index is read while the pin still holds its frame. Once released, that frame is the sole
  // candidate, so the fetch must land in it whatever the hand and the reference bits say.
  const std::size_t freed = pins[1].index();
  pins[1].reset();
  auto again = fetch_pinned(pool, ids[3]);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->index(), freed);
  EXPECT_FALSE(pool.cached_frame(ids[1]));
  // Both the remaining pins and the new one have to go before the final check.
  pins.clear();
  again->reset();
  EXPECT_TRUE(no_pins_or_latches(pool));
}

// The CLOCK walk over four full frames, the hand at 0 and every frame
// referenced unless a case says otherwise.
TEST_F(PoolTest, ClockSweepCases) {
  const auto ids = seed_pages(5);
  struct Case {
    const char* name;
    std::vector<bool> pinned;
    std::vector<bool> referenced;
    std::size_t victim;
    std::size_t hand_after;
  };
  // A sweep skips pinned frames, clears the bit of referenced ones and takes the first unpinned
  // frame whose bit is already clear. With all bits set, frames 0 to 3 lose theirs, the hand
  // returns to 0 and frame 0 is taken, leaving the hand at 1. In the last case frame 3 is cleared
  // on the first round and taken on the second, and the hand wraps from 3 to 0.
  const Case kCases[] = {
      {"all referenced: second sweep takes the start", {0, 0, 0, 0}, {1, 1, 1, 1}, 0, 1},
      {"pinned start is passed over", {1, 0, 0, 0}, {1, 1, 1, 1}, 1, 2},
      {"first unreferenced frame", {0, 0, 0, 0}, {1, 1, 0, 1}, 2, 3},
      {"only the last is free", {1, 1, 1, 0}, {1, 1, 1, 1}, 3, 0},
  };
  for (const auto& c : kCases) {
    // A new pool for each case puts the hand back at 0.
    BufferPool pool = open(4);
    for (std::size_t k = 0; k < 4; ++k) {
      const std::size_t i = pool.pool_fetch(ids[k]).value();
      // Empty frames are filled in order, so frame k holds ids[k] and the victim's index also
      // names the page that must be gone.
      ASSERT_EQ(i, k);
      Frame& f = pool.frame(i);
      // Set after the fetch, because the fetch itself marks the frame as referenced.
      f.referenced = c.referenced[k];
      if (!c.pinned[k]) pool.unpin_frame(i);
    }
    const std::size_t got = pool.pool_fetch(ids[4]).value();
    EXPECT_EQ(got, c.victim) << c.name;
    EXPECT_EQ(pool.clock_hand(), c.hand_after) << c.name;
    EXPECT_FALSE(pool.cached_frame(ids[c.victim])) << c.name;
    for (std::size_t k = 0; k < 4; ++k) {
      // The victim's frame now belongs to the fifth page, so its old bit says nothing.
      if (k == c.victim) continue;
      // Pinned frames keep their bit; unpinned ones passed over lose it.
      if (c.pinned[k]) {
        EXPECT_EQ(pool.frame(k).referenced, c.referenced[k]) << c.name << k;
      }
    }
    pool.unpin_frame(got);
    for (std::size_t k = 0; k < 4; ++k) {
      // Releases the pins the case left in place, which the check below would otherwise count.
      if (c.pinned[k] && k != c.victim) pool.unpin_frame(k);
    }
    EXPECT_TRUE(no_pins_or_latches(pool)) << c.name;
  }
}

TEST_F(PoolTest, DirtyVictimIsWrittenBeforeItsFrameIsReused) {
  const auto ids = seed_pages(2);
  // With a single frame, fetching the second page has to evict the first.
  BufferPool pool = open(1);
  {
    // The scope drops the pin; a frame still pinned could not be evicted.
    auto pin = fetch_pinned(pool, ids[0]).value();
    ASSERT_TRUE(mvcc_insert_version(pin.page(), 2, "second row"));
    pool.mark_frame_dirty(pin.index(), 0);
  }
  ASSERT_TRUE(pool.pool_fetch(ids[1]));
  pool.unpin_frame(0);
  auto on_disk = parse_page(raw_page(path_, ids[0]));
  ASSERT_TRUE(on_disk);
  // The seeded row and the second one. Reading the file directly shows that the change was written
  // and not merely kept in memory.
  EXPECT_EQ(on_disk->slot_count, 2u);
  EXPECT_TRUE(no_pins_or_latches(pool));
}

TEST_F(PoolTest, DirtyVictimWhoseWriteFailsStaysCachedAndDirty) {
  const auto ids = seed_pages(2);
  BufferPool pool = open(1);
  {
    auto pin = fetch_pinned(pool, ids[0]).value();
    ASSERT_TRUE(mvcc_insert_version(pin.page(), 2, "second row"));
    pool.mark_frame_dirty(pin.index(), 0);
  }
  // With the bit cleared, the hand can take this frame at its first look.
  pool.frame(0).referenced = false;
  // Armed after the setup, so the first write to fail is the one that should save the victim.
  arm_file_faults(path_, FileFaultPlan{.fail_write_at = 1});
  auto fetch = pool.pool_fetch(ids[1]);
  ASSERT_FALSE(fetch);
  disarm_file_faults(path_);
  // The file still lacks the second row, so the frame is its sole copy. It must stay mapped and
  // dirty with its rec_lsn, or the change would be lost and no later flush would retry it.
  EXPECT_EQ(pool.cached_frame(ids[0]), std::optional<std::size_t>(0));
  EXPECT_TRUE(pool.frame(0).dirty);
  EXPECT_EQ(pool.frame(0).rec_lsn, std::optional<uint64_t>(0));
  EXPECT_EQ(pool.frame(0).page.slot_count, 2u);
  EXPECT_FALSE(pool.cached_frame(ids[1]));
  EXPECT_TRUE(no_pins_or_latches(pool));
}

TEST_F(PoolTest, FetchOfABadPageLeavesNoTrace) {
  const auto ids = seed_pages(2);
  // Both pages are damaged in the file alone: the first claims page id 9, the second has an
  // unknown type in byte 0. Page 99 lies beyond a file of three pages, the header and two seeded
  // ones.
  Bytes wrong_id = raw_page(path_, ids[0]);
  store_u32(wrong_id.data() + kPageIdOffset, 9);
  Bytes bad_type = raw_page(path_, ids[1]);
  bad_type[0] = 7;
  test::write_raw_page(path_, ids[0], wrong_id);
  test::write_raw_page(path_, ids[1], bad_type);
  struct Case {
    uint32_t id;
    std::string message;
  };
  const Case kCases[] = {
      {ids[0], "page_id не совпадает: ожидали 1, в заголовке 9"},
      {ids[1], "ошибка разбора страницы: неизвестный тип страницы: 0x07"},
      {99, "страница 99 не существует (всего 3)"},
  };
  BufferPool pool = open(2);
  for (const auto& c : kCases) {
    auto fetch = pool.pool_fetch(c.id);
    ASSERT_FALSE(fetch) << c.message;
    EXPECT_EQ(fetch.error().message, c.message);
    EXPECT_FALSE(pool.cached_frame(c.id));
    // A failed load must not leave a half-filled frame occupied, which would use up one of the two
    // frames.
    EXPECT_FALSE(pool.frame(0).occupied);
    EXPECT_FALSE(pool.frame(1).occupied);
  }
  // Asking again fails again, so the bad page was not cached by the first attempt.
  EXPECT_EQ(pool.pool_fetch(ids[0]).error().kind, ErrorKind::InvalidData);
}

TEST_F(PoolTest, NewPageIsAnEmptyPinnedCleanPage) {
  BufferPool pool = open(2);
  auto [id, i] = pool.pool_new_page(kDataPage).value();
  const Frame& f = pool.frame(i);
  // The header takes page 0, so the first page allocated is 1.
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(f.pin_count, 1u);
  EXPECT_FALSE(f.dirty);
  EXPECT_FALSE(f.rec_lsn);
  EXPECT_TRUE(f.referenced);
  EXPECT_EQ(f.page.page_id, id);
  EXPECT_EQ(f.page.page_type, kDataPage);
  EXPECT_EQ(f.page.slot_count, 0u);
  EXPECT_EQ(f.page.free_space_start, 21u);
  EXPECT_EQ(f.page.upper, 4068u);
  EXPECT_EQ(f.page.lsn, 0u);
  // The page's values sit in the parsed fields; the stored image is expected to be still zero at
  // this point.
  EXPECT_EQ(f.page.image, Bytes(kPageSize, '\0'));
  pool.unpin_frame(i);
}

TEST_F(PoolTest, MarkDirtyKeepsTheFirstRecLsn) {
  BufferPool pool = open(2);
  auto [id, i] = pool.pool_new_page(kDataPage).value();
  // The first logged change sets rec_lsn to 7, and neither 9 nor 0 moves it. The flush clears it
  // together with the dirty flag. From then on 0 is taken as a placeholder that 11 replaces, and
  // 12 leaves the 11 alone.
  pool.mark_frame_dirty(i, 7);
  pool.mark_frame_dirty(i, 9);
  EXPECT_TRUE(pool.frame(i).dirty);
  EXPECT_EQ(pool.frame(i).rec_lsn, std::optional<uint64_t>(7));
  pool.mark_frame_dirty(i, 0);  // an unlogged change keeps the first record
  EXPECT_EQ(pool.frame(i).rec_lsn, std::optional<uint64_t>(7));
  ASSERT_TRUE(pool.flush_dirty_frames());
  EXPECT_FALSE(pool.frame(i).dirty);
  EXPECT_FALSE(pool.frame(i).rec_lsn);
  // After an unlogged change first, the first logged one is where redo must
  // start: a checkpoint would otherwise leave it out of its redo range.
  pool.mark_frame_dirty(i, 0);
  EXPECT_EQ(pool.frame(i).rec_lsn, std::optional<uint64_t>(0));
  pool.mark_frame_dirty(i, 11);
  pool.mark_frame_dirty(i, 12);
  EXPECT_EQ(pool.frame(i).rec_lsn, std::optional<uint64_t>(11));
  pool.unpin_frame(i);
  (void)id;
}

// Here evicting also frees the page in the file, unlike the eviction a fetch causes, which writes
// the victim back and keeps the page.
TEST_F(PoolTest, EvictPageCases) {
  const auto ids = seed_pages(3);
  BufferPool pool = open(4);
  // Dirty and unpinned: the change is dropped and the page freed.
  {
    auto pin = fetch_pinned(pool, ids[0]).value();
    ASSERT_TRUE(mvcc_insert_version(pin.page(), 2, "lost"));
    pool.mark_frame_dirty(pin.index(), 0);
  }
  ASSERT_TRUE(pool.evict_page(ids[0]));
  EXPECT_FALSE(pool.cached_frame(ids[0]));
  // Byte 0 of a stored page is its type, so this reads the free mark straight from the file.
  EXPECT_EQ(raw_page(path_, ids[0])[0], kFreePage);

  // Pinned: refused, nothing changes.
  auto pin = fetch_pinned(pool, ids[1]).value();
  // Kept to show that the refusal left the file's bytes as they were.
  const Bytes before = raw_page(path_, ids[1]);
  auto busy = pool.evict_page(ids[1]);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), (EngineError{ErrorKind::ResourceBusy,
                                       "страница " + std::to_string(ids[1]) + " закреплена (pin=1)"}));
  EXPECT_EQ(pool.cached_frame(ids[1]), std::optional<std::size_t>(pin.index()));
  EXPECT_EQ(pool.frame(pin.index()).pin_count, 1u);
  EXPECT_EQ(raw_page(path_, ids[1]), before);
  pin.reset();

  // Uncached: only freed.
  ASSERT_TRUE(pool.evict_page(ids[2]));
  EXPECT_EQ(raw_page(path_, ids[2])[0], kFreePage);
  EXPECT_FALSE(pool.cached_frame(ids[2]));
  EXPECT_TRUE(no_pins_or_latches(pool));
}

// Builds an index page that is valid in its header but filled from byte 21, where a new page's
// free space starts. The filling makes a comparison fail if just the header was written.
Bytes index_image(uint32_t id, char fill) {
  SlottedPage p = new_slotted_page(id, kIndexPage);
  Bytes img = serialize_page(p);
  for (std::size_t k = 21; k < 200; ++k) img[k] = fill;
  return img;
}

TEST_F(PoolTest, InstallIndexPageChecksTheExistingType) {
  const auto ids = seed_pages(4);  // data pages 1..4
  BufferPool pool = open(8);
  const uint32_t free_id = ids[3];
  // Freeing page 4 and allocating again returns the same number, now as an index page. That yields
  // an index page beside data pages 1 to 3, and a further page is made and freed to serve as the
  // free target.
  ASSERT_TRUE(pool.evict_page(free_id));           // now a free page
  auto [index_id, f] = pool.pool_new_page(kIndexPage).value();  // the free page, reused
  ASSERT_EQ(index_id, free_id);
  pool.unpin_frame(f);
  const uint32_t fresh_free = make_written_data_page(pool, "x");
  ASSERT_TRUE(pool.evict_page(fresh_free));

  struct Case {
    const char* name;
    uint32_t id;
    bool cached;
    std::string error;  // empty: accepted
  };
  const Case kCases[] = {
      {"onto a data page", ids[1], false,
       "refusing Index write onto page " + std::to_string(ids[1]) + " (type 0x03)"},
      {"onto a cached data page", ids[2], true,
       "refusing Index write onto page " + std::to_string(ids[2]) + " (type 0x03)"},
      {"page 1 is not tested", ids[0], false, ""},
      {"onto a cached new index page", index_id, true, ""},
      {"onto a free page", fresh_free, false, ""},
  };
  for (const auto& c : kCases) {
    // Loads the page and drops the pin at once, so it is cached but unpinned when the install
    // runs.
    if (c.cached && !pool.cached_frame(c.id)) pool.unpin_frame(pool.pool_fetch(c.id).value());
    const Bytes before = raw_page(path_, c.id);
    const Bytes img = index_image(c.id, 'i');
    auto r = pool.install_index_page(c.id, img);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message;
      EXPECT_EQ(raw_page(path_, c.id), img) << c.name;
      // An accepted install has to update a cached copy as well. It is clean, because frame and
      // file now hold the same image.
      if (auto i = pool.cached_frame(c.id)) {
        EXPECT_EQ(pool.frame(*i).page.image, img) << c.name;
        EXPECT_FALSE(pool.frame(*i).dirty) << c.name;
        EXPECT_EQ(pool.frame(*i).page.page_type, kIndexPage) << c.name;
      }
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), (EngineError{ErrorKind::InvalidData, c.error})) << c.name;
      // A refusal comes before the write, so the page in the file is unchanged.
      EXPECT_EQ(raw_page(path_, c.id), before) << c.name;
    }
  }
  // Non-index images and pages 0 and 1 skip the type test.
  Bytes free_img = serialize_page(new_slotted_page(ids[1], kFreePage));
  EXPECT_TRUE(pool.install_index_page(ids[1], free_img));
  EXPECT_TRUE(no_pins_or_latches(pool));
}

TEST_F(PoolTest, InstallingAnEarlierDataImageReplacesTheCachedCopyWhole) {
  const uint32_t id = seed_pages(1)[0];
  BufferPool pool = open(4);
  // Taken before the change, this image has one slot; the cached page then grows to two and is
  // dirty at LSN 44.
  const Bytes earlier = raw_page(path_, id);
  auto pin = fetch_pinned(pool, id).value();
  ASSERT_TRUE(mvcc_insert_version(pin.page(), 5, "later row"));
  pin.page().lsn = 44;
  pool.mark_frame_dirty(pin.index(), 44);
  // The frame keeps its pin across the install.
  ASSERT_TRUE(pool.install_index_page(id, earlier));
  // The pin holder sees the replaced page through the same frame. No dirty flag or rec_lsn may
  // remain, since a later flush has nothing left to write.
  const Frame& f = pin.frame();
  EXPECT_EQ(f.pin_count, 1u);
  EXPECT_FALSE(f.dirty);
  EXPECT_FALSE(f.rec_lsn);
  EXPECT_EQ(f.page.slot_count, 1u);
  EXPECT_EQ(serialize_page(f.page), earlier);
  pin.reset();
  EXPECT_TRUE(no_pins_or_latches(pool));
}

TEST_F(PoolTest, FailedInstallLeavesTheCachedCopyAlone) {
  const uint32_t id = seed_pages(1)[0];
  BufferPool pool = open(4);
  const std::size_t i = pool.pool_fetch(id).value();
  pool.unpin_frame(i);
  const Bytes cached = pool.frame(i).page.image;
  // A free page image differs in type from the cached data page, so the type check below would
  // show a replaced copy.
  Bytes img = serialize_page(new_slotted_page(id, kFreePage));
  arm_file_faults(path_, FileFaultPlan{.fail_write_at = 1});
  ASSERT_FALSE(pool.install_index_page(id, img));
  disarm_file_faults(path_);
  // The write failed, so the cached page must go on matching the file, not the image that never
  // got there.
  EXPECT_EQ(pool.frame(i).page.image, cached);
  EXPECT_EQ(pool.frame(i).page.page_type, kDataPage);
}

// An image that does not parse cannot become a cached page: a pinned copy
// refuses it, an unpinned one is dropped so that the next fetch reports it.
TEST_F(PoolTest, UnparsableImageOverACachedPage) {
  const auto ids = seed_pages(2);
  BufferPool pool = open(4);
  Bytes garbage(kPageSize, '\0');
  garbage[0] = 7;
  // The pin is what makes the first install fail: its holder cannot have the page taken away, and
  // the image cannot be parsed into the frame.
  auto pin = fetch_pinned(pool, ids[0]).value();
  const Bytes before = raw_page(path_, ids[0]);
  auto refused = pool.install_index_page(ids[0], garbage);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::InvalidData);
  EXPECT_EQ(raw_page(path_, ids[0]), before);
  pin.reset();

  // Cached but unpinned, for the second half of the rule.
  pool.unpin_frame(pool.pool_fetch(ids[1]).value());
  ASSERT_TRUE(pool.install_index_page(ids[1], garbage));
  // The file accepts the bytes while the cached copy is dropped; keeping it would hide the new
  // content from later fetches.
  EXPECT_FALSE(pool.cached_frame(ids[1]));
  EXPECT_EQ(raw_page(path_, ids[1]), garbage);
  EXPECT_EQ(pool.pool_fetch(ids[1]).error().message,
            "ошибка разбора страницы: неизвестный тип страницы: 0x07");
  EXPECT_TRUE(no_pins_or_latches(pool));
}

TEST_F(PoolTest, FlushWritesDirtyFramesPinnedOrNotInFrameOrder) {
  BufferPool pool = open(4);
  std::vector<uint32_t> ids;
  for (int k = 0; k < 4; ++k) {
    auto [id, i] = pool.pool_new_page(kDataPage).value();
    ids.push_back(id);
    // Frame 1 stays clean, so the flush has frames 0, 2 and 3 to write.
    if (k != 1) {
      ASSERT_TRUE(mvcc_insert_version(pool.frame(i).page, 1, "r"));
      pool.mark_frame_dirty(i, 0);
    }
    if (k != 2) pool.unpin_frame(i);  // frame 2 stays pinned
  }
  // Hit counts live as long as the thread, so compare against a start.
  set_thread_crash_override(std::string(kFaultCheckpointMidFlush), UINT64_MAX);
  const uint64_t start = thread_crash_hits(kFaultCheckpointMidFlush);
  // The second page write fails: frame 0 is written, frames 2 and 3 not.
  arm_file_faults(path_, FileFaultPlan{.fail_write_at = 2});
  ASSERT_FALSE(pool.flush_dirty_frames());
  disarm_file_faults(path_);
  // One hit for frame 0 and one for frame 2, whose write then failed: the point is passed before
  // the write. Frame 3 was not reached.
  EXPECT_EQ(thread_crash_hits(kFaultCheckpointMidFlush) - start, 2u);
  EXPECT_FALSE(pool.frame(0).dirty);
  EXPECT_TRUE(pool.frame(2).dirty);
  EXPECT_TRUE(pool.frame(3).dirty);

  // Writes frames 2 and 3, which failed or were not reached before. Frame 0 is already clean, so
  // the hits rise from 2 to 4.
  ASSERT_TRUE(pool.flush_pool_and_sync());
  EXPECT_EQ(thread_crash_hits(kFaultCheckpointMidFlush) - start, 4u);  // one per dirty frame
  for (int k : {0, 2, 3}) {
    EXPECT_FALSE(pool.frame(k).dirty);
    EXPECT_EQ(parse_page(raw_page(path_, ids[k]))->slot_count, 1u) << k;
  }
  pool.unpin_frame(2);
  EXPECT_TRUE(no_pins_or_latches(pool));
}

TEST_F(PoolTest, PurgeableSlots) {
  BufferPool pool = open(2);
  auto [id, i] = pool.pool_new_page(kDataPage).value();
  SlottedPage& p = pool.frame(i).page;
  struct Row {
    Bytes record;
    bool purgeable;  // with horizon 10
  };
  // A version can go when its deleter is set and lies below the horizon. With horizon 10, deleters
  // 5 and 9 qualify, 10 and 11 do not, and 0 means not deleted.
  const Row kRows[] = {
      {make_version_record(1, 0, "live"), false},
      {make_version_record(1, 5, "deleted below horizon"), true},
      {make_version_record(1, 10, "deleted at horizon"), false},
      {make_version_record(1, 11, "deleted above"), false},
      {Bytes(15, '\x01'), false},  // too short to carry a deleter
      {make_version_record(2, 9, ""), true},
  };
  std::vector<uint16_t> want;
  for (const auto& r : kRows) {
    const uint16_t slot = page_insert(p, r.record).value();
    if (r.purgeable) want.push_back(slot);
  }
  // An emptied slot is skipped even though its old bytes remain.
  p.slots[1].length = 0;
  // The wanted slots were 1 and 5; emptying slot 1 leaves just 5.
  want.erase(want.begin());
  EXPECT_EQ(pool.purgeable_slots(i, 10), want);
  // No deleter is below 0, so a horizon of 0 gives nothing to purge.
  EXPECT_TRUE(pool.purgeable_slots(i, 0).empty());
  pool.unpin_frame(i);
  EXPECT_TRUE(pool.purgeable_slots(1, 10).empty());  // empty frame
  (void)id;
}

TEST_F(PoolTest, LatchRules) {
  BufferPool pool = open(2);
  auto [id, i] = pool.pool_new_page(kDataPage).value();
  (void)id;
  // One page occupies frame 0, so frame 1 is empty and has nothing to latch.
  EXPECT_EQ(pool.latch_shared(1).error(), (EngineError{ErrorKind::NotFound, "frame empty"}));
  EXPECT_EQ(pool.latch_exclusive(1).error(), (EngineError{ErrorKind::NotFound, "frame empty"}));
  {
    // Shared latches coexist and are counted. An exclusive request is refused at once with
    // WouldBlock and does not wait.
    auto s1 = SharedLatch::take(pool, i);
    auto s2 = SharedLatch::take(pool, i);
    ASSERT_TRUE(s1 && s2);
    EXPECT_EQ(pool.frame(i).shared_latches, 2u);
    EXPECT_EQ(pool.latch_exclusive(i).error(),
              (EngineError{ErrorKind::WouldBlock, "страница занята latch"}));
  }
  {
    // Succeeds because both shared guards were released at the end of their scope. While it is
    // held, shared and further exclusive requests are refused.
    auto x = ExclusiveLatch::take(pool, i);
    ASSERT_TRUE(x);
    EXPECT_EQ(pool.latch_shared(i).error(),
              (EngineError{ErrorKind::WouldBlock, "страница занята exclusive latch"}));
    EXPECT_FALSE(ExclusiveLatch::take(pool, i));
  }
  pool.release_shared_latch(i);  // not below 0
  EXPECT_EQ(pool.frame(i).shared_latches, 0u);
  pool.unpin_frame(i);
  EXPECT_TRUE(no_pins_or_latches(pool));
}

TEST_F(PoolTest, ReadPageImageDoesNotCacheOrPin) {
  const uint32_t id = seed_pages(1)[0];
  BufferPool pool = open(2);
  // Read before the page is fetched, so the image has to come from the file and must leave no
  // cached frame behind.
  auto img = pool.read_page_image(id);
  ASSERT_TRUE(img);
  EXPECT_EQ(*img, raw_page(path_, id));
  EXPECT_FALSE(pool.cached_frame(id));
  const std::size_t i = pool.pool_fetch(id).value();
  // A change made in memory shows in the image handed out, header and slot
  // directory included: callers take it as the page's stored form (undo
  // before-images, catalog loads), so stale header bytes would corrupt them.
  ASSERT_TRUE(mvcc_insert_version(pool.frame(i).page, 3, "in memory"));
  auto cached = pool.read_page_image(id);
  ASSERT_TRUE(cached);
  EXPECT_EQ(*cached, serialize_page(pool.frame(i).page));
  // The seeded row and the one added in memory, counted in the image's own header bytes.
  EXPECT_EQ(load_u16(cached->data() + kSlotCountOffset), 2u);
  // The single pin is the fetch's own; handing out the image added none.
  EXPECT_EQ(pool.frame(i).pin_count, 1u);
  pool.unpin_frame(i);
}

TEST_F(PoolTest, SetFormatVersionRewritesTheHeader) {
  BufferPool pool = open(2);
  ASSERT_TRUE(pool.set_format_version(1));
  // Checked in the raw bytes of page 0, so the new version has reached the file and is not just
  // held in memory.
  EXPECT_EQ(load_u16(raw_page(path_, 0).data() + kHeaderVersionOffset), 1u);
  ASSERT_TRUE(pool.set_format_version(2));
  // The file was just shown to hold 1, so reading 2 can only come from the second call.
  EXPECT_EQ(pool.file().read_header()->version, 2u);
}

TEST_F(PoolTest, SealedPoolRoundTripsThroughEviction) {
  const PageKey key = parse_key_hex(std::string(64, '7')).value();
  // A single frame forces each page out when the other is needed, so the reads below have to go
  // through the file.
  auto pool = std::move(BufferPool::open_buffer_pool(path_, 1, key).value());
  const uint32_t a = make_written_data_page(pool, "secret row one");
  const uint32_t b = make_written_data_page(pool, "secret row two");
  // The row text must not be readable in the stored bytes.
  EXPECT_EQ(raw_page(path_, a).find("secret"), std::string::npos);
  auto pin = fetch_pinned(pool, a).value();
  // The page comes back with its version header and its text intact, so sealing on the way out and
  // opening on the way in match.
  EXPECT_EQ(version_xmin(pin.page().record(0)), 1u);
  EXPECT_NE(pin.page().record(0).find("secret row one"), std::string::npos);
  // The one frame has to be free before the second page can be loaded.
  pin.reset();
  EXPECT_TRUE(fetch_pinned(pool, b));
}

}  // namespace
}  // namespace zok
