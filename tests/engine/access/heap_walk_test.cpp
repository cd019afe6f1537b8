// The heap walk: chain order, each RowId once, visible versions only, and
// the guards that end a damaged chain.
#include "engine/access/heap_walk.h"

#include "engine/executor/session_util.h"
#include "support/executor_db.h"
#include "support/row_of.h"

#include <gtest/gtest.h>

namespace zok {
namespace {

using test::ExecutorDb;
using test::row_of;
using test::write_rows;

// A schema "T" whose heap spans several pages.
class HeapWalk : public ::testing::Test {
 protected:
  // Builds the table by hand: a fresh data page, a schema whose heap starts there, then 40 rows.
  // The 300-byte pad brings the text alone to 12,000 bytes, which pushes the rows over more than
  // one page.
  void SetUp() override {
    auto page = ex().tx_manager->new_data_page();
    ASSERT_TRUE(page);
    TableSchema schema = new_table_schema("T", *page);
    insert_schema(ex().committed_catalog, std::move(schema));
    std::vector<Row> rows;
    for (int i = 0; i < 40; ++i) rows.push_back(row_of({{"n", Value::int64(i)}, {"pad", Value::text(std::string(300, 'p'))}}));
    rids_ = write_rows(ex(), "T", rows);
  }
  Executor& ex() { return db_.ex(); }
  // Looked up again on each call, so a test sees the page numbers as they stand after its own
  // writes.
  const TableSchema& schema() { return *find_schema(ex(), "T"); }
  std::vector<RowId> visited() {
    std::vector<RowId> out;
    for_each_index_build_row(ex(), "T", [&](RowId rid, const Row&) { out.push_back(rid); });
    return out;
  }

  ExecutorDb db_;
  // The row ids in the order they were written, which is also the order a walk along the chain
  // must return.
  std::vector<RowId> rids_;
};

TEST_F(HeapWalk, WalksTheWholeChainInOrder) {
  // On a single page the chain would have no link to follow and the checks below would prove
  // little.
  ASSERT_NE(schema().first_data_page, schema().last_data_page);
  // Passing the next transaction id as the reader makes the rows committed so far visible.
  EXPECT_EQ(heap_row_ids(*ex().tx_manager, schema().first_data_page, ex().tx_manager->peek_next_txid()), rids_);
  EXPECT_EQ(visited(), rids_);
  EXPECT_TRUE(heap_row_ids(*ex().tx_manager, 0, ex().tx_manager->peek_next_txid()).empty());
}

TEST_F(HeapWalk, AChainLoopedBackEndsTheWalkWithEachRowOnce) {
  // The last page now points at the first. A walk that did not remember where it had been would go
  // round forever or report rows twice.
  ASSERT_TRUE(ex().tx_manager->set_frame_link(schema().last_data_page, schema().first_data_page));
  EXPECT_EQ(heap_row_ids(*ex().tx_manager, schema().first_data_page, ex().tx_manager->peek_next_txid()), rids_);
  EXPECT_EQ(visited(), rids_);
}

TEST_F(HeapWalk, APageThatIsNotAHeapPageEndsTheWalk) {
  // Page 1 is the catalog page.
  ASSERT_TRUE(ex().tx_manager->set_frame_link(schema().first_data_page, 1));
  std::vector<RowId> first_page;
  for (const RowId& r : rids_) {
    if (r.page == schema().first_data_page) first_page.push_back(r);
  }
  // The first page is still read in full; its redirected link ends the walk quietly, and the rows
  // of the later heap pages are not reached.
  EXPECT_EQ(visited(), first_page);
}

TEST_F(HeapWalk, OnlyVisibleVersionsAreReadAndLongValuesComeBack) {
  auto t = ex().tx_manager->begin_transaction();
  ASSERT_TRUE(ex().tx_manager->delete_record(*t, rids_[0].page, rids_[0].slot));
  ASSERT_TRUE(ex().tx_manager->commit_transaction(*t));
  // An uncommitted row of another transaction is not seen.
  auto open = ex().tx_manager->begin_transaction();
  test::write_rows_in(ex(), *open, "T", {row_of({{"n", Value::int64(99)}})});
  const std::string long_text(5000, 'L');
  auto added = write_rows(ex(), "T", {row_of({{"n", Value::int64(100)}, {"s", Value::text(long_text)}})});

  // The deleted first row is gone, the row with n = 99 is still uncommitted, and the committed
  // long row comes last.
  std::vector<RowId> expected(rids_.begin() + 1, rids_.end());
  expected.push_back(added[0]);
  EXPECT_EQ(heap_row_ids(*ex().tx_manager, schema().first_data_page, ex().tx_manager->peek_next_txid()), expected);
  std::vector<RowId> seen;
  for_each_index_build_row(ex(), "T", [&](RowId rid, const Row& row) {
    seen.push_back(rid);
    if (rid == added[0]) {
      // Inside the callback a failed ASSERT returns from the lambda only, so the walk itself goes
      // on.
      ASSERT_TRUE(row.at("s").get_if<std::string>());
      EXPECT_EQ(*row.at("s").get_if<std::string>(), long_text);
    }
  });
  EXPECT_EQ(seen, expected);
  ASSERT_TRUE(ex().tx_manager->abort_transaction(*open));
}

TEST_F(HeapWalk, InsideATransactionItsOwnAndLaterCommittedRowsAreBothSeen) {
  SessionState other;
  test::begin_session_tx(ex());
  // Deleted by another transaction after BEGIN: the transaction still sees it.
  auto t = ex().tx_manager->begin_transaction();
  ASSERT_TRUE(ex().tx_manager->delete_record(*t, rids_[0].page, rids_[0].slot));
  ASSERT_TRUE(ex().tx_manager->commit_transaction(*t));
  auto own = test::write_rows_in(ex(), *ex().session.current_tx, "T", {row_of({{"n", Value::int64(-1)}})});
  std::vector<RowId> later;
  // Runs under a second session, so this write commits by itself while the first session's
  // transaction stays open.
  test::as_session(ex(), other, [&] { later = write_rows(ex(), "T", {row_of({{"n", Value::int64(-2)}})}); });
  // 42 rows are expected: the original 40, including the one deleted since BEGIN, then this
  // transaction's own row and the one committed later.
  const std::vector<RowId> got = visited();
  std::vector<RowId> expected = rids_;
  // Both rows went to the last page, in the order written.
  expected.push_back(own[0]);
  expected.push_back(later[0]);
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace zok
