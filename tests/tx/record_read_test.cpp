// Record reads by position and the page access by frame handle.
#include <gtest/gtest.h>

#include "tx_test_util.h"

namespace zok {
namespace {

using test::TxTest;

// Fixture for reads by page and slot. The tests build rows through transactions, and put_raw adds
// what a normal insert would not produce.
class RecordReadTest : public TxTest {
 protected:
  // Puts raw record bytes on a page, bypassing the version writes.
  uint16_t put_raw(uint32_t page, BytesView record) {
    // The pool guard is declared before the pin, so on return the pin goes first, while the pool
    // is still locked.
    auto pool = tm().lock_pool();
    auto pin = fetch_pinned(*pool, page).value();
    const uint16_t s = page_insert(pin.page(), record).value();
    // The change has no log record, so the frame is marked dirty with LSN 0.
    pool->mark_frame_dirty(pin.index(), 0);
    return s;
  }
};

// read_row has three outcomes: an error, success with a row, and success with nothing. A payload
// that does not decode to a row gives the last one, so it must not be treated as a failed read.
TEST_F(RecordReadTest, ReadsAnswerByPayloadKind) {
  const uint32_t p = new_page();
  const uint64_t t = begin();
  Row row;
  row.emplace("name", Value::text("ada"));
  row.emplace("n", Value::int64(7));
  const uint16_t doc = insert(t, p, encode_row(row));
  // An empty payload still makes a 16-byte record, the version header alone.
  const uint16_t empty = insert(t, p, "");
  const uint16_t number = insert(t, p, encode_value(Value::int64(5)));
  const uint16_t junk = insert(t, p, "\xff\x01");
  commit(t);
  const uint64_t reader = kNoTransaction;

  auto got = tm().read_row(reader, p, doc);
  ASSERT_TRUE(got && *got);
  ASSERT_EQ((*got)->size(), 2u);
  EXPECT_TRUE(value_eq((*got)->at("name"), Value::text("ada")));
  EXPECT_TRUE(value_eq((*got)->at("n"), Value::int64(7)));

  struct Case {
    uint16_t slot;
    const char* what;
  };
  for (const auto& c : {Case{empty, "16-byte record"}, Case{number, "an Int64"}, Case{junk, "undecodable"}}) {
    auto r = tm().read_row(reader, p, c.slot);
    ASSERT_TRUE(r) << c.what;
    EXPECT_FALSE(*r) << c.what;
    // Visibility does not depend on the payload, so these slots are visible although read_row
    // returns nothing for them. An empty read_row result therefore does not prove that a row is
    // invisible.
    auto visible = tm().is_row_visible(reader, p, c.slot);
    ASSERT_TRUE(visible);
    EXPECT_TRUE(*visible) << c.what;
  }
  EXPECT_EQ(seen(reader, p, empty), "");
  EXPECT_TRUE(no_pins_or_latches());
}

// The three read calls must report a bad slot with the same kind and text, and must give back
// their pin and latch on the error path too.
TEST_F(RecordReadTest, BadSlotsFailWithThePageTexts) {
  const uint32_t p = new_page();
  const uint64_t t = begin();
  for (int i = 0; i < 4; ++i) insert(t, p, "r");
  commit(t);
  // Five bytes cannot hold the 16-byte version header. The four rows above took slots 0 to 3, so
  // this one lands in slot 4.
  const uint16_t short_rec = put_raw(p, "12345");  // slot 4
  const uint64_t d = begin();
  // Undone by an abort: the slot becomes empty.
  EXPECT_EQ(insert(d, p, "x"), 5u);
  // The abort empties slot 5 but keeps it in the slot directory, which is why its message differs
  // from that of slot 40, which was never there.
  abort(d);
  struct Case {
    uint16_t slot;
    std::string message;
  };
  const Case kCases[] = {
      {40, "ошибка страницы: слот 40 не найден"},
      {5, "ошибка страницы: слот 5 помечен как удалённый"},
      {short_rec, "повреждён MVCC-заголовок записи"},
  };
  for (const auto& c : kCases) {
    for (int which = 0; which < 3; ++which) {
      const uint64_t reader = kNoTransaction;
      EngineError e;
      if (which == 0) e = tm().read_record(reader, p, c.slot).error();
      if (which == 1) e = tm().read_row(reader, p, c.slot).error();
      if (which == 2) e = tm().is_row_visible(reader, p, c.slot).error();
      EXPECT_EQ(e.kind, ErrorKind::Other);
      EXPECT_EQ(e.message, c.message);
      EXPECT_TRUE(no_pins_or_latches());
    }
  }
  auto missing = tm().read_record(1, 999, 0);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(no_pins_or_latches());
}

// The exclusive latch is set by hand to stand for another holder. The read must still return the
// row.
TEST_F(RecordReadTest, ReadGoesOnWhenTheSharedLatchIsNotToBeHad) {
  const uint32_t p = new_page();
  const uint64_t t = begin();
  const uint16_t s = insert(t, p, "latched");
  commit(t);
  std::size_t frame = 0;
  {
    auto pool = tm().lock_pool();
    frame = *pool->cached_frame(p);
    pool->frame(frame).exclusive_latch = true;
  }
  EXPECT_EQ(seen_outside(p, s), "latched");
  auto pool = tm().lock_pool();
  // A read that did not get the shared latch must not release one either, so the count stays at 0.
  EXPECT_EQ(pool->frame(frame).shared_latches, 0u);
  pool->frame(frame).exclusive_latch = false;
}

// The answers go by position in the input, though pages alternate and {p, 1} appears twice. A
// missing slot (9) or a missing page (4000) gives false here and does not fail the call.
TEST_F(RecordReadTest, FetchRowsAnswersInInputOrderWithOneFetchPerPage) {
  const uint32_t p = new_page();
  const uint32_t q = new_page();
  const uint64_t t = begin();
  insert(t, p, "p0");
  insert(t, p, "p1");
  insert(t, q, "q0");
  insert(t, q, "q1");
  const uint64_t running = begin();
  const uint16_t q2 = insert(running, q, "q2");
  commit(t);
  const uint64_t reader = kNoTransaction;
  const std::vector<RowId> ids = {{p, 1}, {q, q2}, {p, 1}, {q, 0}, {p, 9}, {4000, 0}};
  EXPECT_EQ(tm().fetch_rows(reader, ids), (std::vector<bool>{true, false, true, true, false, false}));
  // `running` began while t ran: it sees only its own row.
  EXPECT_EQ(tm().fetch_rows(running, ids), (std::vector<bool>{false, true, false, false, false, false}));
  EXPECT_TRUE(tm().fetch_rows(reader, {}).empty());
  EXPECT_TRUE(no_pins_or_latches());
  commit(running);
}

// The form for a walk that holds the pool guard: the snapshot is taken
// first, and later commits stay unseen by it.
TEST_F(RecordReadTest, FetchRowsLockedAnswersWithTheSnapshotTakenBeforeTheGuard) {
  const uint32_t p = new_page();
  const uint64_t t = begin();
  insert(t, p, "p0");
  insert(t, p, "p1");
  const uint64_t running = begin();
  const uint16_t late = insert(running, p, "p2");
  commit(t);
  const std::vector<RowId> ids = {{p, late}, {p, 0}, {p, 9}, {p, 1}};
  // Both snapshots are taken after t committed but while `running` is still open. The first one
  // therefore sees slots 0 and 1 but not the late row.
  const Snapshot before = tm().reader_snapshot(kNoTransaction);
  const Snapshot own = tm().reader_snapshot(running);
  commit(running);
  {
    auto pool = tm().try_lock_pool();
    ASSERT_TRUE(pool);
    auto seen = TransactionManager::fetch_rows_locked(**pool, before, ids);
    ASSERT_TRUE(seen);
    EXPECT_EQ(*seen, (std::vector<bool>{false, true, false, true}));
    auto seen_by_own = TransactionManager::fetch_rows_locked(**pool, own, ids);
    ASSERT_TRUE(seen_by_own);
    // `running` began before t committed, so its own snapshot shows its row at slot 2 and neither
    // of t's rows.
    EXPECT_EQ(*seen_by_own, (std::vector<bool>{true, false, false, false}));
    // A page that cannot be read is an error here, not a false flag.
    EXPECT_FALSE(TransactionManager::fetch_rows_locked(**pool, before, {{p, 0}, {4000, 0}}));
    auto none = TransactionManager::fetch_rows_locked(**pool, before, {});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
  }
  // After the commit a fresh snapshot sees the late row.
  EXPECT_EQ(tm().fetch_rows(kNoTransaction, ids), (std::vector<bool>{true, true, false, true}));
  EXPECT_TRUE(no_pins_or_latches());
}

TEST_F(RecordReadTest, ScanPageVisibleListsVisibleSlotsAndTheLink) {
  const uint32_t p = new_page();
  const uint64_t a = begin();
  insert(a, p, "s0");
  const uint64_t running = begin();
  insert(running, p, "s1");
  insert(a, p, "s2");
  insert(a, p, "s3");
  commit(a);
  const uint64_t aborted = begin();
  insert(aborted, p, "s4");
  abort(aborted);
  // No page 77 exists here; the scan only reports the link and does not follow it.
  ASSERT_TRUE(tm().set_frame_link(p, 77));
  auto scan = tm().scan_page_visible(kNoTransaction, p);
  ASSERT_TRUE(scan) << scan.error().message;
  // Slot 1 belongs to the open transaction and slot 4 to the aborted one, which leaves 0, 2 and 3.
  EXPECT_EQ(scan->first, (std::vector<uint16_t>{0, 2, 3}));
  EXPECT_EQ(scan->second, 77u);
  auto slots_link = tm().page_slots_and_link(p);
  ASSERT_TRUE(slots_link);
  // The slot count is physical: it includes the uncommitted slot and the aborted one, so 5 against
  // 3 visible.
  EXPECT_EQ(*slots_link, (std::pair<uint16_t, uint32_t>{5, 77}));
  EXPECT_FALSE(tm().scan_page_visible(1, 5000));
  EXPECT_TRUE(no_pins_or_latches());
  commit(running);
}

TEST_F(RecordReadTest, FrameHandlesReadThePinnedPage) {
  const uint32_t p = new_page();
  auto sl = tm().page_slots_and_link(p);
  ASSERT_TRUE(sl);
  EXPECT_EQ(*sl, (std::pair<uint16_t, uint32_t>{0, 0}));  // unlinked, no slots
  // The handle comes with a pin that the caller has to give back through unpin_page.
  auto frame = tm().fetch_page(p);
  ASSERT_TRUE(frame);
  // On an empty page 4068 - 21 - 4 = 4043: the 21-byte header goes off, and so does a 4-byte slot
  // entry for the next record.
  EXPECT_EQ(tm().frame_free_space(*frame), 4043u);
  EXPECT_EQ(tm().frame_slot_count(*frame), 0u);
  const uint64_t t = begin();
  insert(t, p, std::string(100, 'x'));  // record of 116 bytes
  insert(t, p, "y");
  ASSERT_TRUE(tm().delete_record(t, p, 1));
  commit(t);
  const uint64_t gone = begin();
  insert(gone, p, "z");
  abort(gone);
  // The aborted record gave its room back: lowest offset 4068 - 116 - 17.
  EXPECT_EQ(tm().frame_slot_count(*frame), 3u);
  // Three slots exist and a fourth entry is reserved for the next record, so 3935 - 37 = 3898. The
  // deleted "y" still takes its 17 bytes.
  EXPECT_EQ(tm().frame_free_space(*frame), 3935u - (21 + 4 * 4));
  EXPECT_TRUE(tm().slot_in_use(*frame, 0));
  EXPECT_TRUE(tm().slot_in_use(*frame, 1));  // deleted versions stay in their slot
  EXPECT_FALSE(tm().slot_in_use(*frame, 2));
  // Slot 3 lies past the slot count of 3, and the answer is false, not an error.
  EXPECT_FALSE(tm().slot_in_use(*frame, 3));
  EXPECT_EQ(tm().frame_link(*frame), 0u);
  {
    auto pool = tm().lock_pool();
    // Still the one pin from fetch_page: the calls by handle leave none of their own behind.
    EXPECT_EQ(pool->frame(*frame).pin_count, 1u);
  }
  tm().unpin_page(*frame);
  tm().unpin_page(*frame);  // not below 0
  EXPECT_TRUE(no_pins_or_latches());
}

TEST_F(RecordReadTest, SetFrameLinkIsUnloggedAndDirtiesWithLsnZero) {
  const uint32_t p = new_page();
  {
    auto pool = tm().lock_pool();
    // Flushing first makes the frame clean, so the dirty flag and LSN checked below come from
    // set_frame_link and not from creating the page.
    ASSERT_TRUE(pool->flush_dirty_frames());
  }
  ASSERT_FALSE(frame_of(p).dirty);
  const std::size_t records_before = log_records().size();
  ASSERT_TRUE(tm().set_frame_link(p, 9));
  const Frame f = frame_of(p);
  EXPECT_TRUE(f.dirty);
  // The value must be present and zero; an empty optional would fail this check.
  EXPECT_EQ(f.rec_lsn, std::optional<uint64_t>(0));
  EXPECT_EQ(f.page.link, 9u);
  EXPECT_EQ(log_records().size(), records_before);
}

}  // namespace
}  // namespace zok
