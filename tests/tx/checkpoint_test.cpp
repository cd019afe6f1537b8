// Checkpoints, full flushes and the background writer: what the checkpoint
// record lists, what page 0 and the file hold afterwards, how far the log is
// cut, and a crash in the middle of the checkpoint's flush.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "fault/fault.h"
#include "storage/data_file.h"
#include "support/child_process.h"
#include "tx/checkpoint_reopen.h"
#include "tx_test_util.h"

namespace zok {
namespace {

using test::TxTest;

class CheckpointTest : public TxTest {
 protected:
  FileHeader header() {
    auto h = tm().lock_pool()->file().read_header();
    EXPECT_TRUE(h) << h.error().message;
    return h.value_or(FileHeader{});
  }
  uint64_t wal_next_lsn() { return tm().lock_state()->wal->next_lsn(); }
  uint64_t log_size() {
    auto m = file_metadata(log_);
    return m ? m->size : 0;
  }
  std::size_t dirty_frames() {
    auto pool = tm().lock_pool();
    std::size_t n = 0;
    for (std::size_t i = 0; i < pool->capacity(); ++i) n += pool->frame(i).occupied && pool->frame(i).dirty;
    return n;
  }
  void checkpoint() {
    auto c = tm().write_checkpoint();
    ASSERT_TRUE(c) << c.error().message;
  }
  // Ends the manager as a crash would (it writes nothing when dropped) and
  // opens the file again with recovery.
  std::optional<RecoveryOutcome> crash_and_reopen() {
    tm_.reset();
    auto r = test::reopen_after_crash(db_);
    EXPECT_TRUE(r) << r.error().message;
    if (!r) return std::nullopt;
    tm_ = std::move(r->tm);
    return r->recovery;
  }
  // Payloads a reader outside any transaction sees on the page, slot order.
  std::vector<std::string> visible_on(uint32_t p) {
    const SlottedPage page = cached(p);
    std::vector<std::string> out;
    for (uint16_t s = 0; s < page.slot_count; ++s) {
      if (page.slots[s].length == 0) continue;
      const std::string v = seen_outside(p, s);
      if (v != "<none>") out.push_back(v);
    }
    return out;
  }
  // The payload of the last checkpoint record in the log.
  std::optional<CheckpointPayload> last_checkpoint() {
    std::optional<CheckpointPayload> out;
    for (const WalRecord& r : log_records()) {
      if (r.kind == WalKind::Checkpoint) out = decode_checkpoint(r.blob_b);
    }
    return out;
  }
};

TEST_F(CheckpointTest, NothingRunningAndNothingDirtyLeavesAnEmptyLog) {
  const uint32_t p = new_page();
  const uint64_t t = begin();
  insert(t, p, "one");
  insert(t, p, "two");
  commit(t);
  ASSERT_GT(dirty_frames(), 0u);
  ASSERT_GT(log_size(), 0u);
  const uint64_t lsn_before = wal_next_lsn();

  checkpoint();
  EXPECT_EQ(log_size(), 0u);
  EXPECT_EQ(dirty_frames(), 0u);
  const FileHeader h = header();
  EXPECT_EQ(h.next_txid, tm().peek_next_txid());
  EXPECT_EQ(h.checkpoint_lsn, wal_next_lsn());
  EXPECT_GT(h.checkpoint_lsn, lsn_before);  // LSNs go on after the reset
  const SlottedPage stored_page = stored(p);
  EXPECT_EQ(payload_at(stored_page, 0), "one");
  EXPECT_EQ(payload_at(stored_page, 1), "two");

  // The next record continues the numbering; a second checkpoint of the
  // same state again leaves nothing.
  const uint64_t t2 = begin();
  EXPECT_GE(tm().tx_entry(t2)->begin_lsn, h.checkpoint_lsn);
  abort(t2);
  checkpoint();
  EXPECT_EQ(log_size(), 0u);

  // A reopen finds nothing to redo or undo.
  const auto recovery = crash_and_reopen();
  ASSERT_TRUE(recovery);
  EXPECT_EQ(recovery->redone, 0u);
  EXPECT_EQ(recovery->undone_txs, 0u);
  EXPECT_EQ(visible_on(p), (std::vector<std::string>{"one", "two"}));
}

TEST_F(CheckpointTest, AnOpenTransactionKeepsTheLogFromItsBegin) {
  const uint32_t p = new_page();
  const uint64_t done = begin();
  insert(done, p, "committed");
  commit(done);
  // Written out, so that no dirty page asks for the older records.
  ASSERT_TRUE(tm().flush_pages());
  const uint64_t open = begin();
  insert(open, p, "running");
  const TxEntry entry = *tm().tx_entry(open);

  checkpoint();
  const auto log = log_records();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front().txid, open);
  EXPECT_EQ(log.front().kind, WalKind::Begin);
  EXPECT_TRUE(records_of(done).empty());
  const auto payload = last_checkpoint();
  ASSERT_TRUE(payload);
  EXPECT_LE(payload->redo_lsn, entry.begin_lsn);
  ASSERT_EQ(payload->active.size(), 1u);
  EXPECT_EQ(payload->active[0], (CheckpointActiveTx{open, entry.undo.back().lsn}));
  ASSERT_EQ(payload->dirty_pages.size(), 1u);
  EXPECT_EQ(payload->dirty_pages[0].page, p);
  // Both versions are in the file; the page is clean.
  EXPECT_EQ(payload_at(stored(p), 0), "committed");
  EXPECT_EQ(payload_at(stored(p), 1), "running");
  EXPECT_EQ(dirty_frames(), 0u);

