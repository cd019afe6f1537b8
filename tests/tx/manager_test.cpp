// Transactions: ids, begin/commit/abort and their messages, the sync modes,
// the horizon, the pool lock services and the poisoned mutexes.
#include <gtest/gtest.h>

#include <thread>

#include "fault/fault.h"
#include "support/child_process.h"
#include "tx_test_util.h"

namespace zok {
namespace {

using test::TxTest;

class ManagerTest : public TxTest {};

// Ids on a fresh database start at 1. A snapshot is taken after its own id is used up, so b's
// next_txid is 3 while active_ids holds just a: a transaction never lists itself as running.
TEST_F(ManagerTest, BeginHandsOutIncreasingIdsAndLogsBegin) {
  const uint64_t a = begin();
  const uint64_t b = begin();
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 2u);
  EXPECT_EQ(tm().peek_next_txid(), 3u);
  auto eb = tm().tx_entry(b);
  ASSERT_TRUE(eb);
  EXPECT_EQ(eb->state, TxState::Active);
  EXPECT_EQ(eb->snapshot.active_ids, std::vector<uint64_t>{a});
  EXPECT_EQ(eb->snapshot.next_txid, b + 1);
  EXPECT_EQ(eb->snapshot.oldest_active, a);
  // Two begins give two log records, and begin_lsn must be the LSN of the transaction's own Begin
  // record.
  const auto log = log_records();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].kind, WalKind::Begin);
  EXPECT_EQ(log[1].txid, b);
  EXPECT_EQ(eb->begin_lsn, log[1].lsn);
}

// kNoTransaction is the reader id outside any transaction, so no writer may
// ever receive it: every road that hands out ids refuses at that point.
TEST_F(ManagerTest, IdsStopShortOfTheNoTransactionReader) {
  const uint32_t p = new_page();
  // The temporary guard from lock_state is released at the end of this statement, so the begin
  // below can take the state lock itself.
  tm().lock_state()->next_txid = kNoTransaction - 1;
  const uint64_t last = begin();
  EXPECT_EQ(last, kNoTransaction - 1);
  const std::string exhausted = "идентификаторы транзакций исчерпаны";
  auto refused = tm().begin_transaction();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, exhausted);
  auto auto_refused = tm().autocommit_insert(p, "x");
  ASSERT_FALSE(auto_refused);
  EXPECT_EQ(auto_refused.error().message, exhausted);
  // The two refusals must not move the counter. If it went on past kNoTransaction it would wrap to
  // 0 and ids already used would be handed out again.
  EXPECT_EQ(tm().peek_next_txid(), kNoTransaction);
  // The last transaction is whole: its insert is seen outside once it commits.
  const uint16_t s = insert(last, p, "last");
  EXPECT_EQ(seen_outside(p, s), "<none>");
  commit(last);
  EXPECT_EQ(seen_outside(p, s), "last");
}

TEST_F(ManagerTest, FailedBeginStillUsesUpItsId) {
  // Passage 1 makes the very first append fail, which is the Begin record. The id is taken before
  // that append, so 1 is lost and the next begin gets 2, while no table entry for 1 stays behind
  // to hold the horizon back.
  set_thread_io_fault_override(std::string(kFaultWalAppend), 1);
  auto failed = tm().begin_transaction();
  clear_thread_io_fault_override();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "ZOK_IO:wal_append");
  EXPECT_EQ(begin(), 2u);
  EXPECT_FALSE(tm().tx_entry(1));
}

TEST_F(ManagerTest, SecondCommitOrAbortGivesTheExactMessages) {
  struct Case {
    bool commit_first;
    bool commit_again;
  };
  // All four pairings of first and second call. A finished transaction has left the table, so the
  // second call answers NotFound whichever way the first one ended.
  const Case kCases[] = {{true, true}, {true, false}, {false, true}, {false, false}};
  for (const auto& c : kCases) {
    const uint64_t t = begin();
    if (c.commit_first) commit(t); else abort(t);
    auto again = c.commit_again ? tm().commit_transaction(t) : tm().abort_transaction(t);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, ErrorKind::NotFound);
    EXPECT_EQ(again.error().message, fmt::format("транзакция {} не найдена", t));
  }
  // An id that was never handed out gives the same answer as a finished one; the caller cannot
  // tell them apart.
  auto never = tm().commit_transaction(999);
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().message, "транзакция 999 не найдена");
}

