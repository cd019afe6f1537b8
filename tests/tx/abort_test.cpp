// Abort: every change undone newest first, one compensation record each
// with its undo-next chain, pages back as they were in cache and in file.
#include <gtest/gtest.h>

#include "fault/fault.h"
#include "tx_test_util.h"

namespace zok {
namespace {

using test::TxTest;

class AbortTest : public TxTest {
 protected:
  // Every slot's record bytes.
  static std::vector<std::string> slots_of(const SlottedPage& page) {
    std::vector<std::string> out;
    for (uint16_t s = 0; s < page.slot_count; ++s) out.push_back(record_at(page, s));
    return out;
  }
  // The compensation records of txid match its undo list newest first, with
  // undo-next naming the next older change, and end with the Abort record.
  void expect_clr_chain(uint64_t txid, const std::vector<UndoEntry>& undo,
                        const std::vector<WalKind>& undone_kinds) {
    std::vector<WalRecord> clrs;
    const auto log = records_of(txid);
    for (const auto& r : log) {
      if (r.kind == WalKind::Clr) clrs.push_back(r);
    }
    ASSERT_EQ(clrs.size(), undo.size());
    ASSERT_EQ(undone_kinds.size(), undo.size());
    for (std::size_t k = 0; k < clrs.size(); ++k) {
      const UndoEntry& e = undo[undo.size() - 1 - k];
      const uint64_t undo_next = k + 1 < undo.size() ? undo[undo.size() - 2 - k].lsn : 0;
      EXPECT_EQ(clrs[k].page, e.page) << k;
      EXPECT_EQ(load_u64(clrs[k].blob_a.data()), undo_next) << k;
      EXPECT_EQ(load_u8(clrs[k].blob_b.data()), static_cast<uint8_t>(undone_kinds[undone_kinds.size() - 1 - k]))
          << k;
      EXPECT_GT(clrs[k].lsn, log[log.size() - 2 - clrs.size()].lsn);  // after the last change
    }
    EXPECT_EQ(log.back().kind, WalKind::Abort);
    EXPECT_GT(log.back().lsn, clrs.back().lsn);
  }
};

TEST_F(AbortTest, UndoesInsertsUpdatesRelocationsAndDeletes) {
  const uint32_t p = new_page();
  const uint64_t setup = begin();
  insert(setup, p, "a");
  insert(setup, p, "b");
  insert(setup, p, "c");
  commit(setup);
  const uint32_t q = new_page();
  const uint64_t setup2 = begin();
  insert(setup2, q, "moves");
  commit(setup2);
  fill_page(q, 60);
  ASSERT_TRUE(tm().set_frame_link(p, q));
  const std::vector<std::string> p_before = slots_of(cached(p));
  const std::vector<std::string> q_before = slots_of(cached(q));

  const uint64_t t = begin();
  const uint16_t e = insert(t, p, "e");                                  // insert
  ASSERT_EQ(tm().update_record(t, p, 0, "a2", p)->row, (RowId{p, 4}));   // another's version
  ASSERT_EQ(tm().update_record(t, p, e, "e-longer", p)->row, (RowId{p, e}));  // own, in place
  ASSERT_TRUE(tm().delete_record(t, p, 1));                              // delete
  auto moved = tm().update_record(t, q, 0, std::string(300, 'r'), q);    // relocated: the tail is its full page
  ASSERT_TRUE(moved && moved->new_last_page);
  const uint32_t fresh = moved->row.page;
  const std::vector<UndoEntry> undo = tm().tx_entry(t)->undo;
  ASSERT_EQ(undo.size(), 6u);  // the link is logged but leaves nothing to undo

  abort(t);

  for (const bool in_file : {false, true}) {
    const SlottedPage pp = in_file ? stored(p) : cached(p);
    const SlottedPage qq = in_file ? stored(q) : cached(q);
    const SlottedPage ff = in_file ? stored(fresh) : cached(fresh);
    const std::vector<std::string> p_now = slots_of(pp);
    ASSERT_EQ(p_now.size(), 5u) << in_file;
    EXPECT_EQ(std::vector<std::string>(p_now.begin(), p_now.begin() + 3), p_before) << in_file;
    EXPECT_EQ(p_now[3], "") << "the inserted slot is empty";
    EXPECT_EQ(p_now[4], "") << "the update's new version is gone";
    EXPECT_EQ(slots_of(qq), q_before) << in_file;
    EXPECT_EQ(slots_of(ff), std::vector<std::string>{""}) << in_file;
    // Page LSN: that of the last compensation on each page.
    const auto log = records_of(t);
    uint64_t last_p = 0, last_q = 0, last_f = 0;
    for (const auto& r : log) {
      if (r.kind != WalKind::Clr) continue;
      if (r.page == p) last_p = r.lsn;
      if (r.page == q) last_q = r.lsn;
      if (r.page == fresh) last_f = r.lsn;
    }
    EXPECT_EQ(pp.lsn, last_p);
    EXPECT_EQ(qq.lsn, last_q);
    EXPECT_EQ(ff.lsn, last_f);
    // The relocation's link stays: harmless, it leads to an empty page.
    EXPECT_EQ(qq.link, fresh);
  }
  expect_clr_chain(t, undo,
                   {WalKind::Insert, WalKind::Update, WalKind::Update, WalKind::Delete,
                    WalKind::Delete, WalKind::Insert});
  EXPECT_FALSE(tm().tx_entry(t));
  EXPECT_EQ(tm().abort_transaction(t).error().message, fmt::format("транзакция {} не найдена", t));
}

TEST_F(AbortTest, UndoNeverEmptiesASlotAnotherTransactionReused) {
  const uint32_t p = new_page();
  const uint64_t t = begin();
  const uint16_t s = insert(t, p, "mine");
  const UndoEntry entry = tm().tx_entry(t)->undo.back();
  // Undone once (as a failed abort would leave it), then the slot reused.
  {
    auto pool = tm().lock_pool();
    ASSERT_TRUE(TransactionManager::apply_undo(*pool, t, entry));
  }
  const uint64_t other = begin();
  ASSERT_EQ(insert(other, p, "theirs"), s);
  commit(other);
  {
    auto pool = tm().lock_pool();
    ASSERT_TRUE(TransactionManager::apply_undo(*pool, t, entry));
  }
  EXPECT_EQ(seen_outside(p, s), "theirs");
  // Nor does putting a deleted version back overwrite a newer one.
  ASSERT_TRUE(tm().delete_record(t, p, s));
  const UndoEntry del = tm().tx_entry(t)->undo.back();
  {
    auto pool = tm().lock_pool();
    ASSERT_TRUE(TransactionManager::apply_undo(*pool, t, del));
    ASSERT_TRUE(TransactionManager::apply_undo(*pool, t, del));  // again: nothing left to do
  }
  EXPECT_EQ(version_xmax(cached(p).record(s)), 0u);
  commit(t);
}

// A row the transaction wrote and then shrank in place, after which others
// filled the page: its larger earlier version has no room to go back, and
// need not, since the older change (the insert) removes it anyway. The
// abort still ends, leaving the others' rows alone.
TEST_F(AbortTest, OwnVersionShrunkInPlaceOnAFullPageIsUndone) {
  const uint32_t p = new_page();
  // A dead row for garbage collection, whose pass compacts the page.
  const uint64_t w = begin();
  const uint16_t dead = insert(w, p, "dead");
  commit(w);
  const uint64_t d = begin();
  ASSERT_TRUE(tm().delete_record(d, p, dead));
  commit(d);
  const uint64_t t = begin();
  const uint16_t s = insert(t, p, std::string(1500, 'a'));
  auto shrunk = tm().update_record(t, p, s, "small", 0);
  ASSERT_TRUE(shrunk) << shrunk.error().message;
  ASSERT_EQ(shrunk->row, (RowId{p, s}));  // in place: its own version
  auto gc = tm().collect_garbage();
  ASSERT_TRUE(gc) << gc.error().message;
  ASSERT_EQ(gc->second, 1u);
  // Every byte taken, the shrunk row's old space included.
  const uint64_t filler = begin();
  for (std::size_t len : {1000u, 300u, 60u, 8u, 1u}) {
    while (tm().insert_record(filler, p, std::string(len, 'f'))) {
    }
  }
  commit(filler);
  const std::vector<std::string> others = [&] {
    std::vector<std::string> out;
    const SlottedPage page = cached(p);
    for (uint16_t k = 0; k < page.slot_count; ++k) {
      if (k != s) out.push_back(record_at(page, k));
    }
    return out;
  }();
  abort(t);
  const SlottedPage page = cached(p);
  EXPECT_EQ(record_at(page, s), "");
  std::vector<std::string> after;
  for (uint16_t k = 0; k < page.slot_count; ++k) {
    if (k != s) after.push_back(record_at(page, k));
  }
  EXPECT_EQ(after, others);
  EXPECT_EQ(records_of(t).back().kind, WalKind::Abort);
}

TEST_F(AbortTest, ApplyUndoOfAMissingSlotChangesNothing) {
  const uint32_t p = new_page();
  const Bytes before = serialize_page(cached(p));
  auto pool = tm().lock_pool();
  EXPECT_TRUE(TransactionManager::apply_undo(*pool, 1, UndoEntry::insert(7, p, 1)));
  auto pin = fetch_pinned(*pool, p).value();
  EXPECT_EQ(serialize_page(pin.page()), before);
}

TEST_F(AbortTest, AbortAfterAFailedCommitOrTwiceIsRefused) {
  const uint64_t t = begin();
  insert(t, new_page(), "x");
  set_thread_io_fault_override(std::string(kFaultWalFlush), 1);
  ASSERT_FALSE(tm().abort_transaction(t));  // its log sync fails
  clear_thread_io_fault_override();
  EXPECT_EQ(tm().tx_entry(t)->state, TxState::Aborted);
  EXPECT_EQ(tm().abort_transaction(t).error().message, fmt::format("транзакция {} уже завершена", t));
  EXPECT_EQ(tm().commit_transaction(t).error().message, fmt::format("транзакция {} уже завершена", t));
}

// An abort whose compensation record cannot be appended stops there: the
// pages hold exactly the compensations that are in the log, and the entry
// says where the undo stands.
TEST_F(AbortTest, AbortStoppedByTheLogLeavesOnlyLoggedCompensations) {
  for (const SyncMode mode : {SyncMode::FlushSyncEvery, SyncMode::NoFlush}) {
    open_fresh();
    tm().sync_mode = static_cast<uint8_t>(mode);
    const uint32_t p = new_page();
    const uint32_t q = new_page();
    const uint64_t t = begin();
    ASSERT_TRUE(tm().bulk_insert(t, {{p, "p0"}, {p, "p1"}, {p, "p2"}}));
    insert(t, q, "q0");
    const auto undo = tm().tx_entry(t)->undo;
    // The second compensation record fails: q0's went in, then one of p's.
    // (Passages are counted per thread for good: arm relative to the count.)
    set_thread_io_fault_override(std::string(kFaultWalAppend), thread_io_fault_hits(kFaultWalAppend) + 2);
    ASSERT_FALSE(tm().abort_transaction(t));
    clear_thread_io_fault_override();
    const SlottedPage pp = cached(p);
    EXPECT_EQ(record_at(cached(q), 0), "");
    EXPECT_EQ(payload_at(pp, 0), "p0");
    EXPECT_EQ(payload_at(pp, 1), "p1");
    EXPECT_EQ(payload_at(pp, 2), "p2") << "its compensation never reached the log";
    const auto entry = tm().tx_entry(t);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->state, TxState::Aborted);
    // Resumes at the next older change: p's rows (all of them, or the group).
    EXPECT_EQ(entry->undo_resume_lsn, std::optional<uint64_t>(undo[undo.size() - 2].lsn));
    EXPECT_TRUE(no_pins_or_latches());
    auto st = tm().lock_state();
    st->active.erase(t);
  }
}

}  // namespace
}  // namespace zok