  // A crash now: the next open undoes the running transaction's change.
  const auto recovery = crash_and_reopen();
  ASSERT_TRUE(recovery);
  EXPECT_EQ(recovery->undone_txs, 1u);
  EXPECT_EQ(visible_on(p), (std::vector<std::string>{"committed"}));
}

// Entries in every state count for the payload and for redo_lsn; an
// aborting one names where its undo stands.
TEST_F(CheckpointTest, EntriesInEveryStateAreListedWithTheirUndoStart) {
  struct Case {
    const char* name;
    TxState state;
    std::optional<uint64_t> resume;  // index into the changes, or 0 for "done"
    bool resume_done;
  };
  const Case kCases[] = {
      {"committing", TxState::Committed, std::nullopt, false},
      {"aborting, no compensation yet", TxState::Aborted, std::nullopt, false},
      {"aborting, stopped midway", TxState::Aborted, 1, false},
      {"aborting, all compensated", TxState::Aborted, std::nullopt, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    open_fresh();
    const uint32_t p = new_page();
    const uint64_t early = begin();
    insert(early, p, "early");
    commit(early);
    ASSERT_TRUE(tm().flush_pages());
    const uint64_t t = begin();
    for (const char* s : {"a", "b", "c"}) insert(t, p, s);
    const uint64_t later = begin();
    insert(later, p, "later");
    commit(later);
    const TxEntry before = *tm().tx_entry(t);
    uint64_t expected = before.undo.back().lsn;
    {
      auto st = tm().lock_state();
      TxEntry& e = st->active.at(t);
      e.state = c.state;
      if (c.resume) e.undo_resume_lsn = expected = e.undo[*c.resume].lsn;
      if (c.resume_done) e.undo_resume_lsn = expected = 0;
    }
    checkpoint();
    const auto payload = last_checkpoint();
    ASSERT_TRUE(payload);
    ASSERT_EQ(payload->active.size(), 1u);
    EXPECT_EQ(payload->active[0], (CheckpointActiveTx{t, expected}));
    EXPECT_LE(payload->redo_lsn, before.begin_lsn);
    const auto kept = records_of(t);
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept.front().kind, WalKind::Begin);
    EXPECT_EQ(kept.size(), 4u);
    EXPECT_FALSE(records_of(later).empty());
    EXPECT_TRUE(records_of(early).empty());
    {
      // Out of the table again, so that the fixture's next checks hold.
      auto st = tm().lock_state();
      st->active.erase(t);
    }
  }
}

// A real abort that fails midway, then others reuse the emptied slots and
// commit. The checkpoint keeps the failed transaction's records, and the
// LSN it lists is where recovery's undo would start: every change of the
// transaction at or below it must still be on its page (so undoing it
// touches the transaction's own version), every change above it already
// compensated (undoing it again would empty a slot another transaction
// reused).
TEST_F(CheckpointTest, AbortFailedMidwayIsListedFromWhereItsUndoStopped) {
  struct Case {
    const char* name;
    std::string_view point;
    uint64_t passage;  // of the point, counted from the abort's start
  };
  const Case kCases[] = {
      {"second compensation record not appended", kFaultWalAppend, 2},
      {"log write after every compensation", kFaultWalFlush, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    open_fresh();
    const uint32_t p = new_page();
    const uint64_t setup = begin();
    insert(setup, p, "base");
    commit(setup);
    const uint64_t t = begin();
    ASSERT_TRUE(tm().delete_record(t, p, 0));
    for (const char* s : {"a", "b", "c"}) insert(t, p, s);
    const TxEntry before = *tm().tx_entry(t);
    arm_io_fault(c.point, c.passage);
    auto failed = tm().abort_transaction(t);
    clear_thread_io_fault_override();
    ASSERT_FALSE(failed);
    ASSERT_EQ(tm().tx_entry(t)->state, TxState::Aborted);

    const uint64_t other = begin();
    insert(other, p, "other-1");
    insert(other, p, "other-2");
    commit(other);
    checkpoint();

    const auto payload = last_checkpoint();
    ASSERT_TRUE(payload);
    ASSERT_EQ(payload->active.size(), 1u);
    EXPECT_EQ(payload->active[0].txid, t);
    const uint64_t undo_from = payload->active[0].last_lsn;
    EXPECT_LE(payload->redo_lsn, before.begin_lsn);
    const auto kept = records_of(t);
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept.front().kind, WalKind::Begin);

    const SlottedPage page = stored(p);
    for (const UndoEntry& u : before.undo) {
      const std::string rec = record_at(page, u.slot);
      // Still standing: the transaction's own insert, or its deleter mark.
      const bool standing = rec.size() >= kVersionHeaderSize &&
                            (u.tag == UndoTag::Delete ? version_xmax(rec) == t : version_xmin(rec) == t);
      EXPECT_EQ(standing, u.lsn <= undo_from) << "change at LSN " << u.lsn << ", undo from " << undo_from;
    }
    // Readers see the committed rows and nothing of the failed transaction,
    // before and after a crash and reopen.
    const std::vector<std::string> expected{"base", "other-1", "other-2"};
    auto sorted = [](std::vector<std::string> v) {
      std::sort(v.begin(), v.end());
      return v;
    };
    EXPECT_EQ(sorted(visible_on(p)), expected);
    const auto recovery = crash_and_reopen();
    ASSERT_TRUE(recovery);
    EXPECT_EQ(sorted(visible_on(p)), expected);
    const SlottedPage after = cached(p);
    for (uint16_t s = 0; s < after.slot_count; ++s) {
      const std::string rec = record_at(after, s);
      if (rec.size() >= kVersionHeaderSize) {
        EXPECT_NE(version_xmin(rec), t) << s;
      }
    }
  }
}

TEST_F(CheckpointTest, BackgroundWriterWritesAtMostNPagesInFrameOrder) {
  std::vector<uint32_t> pages;
  const uint64_t t = begin();
  for (int i = 0; i < 5; ++i) {
    pages.push_back(new_page());
    insert(t, pages.back(), "row " + std::to_string(i));
  }
  commit(t);
  const std::size_t dirty = dirty_frames();
  ASSERT_GE(dirty, 5u);

  auto none = tm().background_write(0);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  EXPECT_EQ(dirty_frames(), dirty);

  // The dirty frames in frame order, before the write.
  std::vector<std::size_t> order;
  {
    auto pool = tm().lock_pool();
    for (std::size_t i = 0; i < pool->capacity(); ++i) {
      if (pool->frame(i).occupied && pool->frame(i).dirty) order.push_back(i);
    }
  }
  auto two = tm().background_write(2);
  ASSERT_TRUE(two) << two.error().message;
  EXPECT_EQ(*two, 2u);
  const uint64_t synced = tm().lock_state()->wal->synced_lsn();
  {
    auto pool = tm().lock_pool();
    for (std::size_t k = 0; k < order.size(); ++k) {
      const Frame& f = pool->frame(order[k]);
      EXPECT_EQ(f.dirty, k >= 2) << k;
      if (k < 2) {
        EXPECT_FALSE(f.rec_lsn);
        EXPECT_LT(f.page.lsn, synced);  // the log was synced first
      }
    }
  }
  auto rest = tm().flush_pages();
  ASSERT_TRUE(rest) << rest.error().message;
  EXPECT_EQ(dirty_frames(), 0u);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    EXPECT_EQ(payload_at(stored(pages[i]), 0), "row " + std::to_string(i));
  }
}