TEST_F(ManagerTest, CommitFailedMidwayLeavesTheEntryFinishedButInTheTable) {
  // In this mode commit flushes the log, so the fault armed below strikes inside the commit. It is
  // armed only after the page and row exist, which keeps the setup out of its reach.
  tm().sync_mode = static_cast<uint8_t>(SyncMode::FlushAndSync);
  const uint64_t t = begin();
  const uint32_t p = new_page();
  insert(t, p, "row");
  set_thread_io_fault_override(std::string(kFaultWalFlush), 1);
  auto failed = tm().commit_transaction(t);
  clear_thread_io_fault_override();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "ZOK_IO:wal_flush");

  // The state is already Committed when the flush error comes back, and the entry stays in the
  // table. A repeated commit or abort therefore answers InvalidInput instead of NotFound: the
  // caller can neither retry nor roll back.
  auto entry = tm().tx_entry(t);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->state, TxState::Committed);
  for (bool commit_again : {true, false}) {
    auto again = commit_again ? tm().commit_transaction(t) : tm().abort_transaction(t);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(again.error().message, fmt::format("транзакция {} уже завершена", t));
  }
  auto write = tm().insert_record(t, p, "more");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(write.error().message, fmt::format("транзакция {} не активна", t));
  // Its id still counts as running for snapshots and the horizon.
  EXPECT_EQ(tm().gc_horizon(), t);
  // Snapshots and the horizon go by presence in the table, not by state, so a Committed entry left
  // there still counts as running.
  const uint64_t later = begin();
  EXPECT_EQ(tm().tx_entry(later)->snapshot.active_ids, std::vector<uint64_t>{t});
}

// Log syncs and writes counted through the file layer's hook.
TEST_F(ManagerTest, SyncModesSyncTheLogAsTheyPromise) {
  struct Case {
    SyncMode mode;
    uint32_t every;
    std::vector<uint64_t> syncs_after_commit;   // cumulative, commits 1..6
    bool writes_at_commit;
  };
  // With sync_every 3, commits 3 and 6 sync, which gives the running totals 0, 0, 1, 1, 1, 2.
  // FlushAndSync ignores its 64 and syncs at each commit; NoFlush ignores its 3 and does not even
  // write.
  const Case kCases[] = {
      {SyncMode::FlushAndSync, 64, {1, 2, 3, 4, 5, 6}, true},
      {SyncMode::FlushSyncEvery, 3, {0, 0, 1, 1, 1, 2}, true},
      {SyncMode::NoFlush, 3, {0, 0, 0, 0, 0, 0}, false},
  };
  for (const auto& c : kCases) {
    open_fresh();
    tm().sync_mode = static_cast<uint8_t>(c.mode);
    tm().sync_every = c.every;
    // An empty plan injects no failure and only counts. Arming after open_fresh keeps the file's
    // creation out of the totals.
    arm_file_faults(log_, FileFaultPlan{});
    for (std::size_t i = 0; i < c.syncs_after_commit.size(); ++i) {
      const uint64_t t = begin();
      // Sampled after begin, so a write made by begin is not credited to the commit.
      const uint64_t writes_before = file_fault_counts(log_).writes;
      commit(t);
      const auto counts = file_fault_counts(log_);
      EXPECT_EQ(counts.syncs, c.syncs_after_commit[i]) << int(c.mode) << " commit " << i + 1;
      EXPECT_EQ(counts.writes > writes_before, c.writes_at_commit) << int(c.mode) << " commit " << i + 1;
    }
    disarm_file_faults(log_);
  }
}

TEST_F(ManagerTest, SyncWalRestartsTheCommitCount) {
  tm().sync_mode = static_cast<uint8_t>(SyncMode::FlushSyncEvery);
  tm().sync_every = 3;
  arm_file_faults(log_, FileFaultPlan{});
  // Two commits stay below the threshold of 3. Were the count not cleared by sync_wal, the next
  // commit would be taken for the third and sync at once, and the check after two more commits
  // would see 2 syncs.
  commit(begin());
  commit(begin());
  EXPECT_EQ(tm().commit_counter(), 2u);
  ASSERT_TRUE(tm().sync_wal());
  EXPECT_EQ(file_fault_counts(log_).syncs, 1u);
  EXPECT_EQ(tm().commit_counter(), 0u);
  commit(begin());
  commit(begin());
  EXPECT_EQ(file_fault_counts(log_).syncs, 1u);
  commit(begin());  // the third since sync_wal
  EXPECT_EQ(file_fault_counts(log_).syncs, 2u);
  EXPECT_EQ(tm().commit_counter(), 0u);
}

TEST_F(ManagerTest, HorizonIsTheOldestIdAnySnapshotCanStillNeed) {
  // With nothing running the horizon equals the next id to be handed out, here 1.
  EXPECT_EQ(tm().gc_horizon(), 1u);
  const uint64_t a = begin();  // 1
  const uint64_t b = begin();  // 2, its snapshot's oldest is 1
  commit(a);
  EXPECT_EQ(tm().gc_horizon(), a);  // b's snapshot still names a as running
  // c gets id 3 and its snapshot names b (2) as running, so the horizon stays at 2 after b
  // commits. Once c ends it moves to 4, the next id.
  const uint64_t c = begin();
  commit(b);
  EXPECT_EQ(tm().gc_horizon(), b);  // c began while b ran
  commit(c);
  EXPECT_EQ(tm().gc_horizon(), tm().peek_next_txid());
}

