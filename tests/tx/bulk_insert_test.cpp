// Bulk insert: page groups, the log form of each sync mode, failures, and
// the undo of a group logged as one page image, which must remove exactly
// the group's rows and nothing another transaction wrote meanwhile.
#include <gtest/gtest.h>

#include "fault/fault.h"
#include "tx_test_util.h"

namespace zok {
namespace {

using test::TxTest;

class BulkInsertTest : public TxTest {
 protected:
  void set_mode(SyncMode m) { tm().sync_mode = static_cast<uint8_t>(m); }
  void flush_all() {
    ASSERT_TRUE(tm().sync_wal());
    auto pool = tm().lock_pool();
    ASSERT_TRUE(pool->flush_pool_and_sync());
  }
  static std::vector<std::string> live_payloads(const SlottedPage& page) {
    std::vector<std::string> out;
    for (uint16_t s = 0; s < page.slot_count; ++s) {
      if (page.slots[s].length >= kVersionHeaderSize) out.push_back(payload_at(page, s));
    }
    return out;
  }
};

TEST_F(BulkInsertTest, GroupsByRunsOfOnePageAndLogsByMode) {
  struct Case {
    SyncMode mode;
    std::vector<WalKind> records;
  };
  const Case kCases[] = {
      {SyncMode::FlushAndSync, {WalKind::Insert, WalKind::Insert, WalKind::Insert, WalKind::Insert}},
      {SyncMode::FlushSyncEvery, {WalKind::Insert, WalKind::Insert, WalKind::Insert, WalKind::Insert}},
      {SyncMode::NoFlush, {WalKind::DataPageImage, WalKind::DataPageImage, WalKind::DataPageImage}},
  };
  for (const auto& c : kCases) {
    open_fresh();
    set_mode(c.mode);
    const uint32_t a = new_page();
    const uint32_t b = new_page();
    const uint64_t t = begin();
    auto slots = tm().bulk_insert(t, {{a, "r0"}, {a, "r1"}, {b, "r2"}, {a, "r3"}});
    ASSERT_TRUE(slots) << slots.error().message;
    EXPECT_EQ(*slots, (std::vector<uint16_t>{0, 1, 0, 2}));
    auto log = records_of(t);
    ASSERT_FALSE(log.empty());
    log.erase(log.begin());  // Begin
    std::vector<WalKind> kinds;
    for (const auto& r : log) kinds.push_back(r.kind);
    EXPECT_EQ(kinds, c.records) << int(c.mode);
    const auto undo = tm().tx_entry(t)->undo;
    if (c.mode == SyncMode::NoFlush) {
      ASSERT_EQ(undo.size(), 3u);
      const std::vector<uint32_t> pages = {a, b, a};
      const std::vector<std::vector<uint16_t>> groups = {{0, 1}, {0}, {2}};
      for (std::size_t g = 0; g < 3; ++g) {
        EXPECT_EQ(log[g].page, pages[g]);
        EXPECT_EQ(log[g].slot, 0u);
        EXPECT_TRUE(undo[g].is_bulk_group());
        EXPECT_EQ(undo[g].added_slots, groups[g]);
        EXPECT_EQ(undo[g].lsn, log[g].lsn);
        // After-image: the stored page with the record's own LSN.
        auto after = parse_page(log[g].blob_b).value();
        EXPECT_EQ(after.lsn, log[g].lsn);
        EXPECT_EQ(parse_page(log[g].blob_a).value().slot_count + groups[g].size(), after.slot_count);
      }
      EXPECT_EQ(serialize_page(cached(a)), log[2].blob_b);
    } else {
      ASSERT_EQ(undo.size(), 4u);
      const std::vector<uint32_t> pages = {a, a, b, a};
      for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(log[i].page, pages[i]);
        EXPECT_EQ(log[i].slot, (*slots)[i]);
        EXPECT_EQ(log[i].blob_b, make_version_record(t, 0, "r" + std::to_string(i)));
        if (i > 0) {
          EXPECT_EQ(log[i].lsn, log[i - 1].lsn + 1);  // one batch, consecutive
        }
        EXPECT_EQ(undo[i].tag, UndoTag::Insert);
        EXPECT_EQ(undo[i].lsn, log[i].lsn);
      }
    }
    commit(t);
  }
}

TEST_F(BulkInsertTest, CleanFrameGetsTheGroupsFirstLsnAndPageItsLast) {
  const uint32_t a = new_page();
  {
    auto pool = tm().lock_pool();
    ASSERT_TRUE(pool->flush_dirty_frames());
  }
  const uint64_t t = begin();
  ASSERT_TRUE(tm().bulk_insert(t, {{a, "x"}, {a, "y"}, {a, "z"}}));
  const auto log = records_of(t);
  ASSERT_EQ(log.size(), 4u);
  const Frame f = frame_of(a);
  EXPECT_EQ(f.rec_lsn, std::optional<uint64_t>(log[1].lsn));
  EXPECT_EQ(f.page.lsn, log[3].lsn);
  commit(t);
}

TEST_F(BulkInsertTest, EmptyListNeedsNoTransaction) {
  auto none = tm().bulk_insert(4242, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(BulkInsertTest, FailingGroupIsRemovedAndEarlierGroupsStayUndoable) {
  for (SyncMode mode : {SyncMode::FlushSyncEvery, SyncMode::NoFlush}) {
    open_fresh();
    set_mode(mode);
    const uint32_t a = new_page();
    const uint32_t b = new_page();
    const uint64_t t = begin();
    // b's third row does not fit.
    const std::string big(1800, 'b');
    auto r = tm().bulk_insert(t, {{a, "a0"}, {a, "a1"}, {b, big}, {b, big}, {b, big}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "недостаточно места на странице");
    EXPECT_EQ(live_payloads(cached(b)), std::vector<std::string>{});
    EXPECT_EQ(live_payloads(cached(a)), (std::vector<std::string>{"a0", "a1"}));
    EXPECT_EQ(tm().tx_entry(t)->undo.size(), mode == SyncMode::NoFlush ? 1u : 2u);
    EXPECT_TRUE(no_pins_or_latches());
    abort(t);
    EXPECT_EQ(live_payloads(cached(a)), std::vector<std::string>{});
    EXPECT_EQ(live_payloads(stored(a)), std::vector<std::string>{});
  }
}

// A group that does not fit leaves a clean frame clean: dirtied without an
// LSN, the frame would keep rec_lsn 0 through the next logged change, which
// a checkpoint's redo LSN would then not cover.
TEST_F(BulkInsertTest, FailingGroupLeavesACleanFrameClean) {
  for (SyncMode mode : {SyncMode::FlushSyncEvery, SyncMode::NoFlush}) {
    open_fresh();
    set_mode(mode);
    const uint32_t a = new_page();
    {
      auto pool = tm().lock_pool();
      ASSERT_TRUE(pool->flush_dirty_frames());
    }
    const uint64_t t = begin();
    const std::string big(1800, 'b');
    ASSERT_FALSE(tm().bulk_insert(t, {{a, big}, {a, big}, {a, big}}));
    EXPECT_FALSE(frame_of(a).dirty);
    insert(t, a, "logged");
    const auto log = records_of(t);
    EXPECT_EQ(frame_of(a).rec_lsn, std::optional<uint64_t>(log.back().lsn));
    commit(t);
  }
}

// Another transaction writes to the page between the group and its abort:
// a committed row must survive, an aborted one must not come back, in the
// cache, in the file, and when the log is replayed onto the old file.
TEST_F(BulkInsertTest, AbortOfAPageImageGroupKeepsOtherTransactionsRows) {
  set_mode(SyncMode::NoFlush);
  const uint32_t p = new_page();
  const uint64_t early = begin();
  insert(early, p, "early-committed");
  commit(early);
  const uint64_t doomed = begin();
  insert(doomed, p, "doomed-uncommitted");
  flush_all();
  const std::string copy = copy_now();

  const uint64_t bulk = begin();
  auto slots = tm().bulk_insert(bulk, {{p, "bulk-1"}, {p, "bulk-2"}});
  ASSERT_TRUE(slots);
  abort(doomed);  // its row was in the group's before-image
  const uint64_t later = begin();
  const uint16_t later_slot = insert(later, p, "later-committed");
  commit(later);
  const auto undo = tm().tx_entry(bulk)->undo;
  abort(bulk);

  const std::vector<std::string> expected = {"early-committed", "later-committed"};
  EXPECT_EQ(live_payloads(cached(p)), expected);
  EXPECT_EQ(live_payloads(stored(p)), expected);
  EXPECT_EQ(seen_outside(p, later_slot), "later-committed");

  // One Insert compensation per slot of the group, newest first; all but the
  // last point back at the group's own record, the last at the change before.
  std::vector<WalRecord> clrs;
  for (const auto& r : records_of(bulk)) {
    if (r.kind == WalKind::Clr) clrs.push_back(r);
  }
  ASSERT_EQ(clrs.size(), 2u);
  ASSERT_EQ(undo.size(), 1u);
  EXPECT_EQ(clrs[0].slot, (*slots)[1]);
  EXPECT_EQ(clrs[1].slot, (*slots)[0]);
  EXPECT_EQ(load_u64(clrs[0].blob_a.data()), undo[0].lsn);
  EXPECT_EQ(load_u64(clrs[1].blob_a.data()), 0u);
  for (const auto& c : clrs) {
    EXPECT_EQ(c.page, p);
    EXPECT_EQ(c.blob_b, Bytes(1, static_cast<char>(WalKind::Insert)));  // never a page image
  }
  EXPECT_EQ(cached(p).lsn, clrs[1].lsn);

  EXPECT_EQ(live_payloads(replayed_page(copy, p)), expected);
}

TEST_F(BulkInsertTest, ReplayedPageImagesListEveryRowAndAbortRestoresTheOldPages) {
  set_mode(SyncMode::NoFlush);
  const uint32_t a = new_page();
  const uint32_t b = new_page();
  const uint64_t base = begin();
  insert(base, a, "base");
  commit(base);
  flush_all();
  const std::string copy = copy_now();

  const uint64_t t = begin();
  ASSERT_TRUE(tm().bulk_insert(t, {{a, "a1"}, {a, "a2"}, {b, "b1"}}));
  commit(t);
  EXPECT_EQ(live_payloads(replayed_page(copy, a)), (std::vector<std::string>{"base", "a1", "a2"}));
  EXPECT_EQ(live_payloads(replayed_page(copy, b)), (std::vector<std::string>{"b1"}));

  const uint64_t u = begin();
  ASSERT_TRUE(tm().bulk_insert(u, {{a, "u1"}, {b, "u2"}}));
  abort(u);
  for (const bool in_file : {false, true}) {
    const SlottedPage pa = in_file ? stored(a) : cached(a);
    EXPECT_EQ(live_payloads(pa), (std::vector<std::string>{"base", "a1", "a2"})) << in_file;
    EXPECT_EQ(live_payloads(in_file ? stored(b) : cached(b)), std::vector<std::string>{"b1"});
  }
}

}  // namespace
}  // namespace zok
