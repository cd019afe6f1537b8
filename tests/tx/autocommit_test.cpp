// A failed autocommit insert is undone on its page and its record taken
// back from the log, wherever the failure left it: exactly that record, the
// other transactions' records stay, and LSNs are never reused.
#include <gtest/gtest.h>

#include "fault/fault.h"
#include "tx_test_util.h"

namespace zok {
namespace {

using test::TxTest;

class AutocommitTest : public TxTest {};

TEST_F(AutocommitTest, FailedLogWriteOrSyncTakesBackExactlyTheRecord) {
  enum class Failure { FlushRefused, TornWrite, SyncFails };
  struct Case {
    Failure failure;
    SyncMode mode;
    // Picks the closing checks: a writer that refuses can take no more records, so the other
    // transaction's commit must fail instead of succeed.
    bool writer_refuses_after;
    const char* what;
  };
  // SyncFails needs FlushAndSync, the mode that syncs on every insert; the other two fail at the
  // flush or the write, before any sync matters.
  const Case kCases[] = {
      {Failure::FlushRefused, SyncMode::FlushSyncEvery, false, "record still in the buffer"},
      {Failure::TornWrite, SyncMode::FlushSyncEvery, false, "write failed after all its bytes landed"},
      {Failure::SyncFails, SyncMode::FlushAndSync, true, "record written, fsync failed"},
  };
  for (const auto& c : kCases) {
    for (const bool sealed : {false, true}) {
      SCOPED_TRACE(sealed ? "sealed log" : "plain log");
      open_fresh(kDefaultPoolFrames, sealed);
      tm().sync_mode = static_cast<uint8_t>(c.mode);
      const uint32_t p = new_page();
      // Another transaction's change waits in the buffer ahead of the insert.
      const uint64_t other = begin();
      const uint16_t other_slot = insert(other, p, "other's row");
      // Read after the other transaction's insert and before the failing one, so it is the first
      // LSN the failing insert could take.
      uint64_t next_lsn_before = 0;
      {
        auto st = tm().lock_state();
        next_lsn_before = st->wal->next_lsn();
      }
      switch (c.failure) {
        case Failure::FlushRefused:
          set_thread_io_fault_override(std::string(kFaultWalFlush), 1);
          break;
        case Failure::TornWrite:
          // 1 << 20 is 1048576 bytes, far more than the few buffered records, so the whole write
          // lands and still reports failure: the record has to come back out of the file, not just
          // the buffer.
          arm_file_faults(log_, FileFaultPlan{.fail_write_at = 1, .torn_write_bytes = 1 << 20});
          break;
        case Failure::SyncFails:
          arm_file_faults(log_, FileFaultPlan{.fail_sync_at = 1});
          break;
      }
      const uint64_t id = tm().peek_next_txid();
      auto r = tm().autocommit_insert(p, "autocommit row");
      // Both kinds of fault are cleared whichever was armed, so that the reads and the commit
      // below run without them.
      clear_thread_io_fault_override();
      disarm_file_faults(log_);
      ASSERT_FALSE(r) << c.what;
      EXPECT_TRUE(no_pins_or_latches());
      EXPECT_EQ(tm().peek_next_txid(), id + 1) << "the id is used up";

      // The slot is gone again.
      const SlottedPage page = cached(p);
      // Only the other transaction's slot is left: the failed insert's slot leaves the directory
      // altogether, where an aborted insert would leave an empty one.
      EXPECT_EQ(page.slot_count, 1u) << c.what;
      // Read as the other transaction, since its row is not committed yet.
      EXPECT_EQ(seen(other, p, other_slot), "other's row");
      {
        auto st = tm().lock_state();
        // Strictly greater: an equal value would hand the failed record's LSN out again.
        EXPECT_GT(st->wal->next_lsn(), next_lsn_before) << "next_lsn never moves back";
        EXPECT_EQ(st->wal->refusing_writes(), c.writer_refuses_after) << c.what;
      }

      // What the log holds now, and after the other transaction commits.
      auto has_autocommit = [&](const std::vector<WalRecord>& log) {
        for (const auto& rec : log) {
          if (rec.kind == WalKind::AutocommitInsert) return true;
        }
        return false;
      };
      auto on_disk = read_wal(log_, key_);
      ASSERT_TRUE(on_disk);
      EXPECT_FALSE(has_autocommit(*on_disk)) << c.what;
      if (!c.writer_refuses_after) {
        commit(other);
        const auto log = log_records();
        EXPECT_FALSE(has_autocommit(log)) << c.what;
        std::vector<WalKind> kinds;
        for (const auto& rec : log) kinds.push_back(rec.kind);
        // The exact list shows both that the failed record is gone and that the records buffered
        // ahead of it were kept.
        EXPECT_EQ(kinds, (std::vector<WalKind>{WalKind::Begin, WalKind::Insert, WalKind::Commit})) << c.what;
        // Later records get fresh LSNs.
        auto next = tm().autocommit_insert(p, "next");
        ASSERT_TRUE(next);
        const auto after = log_records();
        EXPECT_GT(after.back().lsn, next_lsn_before);
        EXPECT_EQ(after.back().kind, WalKind::AutocommitInsert);
      } else {
        // The other transaction's records, written with it, are still there.
        ASSERT_EQ(on_disk->size(), 2u);
        EXPECT_EQ((*on_disk)[1].kind, WalKind::Insert);
        EXPECT_FALSE(tm().commit_transaction(other));
      }
    }
  }
}

TEST_F(AutocommitTest, SyncModesApplyAsForACommit) {
  struct Case {
    SyncMode mode;
    uint32_t every;
    std::vector<uint64_t> syncs;  // cumulative after each insert
  };
  // With every = 2, FlushSyncEvery only flushes on the first insert, syncs on the second and
  // starts counting again on the third, giving 0, 1, 1. The other modes ignore the interval:
  // FlushAndSync syncs each time despite 64, NoFlush not at all despite 2.
  const Case kCases[] = {
      {SyncMode::FlushAndSync, 64, {1, 2, 3}},
      {SyncMode::FlushSyncEvery, 2, {0, 1, 1}},
      {SyncMode::NoFlush, 2, {0, 0, 0}},
  };
  for (const auto& c : kCases) {
    open_fresh();
    tm().sync_mode = static_cast<uint8_t>(c.mode);
    tm().sync_every = c.every;
    const uint32_t p = new_page();
    // An empty plan makes nothing fail; it is armed for its count of syncs on the log file.
    arm_file_faults(log_, FileFaultPlan{});
    for (std::size_t i = 0; i < c.syncs.size(); ++i) {
      ASSERT_TRUE(tm().autocommit_insert(p, "row"));
      EXPECT_EQ(file_fault_counts(log_).syncs, c.syncs[i]) << int(c.mode) << " insert " << i;
    }
    disarm_file_faults(log_);
  }
}

}  // namespace
}  // namespace zok