TEST_F(ManagerTest, TxHasWritesOnlyAfterALoggedChange) {
  const uint64_t t = begin();
  // The Begin record alone does not count as a write. Finished and unknown ids answer false rather
  // than an error.
  EXPECT_FALSE(tm().tx_has_writes(t));
  insert(t, new_page(), "x");
  EXPECT_TRUE(tm().tx_has_writes(t));
  commit(t);
  EXPECT_FALSE(tm().tx_has_writes(t));
  EXPECT_FALSE(tm().tx_has_writes(12345));
}

TEST_F(ManagerTest, TryLockPoolNeverWaits) {
  {
    auto held = tm().lock_pool();
    // Starts as a value, not an error, so the ASSERT_FALSE below passes only if the other thread
    // really stored an error.
    Result<bool> from_other = false;
    std::thread other([&] {
      auto tried = tm().try_lock_pool();
      if (tried) from_other = true;
      else from_other = std::unexpected(tried.error());
    });
    // Joined while held is still alive: a try that waited for the lock would hang the test here.
    other.join();
    ASSERT_FALSE(from_other);
    EXPECT_EQ(from_other.error().kind, ErrorKind::WouldBlock);
    EXPECT_EQ(from_other.error().message, "transaction manager busy");
  }
  auto free_now = tm().try_lock_pool();
  EXPECT_TRUE(free_now);
}

// The test hook: this thread's tries answer busy, its blocking locks and
// other threads' tries still work.
TEST_F(ManagerTest, ArmedTryLockPoolPointAnswersBusyOnThisThreadOnly) {
  set_thread_io_fault_override(std::string(kFaultTryLockPool), 1);
  // The armed point keeps firing from its first passage on, so repeated tries stay busy.
  for (int i = 0; i < 3; ++i) {
    auto tried = tm().try_lock_pool();
    ASSERT_FALSE(tried);
    EXPECT_EQ(tried.error().kind, ErrorKind::WouldBlock);
    EXPECT_EQ(tried.error().message, "transaction manager busy");
  }
  { auto held = tm().lock_pool(); }
  // Both calls get through on blocking locks. The fresh page has no record in slot 0, so the
  // answer is false rather than a busy error.
  EXPECT_EQ(tm().fetch_rows(kNoTransaction, {{new_page(), 0}}), std::vector<bool>{false});
  bool other_got_it = false;
  std::thread other([&] { other_got_it = tm().try_lock_pool().has_value(); });
  other.join();
  EXPECT_TRUE(other_got_it);
  clear_thread_io_fault_override();
  EXPECT_TRUE(tm().try_lock_pool());
}

// A background thread that fails fatally while holding a lock poisons it.
void poison_from_background(const std::function<void()>& take_lock_and_fail) {
  std::thread bg([&] {
    // Within this scope fatal throws FatalThreadExit instead of ending the process. Unwinding
    // destroys the guard taken by the callback, which poisons its mutex. The exception must be
    // caught here, since one leaving the thread function would terminate the process.
    BackgroundThreadScope scope;
    try {
      take_lock_and_fail();
    } catch (const FatalThreadExit&) {
    }
  });
  // The join makes sure the mutex is poisoned before the caller goes on to use it.
  bg.join();
}

TEST(ManagerPoison, PoisonedMutexesAreFatalWithTheirMessages) {
  struct Case {
    bool state;
    const char* message;
  };
  const Case kCases[] = {{true, "TransactionManager state mutex poisoned"},
                         {false, "TransactionManager pool mutex poisoned"}};
  for (const auto& c : kCases) {
    test::TempDir dir;
    const std::string path = dir.file("p.zok");
    // Meeting a poisoned mutex on the main thread ends the process, so each case runs in a child
    // and is judged by its signal and stderr.
    const auto outcome = test::run_in_child([&] {
      auto tm = std::move(TransactionManager::create_for_tests(path, std::nullopt, 16).value());
      poison_from_background([&] {
        if (c.state) {
          auto g = tm->lock_state();
          fatal("boom");
        }
        auto g = tm->lock_pool();
        fatal("boom");
      });
      if (!c.state) {
        // Readers that only try see it as busy instead of ending.
        auto tried = tm->try_lock_pool();
        if (tried || tried.error().message != "transaction manager busy") std::_Exit(3);
      }
      (void)tm->begin_transaction();  // takes state
      (void)tm->new_data_page();      // takes pool
      // Reached only if neither call was fatal. Exit codes 3 and 4 are ordinary exits, so both
      // fail the signaled check and the code shows which step went wrong.
      std::_Exit(4);
    });
    EXPECT_TRUE(outcome.signaled) << c.message << " exit " << outcome.exit_code;
    EXPECT_NE(outcome.stderr_text.find(c.message), std::string::npos) << outcome.stderr_text;
  }
}

}  // namespace
}  // namespace zok