TEST(CheckpointCrash, CrashMidFlushEndsTheProcessAndTheFileStillOpens) {
  test::TempDir dir;
  const std::string db = dir.file("crash.zok");
  auto out = test::run_in_child([&] {
    auto made = TransactionManager::create_for_tests(db, std::nullopt);
    if (!made) _exit(3);
    TransactionManager& tm = **made;
    auto t = tm.begin_transaction();
    if (!t) _exit(4);
    for (int i = 0; i < 6; ++i) {
      auto p = tm.new_data_page();
      if (!p || !tm.insert_record(*t, *p, "row")) _exit(5);
    }
    if (!tm.commit_transaction(*t)) _exit(6);
    ::setenv(kCrashEnvVar, "checkpoint_mid_flush:3", 1);
    (void)tm.write_checkpoint();
    _exit(7);  // not reached
  });
  ASSERT_TRUE(out.signaled) << "exit " << out.exit_code << ": " << out.stderr_text;
  EXPECT_NE(out.stderr_text.find("ZOK_CRASH:checkpoint_mid_flush"), std::string::npos) << out.stderr_text;

  auto pool = BufferPool::open_buffer_pool(db, 16, std::nullopt);
  ASSERT_TRUE(pool) << pool.error().message;
  auto h = pool->file().read_header();
  ASSERT_TRUE(h) << h.error().message;
  for (uint32_t p = 1; p < pool->file().page_count(); ++p) {
    auto pin = fetch_pinned(*pool, p);
    EXPECT_TRUE(pin) << p << ": " << pin.error().message;
  }
  // The checkpoint record comes only after the pages are synced, so the
  // crashed flush left none; page 0 went first, naming an LSN past the log.
  auto log = read_wal(wal_path_for_database(db), std::nullopt);
  ASSERT_TRUE(log);
  ASSERT_FALSE(log->empty());
  EXPECT_EQ(std::count_if(log->begin(), log->end(), [](const WalRecord& r) { return r.kind == WalKind::Checkpoint; }), 0);
  EXPECT_GT(h->checkpoint_lsn, log->back().lsn);

  // Recovery brings back every committed row.
  pool = std::unexpected(EngineError{});
  auto reopened = test::reopen_after_crash(db);
  ASSERT_TRUE(reopened) << reopened.error().message;
  TransactionManager& tm = *reopened->tm;
  int rows = 0;
  for (uint32_t p = 1; p <= 6; ++p) rows += tm.read_record(kNoTransaction, p, 0).value_or(std::nullopt) == "row";
  EXPECT_EQ(rows, 6);
}

}  // namespace
}  // namespace zok
