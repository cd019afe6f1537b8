// Record writes: their page changes, log records, undo entries and failures.
#include <gtest/gtest.h>

#include "fault/fault.h"
#include "tx_test_util.h"
#include "wal/recovery.h"

namespace zok {
namespace {

using test::TxTest;

// Runs inserts, deletes and updates through the transaction manager and checks the traces they
// leave: the cached page, the transaction's log records, its undo entries, and the absence of
// leftover pins or latches. Tests that start from committed_page work on versions of a finished
// transaction, so a later writer is not their creator and its update has to make a new version.
// Refused writes are checked by taking the page and the undo count before the call and comparing
// them afterwards.
class RecordWriteTest : public TxTest {
 protected:
  // A committed page holding the payloads, one version each.
  uint32_t committed_page(const std::vector<std::string>& payloads) {
    const uint32_t p = new_page();
    const uint64_t t = begin();
    // Slots follow the order of the payloads on the new page: {"old-a", "old-b"} gives slots 0 and
    // 1, and the tests address rows by these numbers.
    for (const auto& s : payloads) insert(t, p, s);
    commit(t);
    return p;
  }
  static Bytes image_of(const SlottedPage& page) { return serialize_page(page); }
  template <typename T>
  static Result<void> as_void(Result<T> r) {
    // Dropping the update's result value gives it the same type as a delete, so one conditional
    // expression can pick either call.
    if (!r) return std::unexpected(r.error());
    return {};
  }
};

TEST_F(RecordWriteTest, EachWriteLogsOneRecordAndPushesOneUndoEntry) {
  const uint32_t p = committed_page({"old-a", "old-b"});
  const uint64_t t = begin();
  const uint16_t s = insert(t, p, "new");
  ASSERT_TRUE(tm().delete_record(t, p, 1));
  // Slots 0 and 1 hold the committed rows and slot 2 the insert above, so the new version goes to
  // slot 3. The last argument is the caller's idea of the chain's last page.
  auto moved = tm().update_record(t, p, 0, "changed", p);
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(moved->row, (RowId{p, 3}));  // another's version: a new slot
  EXPECT_FALSE(moved->new_last_page);

  const SlottedPage page = cached(p);
  const auto log = records_of(t);
  ASSERT_EQ(log.size(), 4u);  // Begin and three changes
  const auto& ins = log[1];
  EXPECT_EQ(ins.kind, WalKind::Insert);
  EXPECT_EQ(ins.slot, s);
  EXPECT_TRUE(ins.blob_a.empty());
  EXPECT_EQ(ins.blob_b, make_version_record(t, 0, "new"));
  // A delete logs the whole version twice: blob_a with the deleter still 0, blob_b with t filled
  // in. The record stays on the page, closed rather than removed.
  const auto& del = log[2];
  EXPECT_EQ(del.kind, WalKind::Delete);
  EXPECT_EQ(del.slot, 1u);
  EXPECT_EQ(version_xmax(del.blob_a), 0u);
  EXPECT_EQ(del.blob_b, test::TxTest::record_at(page, 1));
  EXPECT_EQ(version_xmax(del.blob_b), t);
  const auto& upd = log[3];
  EXPECT_EQ(upd.kind, WalKind::Update);
  EXPECT_EQ(upd.slot, 0u);
  EXPECT_EQ(version_xmax(upd.blob_a), 0u);
  // An update's blob_b starts with the new slot number in two bytes, followed by the new version;
  // here that is 3 and then the record for "changed".
  EXPECT_EQ(load_u16(upd.blob_b.data()), 3u);
  EXPECT_EQ(upd.blob_b.substr(2), make_version_record(t, 0, "changed"));
  EXPECT_EQ(version_xmax(page.record(0)), t);  // the old version closed by the updater

  const auto undo = tm().tx_entry(t)->undo;
  ASSERT_EQ(undo.size(), 3u);
  EXPECT_EQ(undo[0].tag, UndoTag::Insert);
  EXPECT_EQ(undo[1].tag, UndoTag::Delete);
  EXPECT_EQ(undo[1].old_image, del.blob_a);
  EXPECT_EQ(undo[2].tag, UndoTag::Update);
  EXPECT_EQ(undo[2].new_slot, 3u);
  // Begin pushes no undo entry, so entry 0 belongs to log[1], entry 1 to log[2] and entry 2 to
  // log[3].
  for (std::size_t i = 0; i < undo.size(); ++i) EXPECT_EQ(undo[i].lsn, log[i + 1].lsn);
  EXPECT_EQ(page.lsn, upd.lsn);
  commit(t);
}

// The version was created by t itself and is not yet committed, so the update rewrites slot s
// instead of closing it and adding another: the row id is unchanged and slot_count stays 1.
TEST_F(RecordWriteTest, CreatorUpdatesItsOwnVersionInPlace) {
  const uint32_t p = new_page();
  const uint64_t t = begin();
  const uint16_t s = insert(t, p, "first version");
  auto same = tm().update_record(t, p, s, "second", 0);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->row, (RowId{p, s}));
  EXPECT_EQ(seen(t, p, s), "second");
  EXPECT_EQ(cached(p).slot_count, 1u);
  commit(t);
}

TEST_F(RecordWriteTest, FullPageRejectsAnInsertAndStaysAsItWas) {
  const uint32_t p = new_page();
  fill_page(p, 40);
  const uint64_t t = begin();
  // Taken after fill_page and begin, so a difference found later can come only from the refused
  // insert.
  const Bytes before = image_of(cached(p));
  auto r = tm().insert_record(t, p, std::string(100, 'x'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Other);
  EXPECT_EQ(r.error().message, "недостаточно места на странице");
  EXPECT_EQ(image_of(cached(p)), before);
  // Without an undo entry, a later abort has nothing to take back for the failed insert.
  EXPECT_TRUE(tm().tx_entry(t)->undo.empty());
  EXPECT_TRUE(no_pins_or_latches());
  commit(t);
}

// Sets up one slot per reason for refusal, then tries a delete and an update on each. Slot 1 is
// closed by a transaction that is still open, slot 2 by t itself, slot 3 holds a damaged record,
// and slot 9 lies beyond the page's four slots.
TEST_F(RecordWriteTest, DeleteAndUpdateRefuseBadSlotsAndConflicts) {
  const uint32_t p = committed_page({"zero", "one", "two"});
  const uint64_t other = begin();
  ASSERT_TRUE(tm().delete_record(other, p, 1));  // deleted by an open transaction
  const uint64_t aborted = begin();
  insert(aborted, p, "gone");  // slot 3
  // The abort empties slot 3 and page_insert below takes the same slot again. The case table names
  // slots by number, so it depends on that.
  abort(aborted);
  {
    // A record too short for a version header, at slot 3.
    auto pool = tm().lock_pool();
    auto pin = fetch_pinned(*pool, p).value();
    ASSERT_EQ(page_insert(pin.page(), "short").value(), 3u);
    pool->mark_frame_dirty(pin.index(), 0);
  }
  const uint64_t t = begin();
  ASSERT_TRUE(tm().delete_record(t, p, 2));  // deleted by t itself
  struct Case {
    uint16_t slot;
    std::string message;
  };
  const Case kCases[] = {
      {9, "слот 9 не найден"},
      {1, "запись уже удалена другой транзакцией"},
      {2, "запись уже удалена другой транзакцией"},
      {3, "повреждён MVCC-заголовок записи"},
  };
  for (const auto& c : kCases) {
    for (bool update : {false, true}) {
      const Bytes before = image_of(cached(p));
      // t already holds one undo entry, from deleting slot 2, so the count has to stay at 1 here,
      // not 0.
      const std::size_t undo_before = tm().tx_entry(t)->undo.size();
      const Result<void> r = update ? as_void(tm().update_record(t, p, c.slot, "new", p))
                                    : tm().delete_record(t, p, c.slot);
      ASSERT_FALSE(r) << c.slot;
      EXPECT_EQ(r.error().kind, ErrorKind::Other);
      EXPECT_EQ(r.error().message, c.message) << c.slot << (update ? " update" : " delete");
      EXPECT_EQ(image_of(cached(p)), before);
      EXPECT_EQ(tm().tx_entry(t)->undo.size(), undo_before);
      EXPECT_TRUE(no_pins_or_latches());
    }
  }
  // An emptied slot.
  {
    auto pool = tm().lock_pool();
    // The pin is declared after the pool guard, so it is released first, while the pool is still
    // locked. Both are gone before the manager is called again below.
    auto pin = fetch_pinned(*pool, p).value();
    empty_slot(pin.page(), 3);
  }
  for (bool update : {false, true}) {
    const Result<void> r = update ? as_void(tm().update_record(t, p, 3, "x", p))
                                  : tm().delete_record(t, p, 3);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "слот 3 помечен как удалённый");
  }
  commit(other);
  commit(t);
}

TEST_F(RecordWriteTest, WritesNeedAnActiveTransaction) {
  const uint32_t p = committed_page({"row"});
  const uint64_t done = begin();
  commit(done);
  // The id has committed and is no longer active. The four row writes must name it in their
  // message; the link call is compared by error kind alone.
  const std::string expected = fmt::format("транзакция {} не найдена", done);
  EXPECT_EQ(tm().insert_record(done, p, "x").error().message, expected);
  EXPECT_EQ(tm().delete_record(done, p, 0).error().message, expected);
  EXPECT_EQ(tm().update_record(done, p, 0, "x", p).error().message, expected);
  EXPECT_EQ(tm().bulk_insert(done, {{p, "x"}}).error().message, expected);
  EXPECT_EQ(tm().link_heap_page(p, p + 1, HeapLinkRoad::InTransaction, done).error().kind,
            ErrorKind::NotFound);
  EXPECT_TRUE(tm().bulk_insert(done, {}).value().empty());  // nothing to check for no rows
}

TEST_F(RecordWriteTest, FailedAppendLeavesThePageAsItWas) {
  const uint32_t p = committed_page({"keep-a", "keep-b"});
  const uint64_t t = begin();
  const std::string own_payload = "own";
  const uint16_t own = insert(t, p, own_payload);
  enum Op { Insert, Delete, UpdateOther, UpdateOwn, Bulk };
  // All five writes run in one transaction on one page, so each round builds on the one before
  // having changed nothing. UpdateOther goes to another transaction's version and UpdateOwn to t's
  // own, so both ways of updating meet the fault.
  for (Op op : {Insert, Delete, UpdateOther, UpdateOwn, Bulk}) {
    const SlottedPage before = cached(p);
    const std::size_t undo_before = tm().tx_entry(t)->undo.size();
    // The fault is set for this thread around a single write and cleared before the checks; left
    // in place, it could also hit the commit at the end.
    set_thread_io_fault_override(std::string(kFaultWalAppend), 1);
    bool failed = false;
    switch (op) {
      case Insert: failed = !tm().insert_record(t, p, "x"); break;
      case Delete: failed = !tm().delete_record(t, p, 0); break;
      case UpdateOther: failed = !tm().update_record(t, p, 1, "y", p); break;
      case UpdateOwn: failed = !tm().update_record(t, p, own, "own2", p); break;
      case Bulk: failed = !tm().bulk_insert(t, {{p, "b1"}, {p, "b2"}}); break;
    }
    clear_thread_io_fault_override();
    EXPECT_TRUE(failed) << op;
    const SlottedPage after = cached(p);
    ASSERT_EQ(after.slot_count, before.slot_count) << op;
    // Records, slot count and LSN are compared instead of the serialized page, so the test makes
    // no demand on the bytes of the free space.
    for (uint16_t s = 0; s < before.slot_count; ++s) {
      EXPECT_EQ(record_at(after, s), record_at(before, s)) << op << " slot " << s;
    }
    EXPECT_EQ(after.lsn, before.lsn);
    EXPECT_EQ(tm().tx_entry(t)->undo.size(), undo_before) << op;
    EXPECT_TRUE(no_pins_or_latches());
  }
  EXPECT_EQ(seen(t, p, own), own_payload);
  commit(t);
}

TEST_F(RecordWriteTest, RelocatedUpdateLandsOnAFreshPageJoinedToTheChain) {
  const uint32_t first = committed_page({"head"});
  const uint32_t p = committed_page({"moving"});
  ASSERT_TRUE(tm().set_frame_link(first, p));
  fill_page(p, 60);
  fill_page(first, 60);
  const uint64_t t = begin();
  // The caller's idea of the last page lags: it names the first one, which
  // is full too.
  auto moved = tm().update_record(t, p, 0, std::string(200, 'm'), first);
  ASSERT_TRUE(moved) << moved.error().message;
  const uint32_t fresh = moved->row.page;
  EXPECT_NE(fresh, p);
  // The returned page tells the caller to replace its stale last page: it named `first`, and the
  // chain now ends at `fresh`.
  EXPECT_EQ(moved->new_last_page, std::optional<uint32_t>(fresh));
  EXPECT_EQ(cached(p).link, fresh);  // behind the real end, not behind `first`
  EXPECT_EQ(cached(first).link, p);
  EXPECT_EQ(cached(fresh).link, 0u);
  EXPECT_EQ(seen(t, fresh, moved->row.slot), std::string(200, 'm'));
  EXPECT_EQ(seen(t, p, 0), "<none>");

  // A row that changes page is logged as a delete on the old page and an insert on the new one,
  // not as an Update. With the link logged first, a log that reaches the insert also holds the
  // link that makes its page reachable.
  const auto log = records_of(t);
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[1].kind, WalKind::Delete);
  EXPECT_EQ(log[1].page, p);
  EXPECT_EQ(log[2].kind, WalKind::DataPageImage);  // the link, ahead of the row
  EXPECT_EQ(log[2].page, p);
  EXPECT_EQ(log[3].kind, WalKind::Insert);
  EXPECT_EQ(log[3].page, fresh);
  commit(t);

