// Joining pages to a heap chain: the real end is found, and the link is
// durable by the time a row on the new page can be.
#include <gtest/gtest.h>

#include "tx_test_util.h"

namespace zok {
namespace {

using test::TxTest;

class HeapLinkTest : public TxTest {
 protected:
  // A chain first -> ... of n fresh pages, linked unlogged, all in the file.
  std::vector<uint32_t> chain(int n) {
    std::vector<uint32_t> pages;
    for (int i = 0; i < n; ++i) pages.push_back(new_page());
    for (int i = 0; i + 1 < n; ++i) EXPECT_TRUE(tm().set_frame_link(pages[i], pages[i + 1]));
    flush_all();
    return pages;
  }
  void flush_all() {
    EXPECT_TRUE(tm().sync_wal());
    auto pool = tm().lock_pool();
    EXPECT_TRUE(pool->flush_pool_and_sync());
  }
};

TEST_F(HeapLinkTest, FollowsALaggingTailToTheRealEnd) {
  const auto pages = chain(3);
  const std::string copy = copy_now();
  const uint32_t fresh = new_page();
  const uint64_t t = begin();
  // The caller names the first page as "last".
  auto behind = tm().link_heap_page(pages[0], fresh, HeapLinkRoad::InTransaction, t);
  ASSERT_TRUE(behind) << behind.error().message;
  EXPECT_EQ(*behind, pages[2]);
  EXPECT_EQ(cached(pages[0]).link, pages[1]);  // the chain is not cut
  EXPECT_EQ(cached(pages[2]).link, fresh);

  // Logged in the transaction as the page's image, differing only in link
  // and LSN; it leaves nothing to undo.
  const auto log = records_of(t);
  ASSERT_EQ(log.size(), 2u);
  const WalRecord& img = log[1];
  EXPECT_EQ(img.kind, WalKind::DataPageImage);
  EXPECT_EQ(img.page, pages[2]);
  auto before = parse_page(img.blob_a).value();
  auto after = parse_page(img.blob_b).value();
  EXPECT_EQ(before.link, 0u);
  EXPECT_EQ(after.link, fresh);
  EXPECT_EQ(after.lsn, img.lsn);
  EXPECT_EQ(cached(pages[2]).lsn, img.lsn);
  EXPECT_TRUE(tm().tx_entry(t)->undo.empty());

  const uint16_t s = insert(t, fresh, "row on the new page");
  commit(t);
  EXPECT_EQ(replayed_page(copy, pages[2]).link, fresh);
  EXPECT_EQ(seen_outside(fresh, s), "row on the new page");
}

TEST_F(HeapLinkTest, AbortLeavesTheHarmlessLink) {
  const auto pages = chain(1);
  const uint32_t fresh = new_page();
  const uint64_t t = begin();
  ASSERT_TRUE(tm().link_heap_page(pages[0], fresh, HeapLinkRoad::InTransaction, t));
  insert(t, fresh, "undone");
  abort(t);
  EXPECT_EQ(stored(pages[0]).link, fresh);
  EXPECT_EQ(tm().scan_page_visible(kNoTransaction, fresh)->first, std::vector<uint16_t>{});
}

TEST_F(HeapLinkTest, AutocommitRoadLogsASmallTransactionAheadOfTheRow) {
  const auto pages = chain(2);
  const std::string copy = copy_now();
  const uint32_t fresh = new_page();
  arm_file_faults(log_, FileFaultPlan{});
  auto behind = tm().link_heap_page(pages[1], fresh, HeapLinkRoad::OwnTransaction);
  ASSERT_TRUE(behind);
  EXPECT_EQ(*behind, pages[1]);
  EXPECT_EQ(file_fault_counts(log_).syncs, 0u);  // no fsync of its own
  auto row = tm().autocommit_insert(fresh, "auto row");
  ASSERT_TRUE(row);

  const auto log = log_records();
  ASSERT_GE(log.size(), 4u);
  const auto tail = std::vector<WalRecord>(log.end() - 4, log.end());
  EXPECT_EQ(tail[0].kind, WalKind::Begin);
  EXPECT_EQ(tail[1].kind, WalKind::DataPageImage);
  EXPECT_EQ(tail[1].page, pages[1]);
  EXPECT_EQ(tail[2].kind, WalKind::Commit);
  EXPECT_EQ(tail[0].txid, tail[1].txid);
  EXPECT_EQ(tail[1].txid, tail[2].txid);
  EXPECT_EQ(tail[3].kind, WalKind::AutocommitInsert);
  EXPECT_LT(tail[2].txid, row->first);
  EXPECT_EQ(replayed_page(copy, pages[1]).link, fresh);
}

TEST_F(HeapLinkTest, DurableNowWritesAndSyncsThePage) {
  const auto pages = chain(2);
  const uint32_t fresh = new_page();
  // A logged change on the end page, still only in the log buffer.
  const uint64_t t = begin();
  insert(t, pages[1], "pending");
  commit(t);  // mode 1: written, not synced
  // The log write made the fresh page's allocation durable first.
  EXPECT_EQ(tm().lock_pool()->file().durability().unsynced_allocations(), 0u);
  arm_file_faults(db_, FileFaultPlan{});
  arm_file_faults(log_, FileFaultPlan{});
  auto behind = tm().link_heap_page(pages[0], fresh, HeapLinkRoad::DurableNow);
  ASSERT_TRUE(behind);
  EXPECT_EQ(*behind, pages[1]);
  EXPECT_EQ(stored(pages[1]).link, fresh);
  // Only the linked page's sync is left.
  EXPECT_EQ(file_fault_counts(db_).syncs, 1u);
  EXPECT_EQ(file_fault_counts(log_).syncs, 1u);  // the page's records first
  {
    auto st = tm().lock_state();
    EXPECT_GT(st->wal->synced_lsn(), cached(pages[1]).lsn);
  }
  EXPECT_FALSE(frame_of(pages[1]).dirty);
}

TEST_F(HeapLinkTest, AlreadyLinkedOrBrokenChains) {
  const auto pages = chain(3);
  const uint64_t t = begin();
  const std::size_t before = log_records().size();
  auto again = tm().link_heap_page(pages[0], pages[2], HeapLinkRoad::InTransaction, t);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, pages[1]);  // its predecessor; nothing changed
  EXPECT_EQ(cached(pages[2]).link, 0u);
  EXPECT_EQ(log_records().size(), before);

  ASSERT_TRUE(tm().set_frame_link(pages[2], pages[0]));  // a cycle
  auto cycle = tm().link_heap_page(pages[1], new_page(), HeapLinkRoad::InTransaction, t);
  ASSERT_FALSE(cycle);
  EXPECT_EQ(cycle.error().kind, ErrorKind::InvalidData);
  EXPECT_TRUE(no_pins_or_latches());
  commit(t);
}

}  // namespace
}  // namespace zok