  // A heap walk from the first page reaches the moved row.
  std::vector<RowId> walked;
  // A scan returns the visible slots and the page's link, and link 0 ends the walk. The reader is
  // outside any transaction, so it finds the moved row only because t has committed.
  for (uint32_t at = first; at != 0;) {
    auto scan = tm().scan_page_visible(kNoTransaction, at).value();
    for (uint16_t s : scan.first) walked.push_back({at, s});
    at = scan.second;
  }
  EXPECT_NE(std::find(walked.begin(), walked.end(), moved->row), walked.end());
}

// A tail page with room takes the relocated version: no page is added.
TEST_F(RecordWriteTest, RelocatedUpdateFillsTheChainsTailWhenItHasRoom) {
  const uint32_t p = committed_page({"moving"});
  const uint32_t tail = committed_page({"tail"});
  ASSERT_TRUE(tm().set_frame_link(p, tail));
  fill_page(p, 60);
  const uint64_t t = begin();
  auto moved = tm().update_record(t, p, 0, std::string(200, 'm'), tail);
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(moved->row.page, tail);
  // The tail was already the last page, so the caller has nothing to replace, and no DataPageImage
  // appears in the log below because no link changed.
  EXPECT_EQ(moved->new_last_page, std::nullopt);
  EXPECT_EQ(cached(tail).link, 0u);
  EXPECT_EQ(seen(t, tail, moved->row.slot), std::string(200, 'm'));
  EXPECT_EQ(seen(t, p, 0), "<none>");
  std::vector<WalKind> kinds;
  for (const WalRecord& r : records_of(t)) kinds.push_back(r.kind);
  EXPECT_EQ(kinds, (std::vector<WalKind>{WalKind::Begin, WalKind::Delete, WalKind::Insert}));
  commit(t);
  EXPECT_EQ(seen_outside(tail, moved->row.slot), std::string(200, 'm'));
  EXPECT_EQ(seen_outside(p, 0), "<none>");
}

// A version too large for any page: the relocation's insert fails after its
// delete, which is taken back as an abort would, so the row stays live in
// the transaction, after its commit, and after a crash that undoes the
// transaction's later writes.
TEST_F(RecordWriteTest, ARelocationThatCannotWriteTheNewVersionKeepsTheOldOne) {
  const uint32_t p = committed_page({"moving"});
  fill_page(p, 60);
  const uint64_t t = begin();
  // The payload alone is as long as a page, so together with its version header it does not fit
  // even on a new one.
  auto moved = tm().update_record(t, p, 0, std::string(kPageSize, 'h'), p);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message, "недостаточно места на странице");
  EXPECT_EQ(seen(t, p, 0), "moving");
  EXPECT_EQ(seen_outside(p, 0), "moving");
  std::vector<WalKind> kinds;
  for (const WalRecord& r : records_of(t)) kinds.push_back(r.kind);
  // The DataPageImage is the link to the added page, logged before the insert failed, and no later
  // record takes it back. The Clr compensates the delete.
  EXPECT_EQ(kinds, (std::vector<WalKind>{WalKind::Begin, WalKind::Delete, WalKind::DataPageImage, WalKind::Clr}));

  // The transaction goes on; a crash before its end undoes its later write
  // and leaves the taken-back row alone.
  const uint32_t q = new_page();
  const uint16_t later = insert(t, q, "later");
  (void)log_records();
  // t is still open when the files are copied, so recovery on the copy sees an unfinished
  // transaction, while the original goes on to commit below. The same history is thus checked with
  // both endings.
  const std::string copy = copy_now();
  const std::string copy_log = wal_path_for_database(copy);
  ASSERT_TRUE(copy_file(log_, copy_log));
  {
    auto pool = BufferPool::open_buffer_pool(copy, 64, std::nullopt);
    ASSERT_TRUE(pool) << pool.error().message;
    auto recovered = recover(copy_log, std::nullopt, *pool);
    ASSERT_TRUE(recovered) << recovered.error().message;
    auto at_p = fetch_pinned(*pool, p);
    ASSERT_TRUE(at_p);
    EXPECT_EQ(payload_at(at_p->page(), 0), "moving");
    // Eight zero bytes mean no deleter: the row is live, not merely present on the page.
    EXPECT_EQ(record_at(at_p->page(), 0).substr(kVersionXmaxOffset, 8), std::string(8, '\0'));
    auto at_q = fetch_pinned(*pool, q);
    ASSERT_TRUE(at_q);
    // Undoing an insert keeps the slot number and leaves an empty record behind it.
    EXPECT_EQ(record_at(at_q->page(), later), "");
  }

  commit(t);
  EXPECT_EQ(seen_outside(p, 0), "moving");
  EXPECT_EQ(seen_outside(q, later), "later");
}

TEST_F(RecordWriteTest, FailedAutocommitInsertsStillUseUpTheirIds) {
  const uint32_t p = new_page();
  fill_page(p, 40);
  // Read after fill_page, so that ids used while filling the page are not counted.
  const uint64_t next = tm().peek_next_txid();
  for (int i = 0; i < 2; ++i) {
    auto r = tm().autocommit_insert(p, std::string(100, 'x'));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "недостаточно места на странице");
  }
  // Each failure took an id: if next is 10, the failures use 10 and 11, and the insert that fits
  // gets 12.
  EXPECT_EQ(tm().peek_next_txid(), next + 2);
  const uint32_t q = new_page();
  auto ok = tm().autocommit_insert(q, "fits");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->first, next + 2);
  const auto log = log_records();
  // An autocommit insert ends the log with a single record and no separate Commit; its blob_b has
  // the same form as that of a plain Insert.
  EXPECT_EQ(log.back().kind, WalKind::AutocommitInsert);
  EXPECT_EQ(log.back().txid, next + 2);
  EXPECT_EQ(log.back().blob_b, make_version_record(next + 2, 0, "fits"));
}

}  // namespace
}  // namespace zok
